// defmill on the standard streams: missing names stand for them; a closed
// one fails loudly and lends its number to no file, with or without a
// /dev/null; a reader that goes away ends the run by SIGPIPE; nothing is
// read past the Ctrl-Z mark of a stream.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/defmill_fixture.h"
#include "support/run.h"
#include "support/users.h"

namespace {

TEST_F(DefmillRun, MissingNamesStandForTheStandardStreams)
{
    write_file(path("in.h"), header);
    const RunResult one = run_program({defmill, path("in.h")});
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_EQ(one.out, converted);

    RunOptions piped;
    piped.input = header;  // the writer goes away after this: end of data
    const RunResult none = run_program({defmill}, piped);
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, converted);
    EXPECT_EQ(none.err, copied_warning("standard input"));

    // Standard output redirected to a disk file is still written in full.
    RunOptions to_file;
    to_file.stdout_path = path("redirected");
    EXPECT_EQ(run_program({defmill, path("in.h")}, to_file).exit_code, 0);
    EXPECT_EQ(read_file(path("redirected")), converted);
}

TEST_F(DefmillRun, ReaderThatGoesAwayEndsItQuietlyBySigpipe)
{
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "#define NAME_" + std::to_string(i) + " " + std::to_string(i) + "\n";
    write_file(path("big.h"), big);
    const RunResult r = run_program(
        {"/bin/bash", "-c", shell_line("\"$0\" \"$1\" | head -c 10 >/dev/null; echo \"${PIPESTATUS[0]}\""), defmill,
         path("big.h")});
    EXPECT_EQ(r.out, "141\n");  // 128 + SIGPIPE
    EXPECT_EQ(r.err, "");
}

// ----------------------------------------------------- closed handles

TEST_F(DefmillRun, ClosedStandardHandlesFailLoudlyAndTakeNoFileNumber)
{
    SKIP_UNLESS_CLOSED_DESCRIPTORS_ARE_KEPT();
    write_file(path("in.h"), header);
    RunOptions closed_out;
    closed_out.close_fds = {1};
    const RunResult out = run_program({defmill, path("in.h")}, closed_out);
    EXPECT_EQ(out.exit_code, EBADF);
    EXPECT_EQ(out.err, "defmill: standard output: Bad file descriptor\n");

    RunOptions closed_in;
    closed_in.close_fds = {0};
    const RunResult in = run_program({defmill}, closed_in);
    EXPECT_EQ(in.exit_code, EBADF);
    EXPECT_EQ(in.err, "defmill: standard input: Bad file descriptor\n");

    // With standard error closed, the output file does not take number 2, so
    // the warning cannot land in it.
    write_file(path("long.h"), std::string(300, 'l') + "\n");
    RunOptions closed_err;
    closed_err.close_fds = {2};
    EXPECT_EQ(run_program({defmill, path("long.h"), path("out.inc")}, closed_err).exit_code, 0);
    EXPECT_EQ(read_file(path("out.inc")), std::string(255, 'l') + "\r\n");
}

// Closed standard handles and no /dev/null (an empty /dev in a mount
// namespace of its own): no file opened later takes the numbers, so no
// warning lands in the output file.
TEST_F(DefmillRun, ClosedStandardHandlesWithoutDevNullTakeNoFileNumber)
{
    SKIP_UNLESS_CLOSED_DESCRIPTORS_ARE_KEPT();
    SKIP_UNLESS_ROOT("for a mount namespace");
    const RunResult empty_dev = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs none /dev"});
    if (empty_dev.exit_code != 0)
        GTEST_SKIP() << "no mount namespace with an empty /dev here: " << empty_dev.err;
    write_file(path("long.h"), std::string(300, 'l') + "\n");
    for (const char* closing : {">&- 2>&-", "<&- >&- 2>&-"}) {
        const RunResult r = run_program(
            {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
             shell_line(std::string("mount -t tmpfs none /dev && exec \"$0\" \"$1\" \"$2\" ") + closing), defmill,
             path("long.h"), path("out.inc")});
        EXPECT_EQ(r.exit_code, 0) << closing;
        EXPECT_EQ(read_file(path("out.inc")), std::string(255, 'l') + "\r\n") << closing;
    }
}

// A /dev/null that is a FIFO (bound over it in a mount namespace of its
// own): reserving a closed handle with it must not wait for the FIFO's
// other end.
TEST_F(DefmillRun, ClosedStandardHandlesWithAFifoAsDevNullDoNotWait)
{
    SKIP_UNLESS_CLOSED_DESCRIPTORS_ARE_KEPT();
    SKIP_UNLESS_ROOT("for a mount namespace");
    ASSERT_EQ(mkfifo(path("null").c_str(), 0666), 0);
    const RunResult bound =
        run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /dev/null", path("null")});
    if (bound.exit_code != 0)
        GTEST_SKIP() << "no mount namespace with a FIFO bound over /dev/null here: " << bound.err;
    write_file(path("in.h"), header);
    struct Case {
        const char* closing;
        int exit_code;
        std::string out;
    };
    const Case cases[] = {
        {"2>&-", 0, converted},
        {">&-", EBADF, ""},
        {"<&-", 0, converted},
    };
    for (const Case& c : cases) {
        remove_tree(path("out.inc"));
        const std::string output = c.out.empty() ? "" : " \"$2\"";
        const RunResult r = run_program(
            {"/usr/bin/timeout", "60", "/usr/bin/unshare", "-m", "/bin/sh", "-c",
             shell_line(std::string("mount --bind \"$3\" /dev/null && exec \"$0\" \"$1\"") + output + " " + c.closing),
             defmill, path("in.h"), path("out.inc"), path("null")});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.closing;  // 124: it waited
        if (!c.out.empty()) {
            EXPECT_EQ(read_file(path("out.inc")), c.out) << c.closing;
        }
    }
}

// ------------------------------------------------------ the Ctrl-Z mark

// Bytes after a Ctrl-Z are never read where reading takes them from
// someone else or waits for them: standard input, a pipe.
TEST_F(DefmillRun, NothingIsReadPastTheEndOfFileMarkOfAStream)
{
    // A writer that stays: reading on would wait for ever.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"/dev/stdin"}}) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ASSERT_EQ(write(fds[1], "ab\x1a", 3), 3);
        RunOptions options;
        options.stdin_fd = fds[0];
        std::vector<std::string> argv = {"/usr/bin/timeout", "60"};
        for (const std::vector<std::string>& part : {program_command(defmill), args})
            argv.insert(argv.end(), part.begin(), part.end());
        const RunResult r = run_program(argv, options);
        close(fds[0]);
        close(fds[1]);
        EXPECT_EQ(r.exit_code, 0) << args.size();  // 124: it waited
        EXPECT_EQ(r.out, "ab\r\n");
        EXPECT_EQ(r.err, "");
    }

    // Standard input shared with the next reader: the bytes after the mark
    // are left to it.
    const std::string mark_ends_buffer = std::string(127, 'x') + "\x1a";
    write_file(path("f"), mark_ends_buffer + "after\n");
    const RunResult shared =
        run_program({"/bin/sh", "-c", shell_line("{ \"$0\" >/dev/null; cat; } < \"$1\""), defmill, path("f")});
    EXPECT_EQ(shared.out, "after\n");
    EXPECT_EQ(shared.err, "");

    // The program's own regular file is read on, and the bytes are warned about.
    const RunResult named = run_program({defmill, path("f"), path("f.inc")});
    EXPECT_EQ(named.err, "defmill: " + path("f") + ": data after the end-of-file mark (Ctrl-Z) ignored\n");
    EXPECT_EQ(read_file(path("f.inc")), std::string(127, 'x') + "\r\n");
}

}  // namespace

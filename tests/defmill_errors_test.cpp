// defmill's failures: each ends the run with one message that names the
// file, in plain text on one line, and the failure's number as the exit
// code; a full disk, and a system's number in the range of the text files'
// own.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/defmill_fixture.h"
#include "support/run.h"

namespace {

TEST_F(DefmillRun, FailedOperationsNameTheFileAndExitWithTheirNumber)
{
    mkdir(path("adir").c_str(), 0755);
    write_file(path("in.h"), header);
    struct Case {
        std::vector<std::string> args;
        bool stdout_full;
        int exit_code;
        std::string message;
    };
    const Case cases[] = {
        {{path("typo.h"), path("out.inc")}, false, ENOENT, path("typo.h") + ": No such file or directory"},
        {{path("adir"), path("out.inc")}, false, EISDIR, path("adir") + ": Is a directory"},
        {{path("in.h"), path("nodir/out.inc")}, false, ENOENT, path("nodir/out.inc") + ": No such file or directory"},
        {{path("in.h"), "/dev/full"}, false, ENOSPC, "/dev/full: No space left on device"},
        {{path("in.h")}, true, ENOSPC, "standard output: No space left on device"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {defmill};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunOptions options;
        options.stdout_dev_full = c.stdout_full;
        const RunResult r = run_program(argv, options);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.message;
        EXPECT_EQ(r.err, "defmill: " + c.message + "\n");
    }
}

// A name is written as it is, unless it holds a byte that a terminal may
// act on: a line feed would end the message early and let the rest of the
// name pass for a message of its own, a carriage return take the terminal
// back over it, an escape sequence (C0 or C1, raw as an 8-bit terminal
// takes 0x9B for CSI, or UTF-8 encoded) reach the terminal.  Such a name,
// and one with bytes that are not UTF-8, is written in the shell's $'...'
// form; letters of any script stay as they are.
TEST_F(DefmillRun, NamesKeepEachMessageOnOneLineOfPlainText)
{
    RunOptions in_dir;
    in_dir.cwd = dir;
    const RunResult forged = run_program({defmill, "x.h\ndefmill: y.h: Permission denied", "out.inc"}, in_dir);
    EXPECT_EQ(forged.exit_code, ENOENT);
    EXPECT_EQ(forged.err, "defmill: $'x.h\\ndefmill: y.h: Permission denied': No such file or directory\n");
    EXPECT_FALSE(file_exists(path("out.inc")));

    struct Case { std::string name, written; };
    const Case cases[] = {
        {"a\tb'c\\d\x1b[31m\x7f.h", "$'a\\tb\\'c\\\\d\\033[31m\\177.h'"},
        {"x\r.h", "$'x\\r.h'"},
        {"\r\n.h", "$'\\r\\n.h'"},
        // Without such a byte the name stays as it is, quotes and all.
        {"it's.h", "it's.h"},
        {"caf\xc3\xa9-\xe6\x97\xa5\xf0\x9f\x98\x80.h", "caf\xc3\xa9-\xe6\x97\xa5\xf0\x9f\x98\x80.h"},
        {"a\x9b" "31mb.h", "$'a\\233" "31mb.h'"},                   // raw CSI
        {"a\xc2\x9b" "31mb.h", "$'a\\302\\233" "31mb.h'"},       // U+009B, UTF-8 encoded
        {"a\xc2\xa0\xc2\x85.h", "$'a\xc2\xa0\\302\\205.h'"},  // NBSP stays, NEL does not
        {"l\xe9gal.h", "$'l\\351gal.h'"},                           // Latin-1, not UTF-8
        {"a\xc0\xaf.h", "$'a\\300\\257.h'"},                     // an overlong '/'
        {"a\xed\xa0\x80.h", "$'a\\355\\240\\200.h'"},         // a surrogate
        {"a\xe6\x97.h", "$'a\\346\\227.h'"},                     // a cut sequence
        {"a\xf4\x90\x80\x80.h", "$'a\\364\\220\\200\\200.h'"},  // above U+10FFFF
        {"a\xe0\x80\xaf.h", "$'a\\340\\200\\257.h'"},             // overlong, 3 bytes
        {"a\xf0\x80\x80\xaf.h", "$'a\\360\\200\\200\\257.h'"},  // overlong, 4 bytes
        // Letters at the edges of each length, and a letter last, stay.
        {"\xdf\xbf\xef\xbf\xbd\xf4\x8f\xbf\xbf-caf\xc3\xa9", "\xdf\xbf\xef\xbf\xbd\xf4\x8f\xbf\xbf-caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        write_file(path(c.name), std::string(300, 'l') + "\n");
        const RunResult warned = run_program({defmill, c.name, "out.inc"}, in_dir);
        EXPECT_EQ(warned.exit_code, 0) << c.written;
        EXPECT_EQ(warned.err, "defmill: " + c.written + ":1: line longer than 255 bytes, cut\n");
    }
}

TEST_F(DefmillRun, FullDiskIsAFailureNotASuccess)
{
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += std::string(200, 'x') + "\n";
    write_file(path("in.h"), many);
    // A 4 KiB file size limit stands for a full disk.
    const RunResult r = run_program({"/bin/sh", "-c", shell_line("trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$1\" \"$2\""),
                                     defmill, path("in.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, EFBIG);
    EXPECT_EQ(r.err, "defmill: " + path("out.inc") + ": File too large\n");
}

// The text files' own numbers 102 to 105 are also the system's (ENETRESET
// to ENOBUFS on most processors; ECONNRESET, 104 there, is 131 on mips): a
// system's failure is told as the system's.
TEST_F(DefmillRun, SystemFailureInTheLayersRangeIsToldAsTheSystemsOwn)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(write(sv[0], "x", 1), 1);  // into the other end, never read there
    close(sv[1]);                         // closed unread: the reader's read is reset
    RunOptions options;
    options.stdin_fd = sv[0];
    const RunResult r = run_program({defmill}, options);
    close(sv[0]);
    EXPECT_EQ(r.exit_code, ECONNRESET);
    EXPECT_EQ(r.err, "defmill: standard input: Connection reset by peer\n");
}

}  // namespace

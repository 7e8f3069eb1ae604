// defmill run as a user runs it: bytes written, exit code, standard error.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/run.h"

namespace {

const std::string defmill = DEFMILL_PATH;

const std::string header =
    "/* ids */\n"
    "#define ID_MAIN 1000\r\n"
    "   #define   ID_ABOUT   1001   /* about */\n"
    "#define\tTAB 1\n"
    "\n"
    "int f(void);";  // no line end
const std::string converted =
    "/* ids */\r\n"
    "  ID_MAIN                               = 1000;\r\n"
    "  ID_ABOUT                              = 1001;\r\n"
    "#define\tTAB 1\r\n"
    "\r\n"
    "int f(void);\r\n";

class DefmillRun : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { remove_tree(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

TEST_F(DefmillRun, FileToFile)
{
    write_file(path("in.h"), header);
    const RunResult r = run_program({defmill, path("in.h"), path("out.inc"), "ignored"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("out.inc")), converted);
}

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
    EXPECT_EQ(none.err, "");

    // Standard output redirected to a disk file is still written in full.
    RunOptions to_file;
    to_file.stdout_path = path("redirected");
    EXPECT_EQ(run_program({defmill, path("in.h")}, to_file).exit_code, 0);
    EXPECT_EQ(read_file(path("redirected")), converted);
}

TEST_F(DefmillRun, EmptyInputGivesEmptyOutput)
{
    write_file(path("in.h"), "");
    write_file(path("out.inc"), "old content");
    EXPECT_EQ(run_program({defmill, path("in.h"), path("out.inc")}).exit_code, 0);
    EXPECT_EQ(read_file(path("out.inc")), "");
}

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
        {{path("typo.h"), path("out.inc")}, false, 2, path("typo.h") + ": No such file or directory"},
        {{path("adir"), path("out.inc")}, false, 21, path("adir") + ": Is a directory"},
        {{path("in.h"), path("nodir/out.inc")}, false, 2, path("nodir/out.inc") + ": No such file or directory"},
        {{path("in.h"), "/dev/full"}, false, 28, "/dev/full: No space left on device"},
        {{path("in.h")}, true, 28, "standard output: No space left on device"},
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

TEST_F(DefmillRun, MissingInputLeavesAnExistingOutputAlone)
{
    write_file(path("out.inc"), "keep me");
    const RunResult r = run_program({defmill, path("typo.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(read_file(path("out.inc")), "keep me");
    EXPECT_EQ(run_program({defmill, path("typo.h"), path("new.inc")}).exit_code, 2);
    EXPECT_FALSE(file_exists(path("new.inc")));
}

TEST_F(DefmillRun, RefusesToWriteOverItsInput)
{
    write_file(path("x.h"), header);
    ASSERT_EQ(symlink(path("x.h").c_str(), path("link.h").c_str()), 0);
    ASSERT_EQ(link(path("x.h").c_str(), path("hard.h").c_str()), 0);
    for (const std::string& output : {path("x.h"), path("link.h"), path("hard.h")}) {
        const RunResult r = run_program({defmill, path("x.h"), output});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "defmill: " + path("x.h") + ": input and output are the same file\n");
        EXPECT_EQ(read_file(path("x.h")), header);
    }
    // Standard output appending to the input would never reach the end.
    const RunResult appended =
        run_program({"/bin/sh", "-c", "\"$0\" \"$1\" >> \"$1\"", defmill, path("x.h")});
    EXPECT_EQ(appended.exit_code, 1);
    EXPECT_EQ(read_file(path("x.h")), header);
}

TEST_F(DefmillRun, FullDiskIsAFailureNotASuccess)
{
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += std::string(200, 'x') + "\n";
    write_file(path("in.h"), many);
    // A 4 KiB file size limit stands for a full disk.
    const RunResult r = run_program({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$1\" \"$2\"",
                                     defmill, path("in.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, 27);
    EXPECT_EQ(r.err, "defmill: " + path("out.inc") + ": File too large\n");
}

TEST_F(DefmillRun, ClosedStandardHandlesFailLoudlyAndTakeNoFileNumber)
{
    write_file(path("in.h"), header);
    RunOptions closed_out;
    closed_out.close_fds = {1};
    const RunResult out = run_program({defmill, path("in.h")}, closed_out);
    EXPECT_EQ(out.exit_code, 9);
    EXPECT_EQ(out.err, "defmill: standard output: Bad file descriptor\n");

    RunOptions closed_in;
    closed_in.close_fds = {0};
    const RunResult in = run_program({defmill}, closed_in);
    EXPECT_EQ(in.exit_code, 9);
    EXPECT_EQ(in.err, "defmill: standard input: Bad file descriptor\n");

    // With standard error closed, the output file does not take number 2, so
    // the warning cannot land in it.
    write_file(path("long.h"), std::string(300, 'l') + "\n");
    RunOptions closed_err;
    closed_err.close_fds = {2};
    EXPECT_EQ(run_program({defmill, path("long.h"), path("out.inc")}, closed_err).exit_code, 0);
    EXPECT_EQ(read_file(path("out.inc")), std::string(255, 'l') + "\r\n");
}

TEST_F(DefmillRun, CutsAndIgnoredBytesAreWarnedAbout)
{
    const std::string in = "a\n" + std::string(300, 'x') + "\n#define N " + std::string(230, 'v') +
                           "\nlast\x1a" "after\n";
    write_file(path("in.h"), in);
    const RunResult r = run_program({defmill, path("in.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "defmill: " + path("in.h") + ":2: line longer than 255 bytes, cut\n"
                     "defmill: " + path("in.h") + ":3: converted line longer than 255 bytes, cut\n"
                     "defmill: " + path("in.h") + ": data after the end-of-file mark (Ctrl-Z) ignored\n");
    const std::string declaration = "  N" + std::string(37, ' ') + "= " + std::string(213, 'v');
    EXPECT_EQ(read_file(path("out.inc")), "a\r\n" + std::string(255, 'x') + "\r\n" + declaration + "\r\nlast\r\n");

    // A Ctrl-Z that is the last byte is simply the end.
    write_file(path("z.h"), "z\n\x1a");
    const RunResult z = run_program({defmill, path("z.h"), path("z.inc")});
    EXPECT_EQ(z.err, "");
    EXPECT_EQ(read_file(path("z.inc")), "z\r\n");
}

TEST_F(DefmillRun, ReaderThatGoesAwayEndsItQuietlyBySigpipe)
{
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "#define NAME_" + std::to_string(i) + " " + std::to_string(i) + "\n";
    write_file(path("big.h"), big);
    const RunResult r = run_program(
        {"/bin/bash", "-c", "\"$0\" \"$1\" | head -c 10 >/dev/null; echo \"${PIPESTATUS[0]}\"", defmill, path("big.h")});
    EXPECT_EQ(r.out, "141\n");  // 128 + SIGPIPE
    EXPECT_EQ(r.err, "");
}

TEST_F(DefmillRun, LargeEnvironmentLeavesTheStackCheckAlone)
{
    write_file(path("in.h"), header);
    RunOptions options;
    for (int i = 0; i < 4; ++i)  // one string may not exceed 128 KiB
        options.env.push_back("BIG" + std::to_string(i) + "=" + std::string(50 * 1024, 'e'));
    const RunResult r = run_program({defmill, path("in.h")}, options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, converted);
}

}  // namespace

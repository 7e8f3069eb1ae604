// defmill run as a user runs it: bytes written, exit code, standard error.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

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
    const RunResult r = run_program({defmill, path("in.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("out.inc")), converted);
}

// ------------------------------------------------------ the command line

const std::string usage = "defmill [INPUT [OUTPUT]]";

// --help and --version as the one argument answer on standard output and
// touch nothing; anywhere else they are file names like any other.
TEST_F(DefmillRun, HelpAndVersionOnlyAsTheSoleArgument)
{
    RunOptions in_dir;
    in_dir.cwd = dir;
    const RunResult help = run_program({defmill, "--help"}, in_dir);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: " + usage + "\n", 0), 0u) << help.out;
    for (const char* part : {"\n      --help     display this help and exit\n",
                                    "\n      --version  output version information and exit\n",
                                    "\nExit status:\n 0 ", "\nFull documentation: man defmill\n"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;

    const RunResult version = run_program({defmill, "--version"}, in_dir);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, "defmill (defmill-tools) " PROJECT_VERSION "\n"
                           "Copyright (C) 2026 the defmill-tools authors. License: MIT.\n");
    EXPECT_TRUE(names_in(dir).empty());

    // A help that cannot be written is a failure like any other.
    RunOptions full;
    full.stdout_dev_full = true;
    const RunResult lost = run_program({defmill, "--help"}, full);
    EXPECT_EQ(lost.exit_code, 28);
    EXPECT_EQ(lost.err, "defmill: standard output: No space left on device\n");

    // Not alone: a file name.
    write_file(path("in.h"), header);
    const RunResult as_input = run_program({defmill, "--help", "out.inc"}, in_dir);
    EXPECT_EQ(as_input.exit_code, 2);
    EXPECT_EQ(as_input.err, "defmill: --help: No such file or directory\n");
    const RunResult as_output = run_program({defmill, "in.h", "--version"}, in_dir);
    EXPECT_EQ(as_output.exit_code, 0);
    EXPECT_EQ(read_file(path("--version")), converted);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"--version", "in.h"}));
}

// defmill *.h: more than two arguments end the run before any file is
// opened (a FIFO as the input would hold it), and nothing is touched.
TEST_F(DefmillRun, SurplusArgumentsAreRefusedBeforeAnyFile)
{
    write_file(path("a.h"), header);
    write_file(path("b.h"), "#define B 2\n");
    ASSERT_EQ(mkfifo(path("fifo.h").c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"a.h", "b.h", "c.h"},
        {"a.h", "b.h", "c.h", "d.h", "e.h"},
        {"fifo.h", "b.h", "a.h"},
        {"--help", "--version", "b.h"},
    };
    RunOptions in_dir;
    in_dir.cwd = dir;
    for (const std::vector<std::string>& args : cases) {
        std::vector<std::string> argv = {"/usr/bin/timeout", "10", defmill};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = run_program(argv, in_dir);
        EXPECT_EQ(r.exit_code, 1) << args.size() << " arguments";
        EXPECT_EQ(r.err, "defmill: argument 3: too many arguments (usage: " + usage + ")\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(path("a.h")), header);
        EXPECT_EQ(read_file(path("b.h")), "#define B 2\n");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.h", "b.h", "fifo.h"}));
    }
}

// ---------------------------------------------------------- conversions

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

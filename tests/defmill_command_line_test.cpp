// defmill's command line: --help and --version only as the one argument,
// names that begin with '-', surplus arguments refused before any file is
// opened, and an environment that fills the stack's room.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/defmill_fixture.h"
#include "support/run.h"
#include "support/users.h"

namespace {

const std::string usage = "defmill [INPUT [OUTPUT]]";

// --help and --version as the one argument answer on standard output and
// touch nothing; anywhere else they are file names like any other.
TEST_F(DefmillRun, HelpAndVersionOnlyAsTheSoleArgument)
{
    RunOptions in_dir;
    in_dir.cwd = dir;
    expect_help_and_version(defmill, "defmill", usage, PROJECT_VERSION, in_dir);

    // A help that cannot be written is a failure like any other.
    RunOptions full;
    full.stdout_dev_full = true;
    const RunResult lost = run_program({defmill, "--help"}, full);
    EXPECT_EQ(lost.exit_code, ENOSPC);
    EXPECT_EQ(lost.err, "defmill: standard output: No space left on device\n");

    // Not alone: a file name.
    write_file(path("in.h"), header);
    const RunResult as_input = run_program({defmill, "--help", "out.inc"}, in_dir);
    EXPECT_EQ(as_input.exit_code, ENOENT);
    EXPECT_EQ(as_input.err, "defmill: --help: No such file or directory (try 'defmill --help')\n");
    // Any name that begins with '-' and names no file is taken for a wrong
    // option: the message points to the help.
    for (const std::string option : {"-h", "-v", "-"}) {
        const RunResult r = run_program({defmill, option}, in_dir);
        EXPECT_EQ(r.exit_code, ENOENT) << option;
        EXPECT_EQ(r.err, "defmill: " + option + ": No such file or directory (try 'defmill --help')\n");
    }
    // A name with a dash that names something is a name: no hint.
    ASSERT_EQ(mkdir(path("-d").c_str(), 0755), 0);
    const RunResult directory = run_program({defmill, "-d"}, in_dir);
    EXPECT_EQ(directory.exit_code, EISDIR);
    EXPECT_EQ(directory.err, "defmill: -d: Is a directory\n");
    ASSERT_EQ(rmdir(path("-d").c_str()), 0);
    const RunResult as_output = run_program({defmill, "in.h", "--version"}, in_dir);
    EXPECT_EQ(as_output.exit_code, 0);
    EXPECT_EQ(read_file(path("--version")), converted);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"--version", "in.h"}));
}

// The help's summary of exit statuses covers what a run gives: a file
// operation that fails with EPERM ends with 1, its number, as a refusal does.
TEST_F(DefmillRun, HelpTellsTheStatusOfAnOperationThatFailedWithEperm)
{
    write_file(path("in.h"), header);
    write_file(path("fixed.inc"), "keep");
    SKIP_UNLESS_ROOT("to make a file immutable");
    const RunResult immutable = run_program({"/usr/bin/chattr", "+i", path("fixed.inc")});
    if (immutable.exit_code != 0)
        GTEST_SKIP() << "the file system keeps no immutable files: " << immutable.err;
    const RunResult r = run_program({defmill, path("in.h"), path("fixed.inc")});
    run_program({"/usr/bin/chattr", "-i", path("fixed.inc")});
    EXPECT_EQ(r.exit_code, EPERM);
    EXPECT_EQ(r.err, "defmill: " + path("fixed.inc") + ": Operation not permitted\n");
    EXPECT_EQ(read_file(path("fixed.inc")), "keep");

    // The rows of "Exit status:" that hold 1, with their continuation lines.
    const std::string help = run_program({defmill, "--help"}).out;
    const size_t table = help.find("\nExit status:\n");
    ASSERT_NE(table, std::string::npos);
    std::string rows_for_1;
    bool in_row = false;
    size_t at = table + 14;
    for (size_t end; (end = help.find('\n', at)) != std::string::npos && end > at; at = end + 1) {
        const std::string row = help.substr(at, end - at);
        if (row.size() > 1 && row[0] == ' ' && row[1] != ' ') {
            const int low = std::stoi(row.substr(1));
            const size_t dash = row.find('-');
            const int high = dash != std::string::npos && dash < row.find(' ', 1) ? std::stoi(row.substr(dash + 1)) : low;
            in_row = low <= 1 && 1 <= high;
        }
        if (in_row)
            rows_for_1 += row + "\n";
    }
    EXPECT_NE(rows_for_1.find("file operation"), std::string::npos) << rows_for_1;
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
        std::vector<std::string> argv = {"/usr/bin/timeout", "60"};
        for (const std::vector<std::string>& part : {program_command(defmill), args})
            argv.insert(argv.end(), part.begin(), part.end());
        const RunResult r = run_program(argv, in_dir);
        EXPECT_EQ(r.exit_code, 1) << args.size() << " arguments";
        EXPECT_EQ(r.err, "defmill: argument 3: too many arguments (usage: " + usage + ")\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(path("a.h")), header);
        EXPECT_EQ(read_file(path("b.h")), "#define B 2\n");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.h", "b.h", "fifo.h"}));
    }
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

// VOKRCPP's command line: the usage without an argument, the lower-case
// name, surplus arguments refused before any file is opened, --help and
// --version only as the one argument, a name with a blank, and the batch
// commands that the help gives.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/run.h"
#include "support/vokrcpp_fixture.h"

namespace {

TEST_F(VokrcppRun, WithoutArgumentShowsTheUsageAndTouchesNothing)
{
    const RunResult r = run({});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              banner + "\r\n"
              "usage: VOKRCPP <file.rc>\r\n"
              "\r\n"
              "The program reads the resource file created by VOK,\r\n"
              "and makes the following changes in it:\r\n"
              " - Replaces \"SLS_PRIMARYSCALE2 |\" with \"SS_TEXT | DT_VCENTER\"\r\n"
              "   because VOK makes this mistake for autosized static texts.\r\n"
              " - Replaces \"BKS_SPIRALBIND\" with \"BKS_SPIRALBIND | 0x800\", so\r\n"
              "   the notebooks created with VOK will be Warp4 style notebooks\r\n"
              "   on Warp4+ systems. (Remember to set Spiral Bind flag for your\r\n"
              "   notebook controls!\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(VokrcppRun, LowerCaseNameIsTheSameProgram)
{
    const std::string lower = vokrcpp.substr(0, vokrcpp.rfind('/')) + "/vokrcpp";
    const RunResult r = run_program({lower}, RunOptions{});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.substr(0, banner.size()), banner);
}

// vokrcpp *.rc: more than one argument ends the run before any file is
// opened (a FIFO as the script would hold it) and before the banner, and
// nothing is touched.
TEST_F(VokrcppRun, SurplusArgumentsAreRefusedBeforeAnyFile)
{
    write_file(path("dlg.rc"), "BKS_SPIRALBIND\n");
    write_file(path("other.rc"), "BKS_SPIRALBIND\n");
    ASSERT_EQ(mkfifo(path("pipe.rc").c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"dlg.rc", "other.rc"},
        {"dlg.rc", "other.rc", "third"},
        {"pipe.rc", "dlg.rc"},
        {"--help", "--version"},
    };
    for (const std::vector<std::string>& args : cases) {
        std::vector<std::string> argv = {"/usr/bin/timeout", "60"};
        for (const std::vector<std::string>& part : {program_command(vokrcpp), args})
            argv.insert(argv.end(), part.begin(), part.end());
        RunOptions options;
        options.cwd = dir;
        options.stdin_null = true;
        const RunResult r = run_program(argv, options);
        EXPECT_EQ(r.exit_code, 1) << args.size() << " arguments";
        EXPECT_EQ(r.err, "VOKRCPP: argument 2: too many arguments (usage: VOKRCPP <file.rc>)\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(path("dlg.rc")), "BKS_SPIRALBIND\n");
        EXPECT_EQ(read_file(path("other.rc")), "BKS_SPIRALBIND\n");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"dlg.rc", "other.rc", "pipe.rc"}));
    }
}

// --help and --version as the one argument answer on standard output
// without the banner and touch nothing; with the lower-case name too.
TEST_F(VokrcppRun, HelpAndVersionOnlyAsTheSoleArgument)
{
    const std::string lower = vokrcpp.substr(0, vokrcpp.rfind('/')) + "/vokrcpp";
    for (const std::string& program : {vokrcpp, lower}) {
        RunOptions options;
        options.cwd = dir;
        expect_help_and_version(program, "VOKRCPP", "VOKRCPP FILE.rc", PROJECT_VERSION, options);
    }
    // Standard output that cannot take the help: the failure's number.
    RunOptions full;
    full.stdout_dev_full = true;
    const RunResult lost = run_program({vokrcpp, "--version"}, full);
    EXPECT_EQ(lost.exit_code, ENOSPC);
    EXPECT_EQ(lost.err, "VOKRCPP: standard output: No space left on device\n");
    // Not alone, or not exactly the word: a script's name.
    const RunResult other = run({"--HELP"});
    EXPECT_EQ(other.exit_code, ENOENT);
    EXPECT_EQ(other.err, "VOKRCPP: --HELP: No such file or directory (try 'VOKRCPP --help')\n");
    const RunResult short_option = run({"-h"});
    EXPECT_EQ(short_option.exit_code, ENOENT);
    EXPECT_EQ(short_option.err, "VOKRCPP: -h: No such file or directory (try 'VOKRCPP --help')\n");
    // A name without the dash is a name that was mistyped, not an option.
    EXPECT_EQ(run({"typo.rc"}).err, "VOKRCPP: typo.rc: No such file or directory\n");
}

TEST_F(VokrcppRun, NameWithABlankIsOneArgument)
{
    write_file(path("my dialog.rc"), "BKS_SPIRALBIND\n");
    const RunResult r = run({"my dialog.rc"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(path("my dialog.rc")), header + "BKS_SPIRALBIND | 0x800\r\n");
}

// The batch commands that --help gives, as a user copies them: each repairs
// every script of the directory once, whatever its name.
TEST_F(VokrcppRun, BatchCommandsOfTheHelpRepairEveryScriptOnceWhateverItsName)
{
    const std::string help = run({"--help"}).out;
    std::vector<std::string> commands;
    for (const std::string prefix : {"To repair many files: ", "or, 8 at a time: "}) {
        const size_t at = help.find(prefix);
        ASSERT_NE(at, std::string::npos) << prefix;
        std::string command = help.substr(at + prefix.size(), help.find('\n', at) - at - prefix.size());
        const size_t name = command.find(" VOKRCPP ");
        ASSERT_NE(name, std::string::npos) << command;
        commands.push_back(command.replace(name, 9, " \"$0\" "));
    }
    const std::vector<std::string> names = {"dialog.rc", "old dialog.rc", "new\nline.rc", "-dash.rc", "a*b.rc"};
    for (const std::string& command : commands) {
        for (const std::string& name : names)
            write_file(path(name), "BKS_SPIRALBIND\n");
        const RunResult r = run_shell(command, "");
        EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
        EXPECT_EQ(r.err, "") << command;
        for (const std::string& name : names)
            EXPECT_EQ(read_file(path(name)), header + "BKS_SPIRALBIND | 0x800\r\n") << command << ": " << name;
    }
}

}  // namespace

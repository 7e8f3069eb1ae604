// VOKRCPP run as a user runs it, on real files in temporary directories:
// results, refusals, failures, permissions, links, other file systems, and
// the script's survival of a kill, a failure or an interrupting signal at
// any of the program's system calls.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/in_process.h"
#include "support/run.h"
#include "support/scratch.h"
#include "support/users.h"

int vokrcpp_program_main(int argc, char** argv);

namespace {

const std::string vokrcpp = VOKRCPP_PATH;
// The fixed work file of old, which the program now leaves alone.
const std::string work = "ASTF.$$$";
const std::string& header = header_line;
const std::string banner = "VOK RC Post-processor v1.0 by Ostrik\r\n";

// What is done to a run at one of its calls: SIGKILL, a failure with EIO,
// SIGINT, SIGTERM, or SIGSEGV as the processor raises it.
enum class Fault { kill, fail, interrupt, terminate, segv };

std::string console(const std::string& marks) { return banner + "\r\n" + marks + "\r\n"; }

uint32_t mode_of(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFF;
}

class VokrcppRun : public ScratchDirTest {
protected:
    void TearDown() override
    {
        for (const std::string& m : mounts)
            EXPECT_EQ(std::system(("umount '" + m + "'").c_str()), 0);
        for (const std::string& d : extra_dirs)
            remove_tree(d);
        ScratchDirTest::TearDown();
    }
    RunResult run(const std::vector<std::string>& args, const std::string& cwd = "")
    {
        std::vector<std::string> argv{vokrcpp};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.cwd = cwd.empty() ? dir : cwd;
        options.stdin_null = true;
        return run_program(argv, options);
    }
    // A shell command line run in dir with "$0" the program and "$1" arg.
    RunResult run_shell(const std::string& command, const std::string& arg)
    {
        RunOptions options;
        options.cwd = dir;
        options.stdin_null = true;
        return run_program({"/bin/sh", "-c", shell_line(command), vokrcpp, arg}, options);
    }
    // A small tmpfs when running as root; empty when none can be mounted.
    std::string mount_tmpfs(const std::string& size)
    {
        const std::string at = make_temp_dir();
        extra_dirs.push_back(at);
        if (!needs_root().empty() ||
            std::system(("mount -t tmpfs -o size=" + size + " tmpfs '" + at + "' 2>/dev/null").c_str()) != 0)
            return "";
        mounts.push_back(at);
        return at;
    }
    // A new directory under /dev/shm, on another file system than /tmp;
    // empty when there is none.
    std::string other_file_system()
    {
        char name[] = "/dev/shm/vokrcpp-test-XXXXXX";
        if (!mkdtemp(name))
            return "";
        extra_dirs.push_back(name);
        return name;
    }
    void at_every_call(Fault fault, bool current_directory_elsewhere);
    std::vector<std::string> mounts;
    std::vector<std::string> extra_dirs;
};

// ------------------------------------------------------------ results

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

TEST_F(VokrcppRun, FiveLinesGiveTheirMarksAndASecondRunRepairsAgain)
{
    write_file(path("dlg.rc"), five_lines);
    RunResult r = run({"dlg.rc"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, console(".S.N."));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("dlg.rc")), five_lines_repaired);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"});

    r = run({"dlg.rc"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, console("....N."));
    std::string twice = five_lines_repaired;
    const std::string once = "BKS_SPIRALBIND | 0x800";
    twice.replace(twice.find(once), once.size(), once + " | 0x800");
    EXPECT_EQ(read_file(path("dlg.rc")), header + twice);
}

TEST_F(VokrcppRun, TypicalScriptGivesTheExpectedResult)
{
    const std::string script = read_file(std::string(SOURCE_DIR) + "/examples/dialog.rc");
    ASSERT_FALSE(script.empty());
    write_file(path("dialog.rc"), script);
    const RunResult r = run({"dialog.rc"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("dialog.rc")),
              read_file(std::string(SOURCE_DIR) + "/examples/dialog.rc.expected"));
}

TEST_F(VokrcppRun, EveryLineEndsWithCrLfInTheResult)
{
    struct Case { const char* what; std::string script, result, marks; };
    const Case cases[] = {
        {"empty script", "", header, ""},
        {"LF-only lines", "a\nBKS_SPIRALBIND\n", header + "a\r\nBKS_SPIRALBIND | 0x800\r\n", ".N"},
        {"last line without its end", "a\r\nb", header + "a\r\nb\r\n", ".."},
        {"Ctrl-Z as the last byte", "a\r\nb\r\n\x1a", header + "a\r\nb\r\n", ".."},
        {"Ctrl-Z right behind a line", "a\r\nb\x1a", header + "a\r\nb\r\n", ".."},
        {"a line of 255 bytes", std::string(255, 'x') + "\r\n", header + std::string(255, 'x') + "\r\n", "."},
        {"bytes of every value", std::string("\x01\xff\t\0z\n", 6), header + std::string("\x01\xff\t\0z\r\n", 7), "."},
    };
    for (const Case& c : cases) {
        write_file(path("dlg.rc"), c.script);
        const RunResult r = run({"dlg.rc"});
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.out, console(c.marks)) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(read_file(path("dlg.rc")), c.result) << c.what;
    }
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

// A UTF-8 byte order mark stays the file's first bytes: the header line
// goes behind it, and the first line is repaired as any other.  Elsewhere
// it is a byte like any other.
TEST_F(VokrcppRun, ByteOrderMarkStaysInFrontOfTheHeader)
{
    const std::string mark = "\xEF\xBB\xBF";
    struct Case { std::string script, result, marks; };
    const Case cases[] = {
        {mark + "SLS_PRIMARYSCALE2 |\nEND\n", mark + header + "SS_TEXT | DT_VCENTER |\r\nEND\r\n", "S."},
        {mark, mark + header + "\r\n", "."},
        {"END\n" + mark + "BKS_SPIRALBIND\n", header + "END\r\n" + mark + "BKS_SPIRALBIND | 0x800\r\n", ".N"},
        {"", header, ""},
    };
    for (const Case& c : cases) {
        write_file(path("dlg.rc"), c.script);
        const RunResult r = run({"dlg.rc"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, console(c.marks));
        EXPECT_EQ(read_file(path("dlg.rc")), c.result);
    }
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

// ---------------------------------------------------------- refusals

// The script, the work file (if any) and the rest of the directory stay as
// they were; one message, exit code 1 unless given.
TEST_F(VokrcppRun, ContentThatWouldBeLostLeavesTheScriptAlone)
{
    // The refusal of a carriage return says how to convert a script whose
    // lines end with carriage returns alone, as defmill's warning does.
    const std::string cr_hint = " (if carriage returns alone end the lines, convert the file first: tr '\\r' '\\n')";
    struct Case { const char* what; std::string script, message, marks; };
    const Case cases[] = {
        {"a line of 256 bytes", "a\r\n" + std::string(256, 'x') + "\r\nb\r\n",
         "VOKRCPP: dlg.rc:2: line longer than 255 bytes\n", "."},
        {"a long line without its end", "a\n" + std::string(300, 'x'),
         "VOKRCPP: dlg.rc:2: line longer than 255 bytes\n", "."},
        {"a rewrite past 255 bytes", "a\n\nb\n" + std::string(240, 'x') + "BKS_SPIRALBIND\n",
         "VOKRCPP: dlg.rc:4: line longer than 255 bytes after the rewrite\n", "..."},
        {"bytes behind a Ctrl-Z", "a\r\n\x1a" "b\r\n",
         "VOKRCPP: dlg.rc: data after the end-of-file mark (Ctrl-Z)\n", "."},
        {"a line end behind a Ctrl-Z", "a\x1a\r\n",
         "VOKRCPP: dlg.rc: data after the end-of-file mark (Ctrl-Z)\n", "."},
        {"a carriage return inside a line", "a\r\n\"Line1\rLine2\"\r\n",
         "VOKRCPP: dlg.rc:2: carriage return inside a line" + cr_hint + "\n", "."},
        {"lines ended by carriage returns alone", "DLGTEMPLATE 1\rCONTROL BKS_SPIRALBIND\rEND\r",
         "VOKRCPP: dlg.rc:1: carriage return inside a line" + cr_hint + "\n", ""},
        {"a carriage return before a line end", "a\r\r\n",
         "VOKRCPP: dlg.rc:1: carriage return inside a line" + cr_hint + "\n", ""},
        {"a carriage return at the end of the data", "a\nb\r",
         "VOKRCPP: dlg.rc:2: carriage return inside a line" + cr_hint + "\n", "."},
        {"a carriage return before a Ctrl-Z", "a\r\x1a",
         "VOKRCPP: dlg.rc:1: carriage return inside a line" + cr_hint + "\n", ""},
        {"a carriage return ending a line of 255 bytes", std::string(255, 'x') + "\ry\n",
         "VOKRCPP: dlg.rc:1: carriage return inside a line" + cr_hint + "\n", ""},
    };
    for (const Case& c : cases) {
        write_file(path("dlg.rc"), c.script);
        const RunResult r = run({"dlg.rc"});
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_EQ(r.err, c.message) << c.what;
        // The marks of the lines before the refusal end their line first.
        EXPECT_EQ(r.out, banner + "\r\n" + (c.marks.empty() ? "" : c.marks + "\r\n")) << c.what;
        EXPECT_EQ(read_file(path("dlg.rc")), c.script) << c.what;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"}) << c.what;
    }
    // On one terminal, or one pipe, the message stands on a line of its own.
    write_file(path("dlg.rc"), "a\nb\n" + std::string(300, 'x') + "\n");
    EXPECT_EQ(run_shell("\"$0\" dlg.rc 2>&1", "").out,
              banner + "\r\n..\r\nVOKRCPP: dlg.rc:3: line longer than 255 bytes\n");
}

TEST_F(VokrcppRun, OnlyARegularFileIsReplaced)
{
    SKIP_IF_ROOT_ELSEWHERE();  // /dev/null
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = path("socket");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(sock);
    write_file(path(work), "an earlier work file\r\n");
    struct Case { std::string script, message; int exit_code; };
    const Case cases[] = {
        {"missing.rc", "VOKRCPP: missing.rc: No such file or directory\n", ENOENT},
        {"sub", "VOKRCPP: sub: Is a directory\n", EISDIR},  // as defmill says it
        {"sub/", "VOKRCPP: sub/: Is a directory\n", EISDIR},
        {"/dev/null", "VOKRCPP: /dev/null: not a regular file\n", 1},
        {"fifo", "VOKRCPP: fifo: not a regular file\n", 1},
        {"socket", "VOKRCPP: socket: not a regular file\n", 1},
    };
    for (const Case& c : cases) {
        const RunResult r = run({c.script});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(r.err, c.message) << c.script;
        EXPECT_EQ(r.out, banner + "\r\n") << c.script;
    }
    // A name that the system resolves to what it opens, not to a name:
    // standard input on a pipe is not a regular file, not a missing one.
    RunOptions piped;
    piped.cwd = dir;
    piped.input = "SLS_PRIMARYSCALE2 |\n";
    const RunResult from_pipe = run_program({vokrcpp, "/dev/stdin"}, piped);
    EXPECT_EQ(from_pipe.exit_code, 1);
    EXPECT_EQ(from_pipe.err, "VOKRCPP: /dev/stdin: not a regular file\n");
    // An existing work file is left alone by a run that never opened it.
    EXPECT_EQ(read_file(path(work)), "an earlier work file\r\n");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{work, "fifo", "socket", "sub"}));
}

// A script may have any name, the old work file's too; a hard link is a
// name of its own, which alone gets the result.
TEST_F(VokrcppRun, ScriptNamedLikeTheOldWorkFileIsRepairedLikeAnyOther)
{
    const std::string script = "BKS_SPIRALBIND\r\n";
    const std::string result = header + "BKS_SPIRALBIND | 0x800\r\n";
    struct Case { std::string argument, work_after, hard_after; };
    const Case cases[] = {
        {work, result, script},
        {"./" + work, result, script},
        {"link.rc", result, script},
        {"hard.rc", script, result},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names_in(dir))
            remove_tree(path(name));
        write_file(path(work), script);
        ASSERT_EQ(symlink(work.c_str(), path("link.rc").c_str()), 0);
        ASSERT_EQ(link(path(work).c_str(), path("hard.rc").c_str()), 0);
        const RunResult r = run({c.argument});
        EXPECT_EQ(r.exit_code, 0) << c.argument;
        EXPECT_EQ(r.err, "") << c.argument;
        EXPECT_EQ(read_file(path(work)), c.work_after) << c.argument;
        EXPECT_EQ(read_file(path("hard.rc")), c.hard_after) << c.argument;
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{work, "hard.rc", "link.rc"})) << c.argument;
    }
}

// Whatever carries a work file's name, in the script's directory or in the
// current directory, is never opened, emptied, renamed or removed: the work
// file is always a new one.
TEST_F(VokrcppRun, FilesNamedLikeWorkFilesAreLeftAlone)
{
    SKIP_IF_ROOT_ELSEWHERE();  // absolute names
    ASSERT_EQ(mkdir(path("cwd").c_str(), 0755), 0);
    const std::string cwd = path("cwd");
    struct Case { const char* what; std::string name; };
    const Case cases[] = {
        {"link", work}, {"dangling link", work}, {"fifo", work}, {"hard link", work}, {"directory", work},
        {"link", "ASTF.XXXXXX"}, {"hard link", "ASTF.aaaaaa"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.what) + " " + c.name;
        write_file(path("dlg.rc"), five_lines);
        write_file(path("victim"), "precious\n");
        ASSERT_EQ(chmod(path("victim").c_str(), 0644), 0);
        for (const std::string& where : {path(c.name), cwd + "/" + c.name}) {
            const std::string kind = c.what;
            if (kind == "link")
                ASSERT_EQ(symlink(path("victim").c_str(), where.c_str()), 0);
            else if (kind == "dangling link")
                ASSERT_EQ(symlink(path("nowhere").c_str(), where.c_str()), 0);
            else if (kind == "fifo")
                ASSERT_EQ(mkfifo(where.c_str(), 0644), 0);
            else if (kind == "hard link")
                ASSERT_EQ(link(path("victim").c_str(), where.c_str()), 0);
            else
                ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
        }

        const RunResult r = run({path("dlg.rc")}, cwd);
        EXPECT_EQ(r.exit_code, 0) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(read_file(path("dlg.rc")), five_lines_repaired) << what;
        EXPECT_EQ(read_file(path("victim")), "precious\n") << what;
        EXPECT_EQ(mode_of(path("victim")), 0644u) << what;
        EXPECT_FALSE(file_exists(path("nowhere"))) << what;
        std::vector<std::string> expected = {"cwd", "dlg.rc", "victim", c.name};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(dir), expected) << what;
        EXPECT_EQ(names_in(cwd), std::vector<std::string>{c.name}) << what;
        remove_tree(path(c.name));
        remove_tree(cwd + "/" + c.name);
    }
}

// ---------------------------------------------------------- failures

TEST_F(VokrcppRun, StandardOutputOnDevFullFailsBeforeAnyFile)
{
    write_file(path("dlg.rc"), five_lines);
    write_file(path(work), "an earlier work file\r\n");
    RunOptions options;
    options.cwd = dir;
    options.stdout_dev_full = true;
    const RunResult r = run_program({vokrcpp, "dlg.rc"}, options);
    EXPECT_EQ(r.exit_code, ENOSPC);
    EXPECT_EQ(r.err, "VOKRCPP: standard output: No space left on device\n");
    EXPECT_EQ(read_file(path("dlg.rc")), five_lines);
    EXPECT_EQ(read_file(path(work)), "an earlier work file\r\n");
}

std::string big_script(int lines)
{
    std::string script;
    for (int i = 0; i < lines; ++i)
        script += "  CONTROL \"\", " + std::to_string(i) + ", 8, 24, 224, 108, WC_NOTEBOOK, BKS_SPIRALBIND\n";
    return script;
}

// The program ignores SIGXFSZ itself: a write over the limit fails, with
// or without the shell's trap.
TEST_F(VokrcppRun, FileSizeLimitLeavesTheScriptAndRemovesTheWorkFile)
{
    const std::string script = big_script(200);
    for (const std::string trap : {"trap '' XFSZ; ", ""}) {
        write_file(path("dlg.rc"), script);
        const RunResult r = run_shell(trap + "ulimit -f 4; exec \"$0\" \"$1\"", "dlg.rc");
        EXPECT_EQ(r.exit_code, EFBIG) << trap;
        EXPECT_EQ(mask_work_names(r.err), "VOKRCPP: dlg.rc: work file ASTF.XXXXXX: File too large\n") << trap;
        EXPECT_EQ(read_file(path("dlg.rc")), script) << trap;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"}) << trap;
    }
}

TEST_F(VokrcppRun, FullDiskLeavesTheScriptAndRemovesEveryFileOfTheRun)
{
    SKIP_IF_ROOT_ELSEWHERE();  // absolute names
    SKIP_UNLESS_ROOT("to mount a tmpfs");
    const std::string roomy = mount_tmpfs("48k");
    if (roomy.empty())
        GTEST_SKIP() << "no tmpfs can be mounted here (not allowed)";
    const std::string script = big_script(400);  // about 30 KB

    // The work file fills the script's file system.
    write_file(roomy + "/dlg.rc", script);
    RunResult r = run({roomy + "/dlg.rc"});
    EXPECT_EQ(r.exit_code, ENOSPC);
    EXPECT_EQ(mask_work_names(r.err), "VOKRCPP: " + roomy + "/dlg.rc: work file " + roomy + "/ASTF.XXXXXX: No space left on device\n");
    EXPECT_EQ(read_file(roomy + "/dlg.rc"), script);
    EXPECT_EQ(names_in(roomy), std::vector<std::string>{"dlg.rc"});
    EXPECT_TRUE(names_in(dir).empty());

    // A full current directory does not matter: nothing is written there.
    const std::string full = mount_tmpfs("16k");
    ASSERT_FALSE(full.empty());
    write_file(full + "/filler", std::string(64 * 1024, 'f'));
    const std::vector<std::string> before = names_in(full);
    write_file(path("dlg.rc"), five_lines);
    r = run({path("dlg.rc")}, full);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("dlg.rc")), five_lines_repaired);
    EXPECT_EQ(names_in(full), before);
}

// A reader of standard output that goes away mid-run: with SIGPIPE at its
// default action the run ends by it, quietly; with SIGPIPE ignored it is a
// failed write.  Either way the script stays and the work file goes.
TEST_F(VokrcppRun, ReaderThatGoesAwayEndsTheRunAndTheScriptStays)
{
    struct Case { const char* trap; const char* bytes_read; std::string status; std::string err; };
    const Case cases[] = {
        {"", "10", "141", ""},  // 128 + SIGPIPE
        {"trap '' PIPE; ", "38", std::to_string(EPIPE), "VOKRCPP: standard output: Broken pipe\n"},  // the banner
    };
    const std::string script = big_script(20000);
    RunOptions options;
    options.cwd = dir;
    for (const Case& c : cases) {
        write_file(path("dlg.rc"), script);
        const RunResult r = run_program(
            {"/bin/bash", "-c",
             shell_line(std::string(c.trap) + "\"$0\" \"$1\" | head -c " + c.bytes_read +
                        " >/dev/null; echo \"${PIPESTATUS[0]}\""),
             vokrcpp, "dlg.rc"},
            options);
        EXPECT_EQ(r.out, c.status + "\n") << c.trap;
        EXPECT_EQ(r.err, c.err) << c.trap;
        EXPECT_EQ(read_file(path("dlg.rc")), script) << c.trap;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"}) << c.trap;
    }
}

TEST_F(VokrcppRun, ReplacementThatFailsLeavesTheScriptAndRemovesEveryFileOfTheRun)
{
    // An immutable script cannot be renamed onto.
    write_file(path("dlg.rc"), five_lines);
    if (!needs_root().empty()) {
        std::cout << "skipped the immutable script: " << needs_root("to make a file immutable") << "\n";
    } else if (std::system(("chattr +i '" + path("dlg.rc") + "' 2>/dev/null").c_str()) != 0) {
        std::cout << "skipped the immutable script: the file system of " << dir << " keeps no immutable files\n";
    } else {
        const RunResult r = run({"dlg.rc"});
        EXPECT_EQ(std::system(("chattr -i '" + path("dlg.rc") + "'").c_str()), 0);
        EXPECT_EQ(r.exit_code, EPERM);
        EXPECT_EQ(r.err, "VOKRCPP: dlg.rc: Operation not permitted\n");
        EXPECT_EQ(read_file(path("dlg.rc")), five_lines);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"});
    }

    // The script's file system is read-only: no work file can be made.
    SKIP_IF_ROOT_ELSEWHERE();  // absolute names
    SKIP_UNLESS_ROOT("to mount a tmpfs");
    const std::string read_only = mount_tmpfs("64k");
    if (read_only.empty())
        GTEST_SKIP() << "no tmpfs can be mounted here (not allowed)";
    write_file(read_only + "/dlg.rc", five_lines);
    ASSERT_EQ(std::system(("mount -o remount,ro '" + read_only + "'").c_str()), 0);
    const RunResult r = run({read_only + "/dlg.rc"});
    EXPECT_EQ(r.exit_code, EROFS);
    EXPECT_EQ(r.err, "VOKRCPP: " + read_only + "/dlg.rc: cannot create a work file in " + read_only + ": Read-only file system\n");
    EXPECT_EQ(read_file(read_only + "/dlg.rc"), five_lines);
    EXPECT_EQ(names_in(read_only), std::vector<std::string>{"dlg.rc"});
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"});
}

// ------------------------------------------------ permissions and links

TEST_F(VokrcppRun, ResultKeepsTheScriptsPermissions)
{
    for (const uint32_t mode : {0600u, 0640u, 0755u, 0444u}) {
        write_file(path("dlg.rc"), five_lines);
        ASSERT_EQ(chmod(path("dlg.rc").c_str(), mode), 0);
        const RunResult r = run({"dlg.rc"});
        EXPECT_EQ(r.exit_code, 0) << std::oct << mode;
        EXPECT_EQ(mode_of(path("dlg.rc")), mode) << std::oct << mode;
        EXPECT_EQ(read_file(path("dlg.rc")), five_lines_repaired);
        remove_tree(path("dlg.rc"));
    }
}

// The permission bits of the file at path as the file system holds them:
// asked of the kernel itself, past a preloaded libfakeroot, whose stat
// answers with the mode it recorded (before the call that strace stops).
uint32_t mode_on_disk(const std::string& path)
{
    struct statx st{};
    if (syscall(SYS_statx, AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MODE, &st) != 0) {
        ADD_FAILURE() << path << ": statx: " << strerror(errno);
        return ~0u;
    }
    return st.stx_mode & 07777;
}

TEST_F(VokrcppRun, WorkFileIsPrivateUntilItTakesTheScriptsMode)
{
    SKIP_UNLESS_TRACEABLE();
    write_file(path("dlg.rc"), five_lines);
    ASSERT_EQ(chmod(path("dlg.rc").c_str(), 0666), 0);
    // Stopped where the work file gets the script's mode, with no umask:
    // it was made private.
    const RunResult r = run_shell(
        "umask 0; exec strace -qq -o /dev/null -e trace=fchmod -e inject=fchmod:signal=SIGKILL \"$0\" \"$1\"",
        "dlg.rc");
    EXPECT_NE(r.exit_code, 0);
    const std::vector<std::string> names = names_in(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "dlg.rc");
    EXPECT_TRUE(is_work_name(names[0])) << names[0];
    EXPECT_EQ(mode_on_disk(path(names[0])), 0600u);
    EXPECT_EQ(read_file(path(names[0])), five_lines_repaired);
    EXPECT_EQ(read_file(path("dlg.rc")), five_lines);
}

// The work file's data are on disk before its name replaces the script's:
// the descriptor it was made with is synced after its last write, while
// still open, and before the rename; it is closed (and its lock, which a
// run that finds it under the script's name waits for, let go) only once
// the names are settled.
TEST_F(VokrcppRun, WorkFileIsSyncedBeforeItTakesTheScriptsName)
{
    SKIP_UNLESS_TRACEABLE();
    write_file(path("dlg.rc"), five_lines);
    const RunResult r = run_shell("exec strace -qq -o strace.log -e trace=" +
                                      trace_list({"open", "write", "fsync", "close", "rename"}) + " \"$0\" \"$1\"",
                                  "dlg.rc");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(path("dlg.rc")), five_lines_repaired);
    const std::regex created("open(at2?)?\\(.*\"ASTF\\.[A-Za-z0-9]{6}\", .*O_CREAT.*\\) = ([0-9]+)");
    const std::regex renamed("rename(at2?)?\\(.*\"ASTF\\.[A-Za-z0-9]{6}\", .*\"dlg\\.rc\".*\\) = 0");
    std::string fd;
    std::vector<std::string> after;  // the calls on the work file's descriptor, then the rename
    std::istringstream log(read_file(path("strace.log")));
    for (std::string line; std::getline(log, line);) {
        std::smatch match;
        if (fd.empty() && std::regex_search(line, match, created)) {
            fd = match[2];
        } else if (!fd.empty() && std::regex_search(line, renamed)) {
            after.push_back("rename");
        } else if (!fd.empty() && line.rfind("write(" + fd + ",", 0) == 0) {
            if (after.empty() || after.back() != "write")
                after.push_back("write");
        } else if (!fd.empty() && (line.rfind("fsync(" + fd + ")", 0) == 0 || line.rfind("close(" + fd + ")", 0) == 0)) {
            after.push_back(line.substr(0, line.find('(')));
        }
    }
    ASSERT_FALSE(fd.empty()) << read_file(path("strace.log"));
    EXPECT_EQ(after, (std::vector<std::string>{"write", "fsync", "rename", "close"})) << read_file(path("strace.log"));
}

TEST_F(VokrcppRun, ScriptReachedThroughALinkIsReplacedAndTheLinkStays)
{
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write_file(path("real/dlg.rc"), five_lines);
    ASSERT_EQ(chmod(path("real/dlg.rc").c_str(), 0640), 0);
    ASSERT_EQ(symlink("real/dlg.rc", path("link.rc").c_str()), 0);
    ASSERT_EQ(symlink("link.rc", path("link2.rc").c_str()), 0);
    const RunResult r = run({"link2.rc"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(lstat(path("link.rc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(path("link2.rc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(path("real/dlg.rc")), five_lines_repaired);
    EXPECT_EQ(mode_of(path("real/dlg.rc")), 0640u);
    EXPECT_EQ(names_in(path("real")), std::vector<std::string>{"dlg.rc"});

    // The file a link leads to may lie deeper than a 255-byte name reaches.
    SKIP_IF_ROOT_ELSEWHERE();  // absolute names
    std::string deep = dir;
    for (const char c : {'d', 'e', 'f'}) {
        deep += "/" + std::string(100, c);
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    write_file(deep + "/dlg.rc", five_lines);
    ASSERT_EQ(symlink((deep + "/dlg.rc").c_str(), path("deep.rc").c_str()), 0);
    const RunResult d = run({"deep.rc"});
    EXPECT_EQ(d.exit_code, 0);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(read_file(deep + "/dlg.rc"), five_lines_repaired);
    EXPECT_EQ(names_in(deep), std::vector<std::string>{"dlg.rc"});
}

TEST_F(VokrcppRun, CurrentDirectoryOnAnotherFileSystem)
{
    SKIP_IF_ROOT_ELSEWHERE();  // absolute names
    const std::string elsewhere = other_file_system();
    if (elsewhere.empty())
        GTEST_SKIP() << "no /dev/shm";
    write_file(path("dlg.rc"), five_lines);
    ASSERT_EQ(chmod(path("dlg.rc").c_str(), 0604), 0);
    const RunResult r = run({path("dlg.rc")}, elsewhere);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, console(".S.N."));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("dlg.rc")), five_lines_repaired);
    EXPECT_EQ(mode_of(path("dlg.rc")), 0604u);
    EXPECT_EQ(names_in(path("")), std::vector<std::string>{"dlg.rc"});
    EXPECT_TRUE(names_in(elsewhere).empty());
}

// ------------------------------------------------- killed at any call

const std::string power_loss_warning = ": the result may not survive a power loss\n";

// The name the program is given for path (absolute), run in cwd: path
// itself; or, where "/" is another directory for the program than for the
// test (root_elsewhere), the way from cwd through ".." to it.
std::string named_from(const std::string& cwd, const std::string& path)
{
    if (root_elsewhere().empty())
        return path;
    std::string way;
    for (const char c : cwd)
        way += c == '/' ? "../" : "";
    return way + path.substr(1);
}

// Kills the program at, makes fail with EIO, or interrupts with SIGINT or
// SIGTERM each call of the host's table in turn, as many as a whole run
// makes (in-process, in_process.h).  The script holds the whole original or
// the whole result after each, and nothing of the run is ever in the current
// directory.  After a kill the one file that may be left is a work file next
// to the script, as private as the script.  After a failure the run either
// completes (a failure it may ignore, or one it warns of) or ends with one
// message and the failure's number, the script as it was and nothing of the
// run left.  After an interrupting signal the run ends by it, or has
// completed, and nothing of the run is left.  After a SIGSEGV the run ends
// with the run-time error report (or by the signal, before the frame has
// started), or has completed, and nothing of the run is left.
void check_at_every_call(Fault fault, const std::string& script_dir, const std::string& cwd)
{
    const std::string script = script_dir + "/dlg.rc";
    InProcess setup;
    setup.main = vokrcpp_program_main;
    setup.argv = {vokrcpp, named_from(cwd, script)};
    setup.options.cwd = cwd;
    setup.options.stdin_null = true;
    setup.options.deadline_seconds = 20;
    setup.prepare = [&] {
        for (const std::string& d : {script_dir, cwd})
            for (const std::string& n : names_in(d))
                remove_tree(d + "/" + n);
        write_file(script, five_lines);
        ASSERT_EQ(chmod(script.c_str(), 0600), 0);
    };
    const int signal_sent = fault == Fault::kill        ? SIGKILL
                            : fault == Fault::interrupt ? SIGINT
                            : fault == Fault::terminate ? SIGTERM
                            : fault == Fault::segv      ? SIGSEGV
                                                        : 0;
    // fd: the failed call's first argument (-1 for a signal).
    const auto check = [&](const RunResult& r, const std::string& at, long fd) {
        const std::string now = read_file(script);
        EXPECT_TRUE(now == five_lines || now == five_lines_repaired) << "at " << at;
        std::vector<std::string> left = names_in(script_dir);
        if (fault == Fault::kill && left.size() == 2 && is_work_name(left[0])) {
            EXPECT_EQ(mode_of(script_dir + "/" + left[0]) & 077, 0u) << left[0] << " at " << at;
            left.erase(left.begin());
        }
        EXPECT_EQ(left, std::vector<std::string>{"dlg.rc"}) << "at " << at;
        if (script_dir != cwd) {
            EXPECT_TRUE(names_in(cwd).empty()) << "at " << at;
        }
        if (r.exit_code == 0) {
            EXPECT_EQ(now, five_lines_repaired) << "completed with " << at;
            if (!r.err.empty()) {
                EXPECT_EQ(r.err, "VOKRCPP: " + setup.argv[1] + power_loss_warning) << "at " << at;
            }
            return;
        }
        if (fault == Fault::kill || fault == Fault::interrupt || fault == Fault::terminate) {
            EXPECT_EQ(r.signal, signal_sent) << r.err << " at " << at;
            EXPECT_EQ(r.err, "") << "at " << at;
        }
        if (fault == Fault::segv) {
            if (r.signal == SIGSEGV) {
                EXPECT_EQ(r.err, "") << "at " << at;
            } else {
                EXPECT_EQ(r.exit_code, 216) << r.err << " at " << at;
                EXPECT_EQ(r.err.rfind("Runtime error 216 at ", 0), 0u) << r.err << " at " << at;
            }
        }
        // Standard error that cannot be asked what it is might be the
        // script: no message, which would go into it.
        if (fault == Fault::fail && fd == 2 && at.find(": fstat #") != std::string::npos) {
            EXPECT_EQ(r.exit_code, EIO) << "at " << at;
            EXPECT_EQ(r.err, "") << "at " << at;
            EXPECT_EQ(now, five_lines) << "at " << at;
        } else if (fault == Fault::fail) {
            EXPECT_EQ(r.exit_code, EIO) << "at " << at;
            EXPECT_EQ(r.err.rfind("VOKRCPP: ", 0), 0u) << r.err << " at " << at;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err << " at " << at;
            EXPECT_NE(r.err.find(": Input/output error"), std::string::npos) << r.err << " at " << at;
            EXPECT_EQ(now, five_lines) << "at " << at;
        }
    };
    const EveryCallInProcess result =
        fault == Fault::fail
            ? fail_every_call("VOKRCPP", setup, {EIO},
                              [&](const RunResult& r, int, long fd, const std::string& at) { check(r, at, fd); })
            : signal_every_call("VOKRCPP", setup, signal_sent,
                                [&](const RunResult& r, const std::string& at) { check(r, at, -1); });
    EXPECT_EQ(result.clean.run.exit_code, 0) << result.clean.run.err;
    // The name moves once: by the exchange, or where none is offered by
    // the rename after it.
    std::map<std::string, int> calls = count_calls(result.clean.calls);
    EXPECT_EQ(calls["renameat2"], 1);
    EXPECT_LE(calls["renameat"], 1);
    EXPECT_GT(result.ended, 20);
}

// The run at every call: the script in its own directory, the current
// directory beside it or on another file system (under /dev/shm).
void VokrcppRun::at_every_call(Fault fault, bool current_directory_elsewhere)
{
    ASSERT_EQ(mkdir(path("script").c_str(), 0700), 0);
    std::string cwd = fault == Fault::fail ? path("script") : path("work");
    if (current_directory_elsewhere) {
        cwd = other_file_system();
        if (cwd.empty())
            GTEST_SKIP() << "no /dev/shm";
    } else if (cwd != path("script")) {
        ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
    }
    check_at_every_call(fault, path("script"), cwd);
}

TEST_F(VokrcppRun, KilledAtAnyCallTheScriptIsWholeOldOrWholeNew) { at_every_call(Fault::kill, false); }

TEST_F(VokrcppRun, KilledAtAnyCallWithTheCurrentDirectoryElsewhere) { at_every_call(Fault::kill, true); }

TEST_F(VokrcppRun, FailingAtAnyCallLeavesTheScriptAndNothingElse) { at_every_call(Fault::fail, false); }

TEST_F(VokrcppRun, FailingAtAnyCallWithTheCurrentDirectoryElsewhere) { at_every_call(Fault::fail, true); }

TEST_F(VokrcppRun, InterruptedAtAnyCallNothingOfTheRunIsLeft) { at_every_call(Fault::interrupt, false); }

TEST_F(VokrcppRun, TerminatedAtAnyCallNothingOfTheRunIsLeft) { at_every_call(Fault::terminate, true); }

TEST_F(VokrcppRun, FaultSignalAtAnyCallNothingOfTheRunIsLeft) { at_every_call(Fault::segv, false); }

}  // namespace

// VOKRCPP's refusals and failures: content that would be lost, a script
// that is no regular file, standard output that is the script, standard
// output that cannot be written, a file size limit, a full disk, a reader
// that goes away, a replacement that fails.  Each time the script stays as
// it was and nothing of the run is left.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/run.h"
#include "support/vokrcpp_fixture.h"
#include "support/users.h"

namespace {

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

TEST_F(VokrcppReplace, StandardOutputThatIsTheScriptIsRefusedBeforeAnythingIsWritten)
{
    const std::string script = script_numbered(0, 4);
    struct Case { std::string redirection, script_after; };
    const Case cases[] = {
        {">> s.rc", script},
        {"1<> s.rc", script},
        {">> link.rc", script},
        {">> hard.rc", script},
        {"> s.rc", ""},  // the shell empties it first
    };
    for (const Case& c : cases) {
        for (const std::string& name : names_in(dir))
            remove_tree(path(name));
        write_file(path("s.rc"), script);
        ASSERT_EQ(symlink("s.rc", path("link.rc").c_str()), 0);
        ASSERT_EQ(link(path("s.rc").c_str(), path("hard.rc").c_str()), 0);
        const RunResult r = run_shell("exec \"$0\" s.rc " + c.redirection);
        EXPECT_EQ(r.exit_code, 1) << c.redirection;
        EXPECT_EQ(r.err, "VOKRCPP: s.rc: script and standard output are the same file\n") << c.redirection;
        EXPECT_EQ(read_file(path("s.rc")), c.script_after) << c.redirection;
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"hard.rc", "link.rc", "s.rc"})) << c.redirection;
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

}  // namespace

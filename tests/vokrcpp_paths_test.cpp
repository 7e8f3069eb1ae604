// The ways to a script: through links (one replaced while it is followed,
// those of /proc), from a current directory on another file system,
// without /proc, and below directories deeper than a path may be long.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/run.h"
#include "support/vokrcpp_fixture.h"
#include "support/users.h"

namespace {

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

// Without /proc the script is found all the same.
TEST_F(VokrcppReplace, ScriptIsFoundWithoutProc)
{
#ifdef SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers need /proc";
#endif
    SKIP_UNLESS_ROOT("to hide /proc");
    if (!have("/usr/bin/unshare"))
        GTEST_SKIP() << "unshare (util-linux) is not installed, to hide /proc";
    const std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    std::vector<std::string> namespace_only = unshare;
    namespace_only.push_back("/bin/true");
    const RunResult made = run_program(namespace_only);
    if (made.exit_code != 0)
        GTEST_SKIP() << "no mount namespace here: " << made.err;
    const std::string script = script_numbered(0, 4);
    write_file(path("s.rc"), script);
    ASSERT_EQ(symlink("s.rc", path("link.rc").c_str()), 0);
    // In the namespace /proc is unmounted (with what is mounted below it);
    // 99 where that cannot be done or leaves a /proc/self.
    std::vector<std::string> argv = unshare;
    for (const std::vector<std::string>& part :
         {std::vector<std::string>{"/bin/sh", "-c",
                                   "umount -l /proc 2>/dev/null || exit 99; [ -e /proc/self ] && exit 99; "
                                   "exec \"$@\" link.rc",
                                   "sh"},
          program_command(vokrcpp)})
        argv.insert(argv.end(), part.begin(), part.end());
    RunOptions options;
    options.cwd = dir;
    options.stdin_null = true;
    const RunResult r = run_program(argv, options);
    if (r.exit_code == 99)
        GTEST_SKIP() << "/proc cannot be hidden here";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("s.rc")), repaired_alone(script));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"link.rc", "s.rc"}));
}

// The script's link replaced by a file of its own between the question
// what it is and the reading of its text: the run goes on with what the
// name now is, as an opening by the system would.  (A link on the way is
// followed by the system in one step.)
TEST_F(VokrcppReplace, LinkReplacedWhileItIsFollowedIsAskedAgain)
{
    SKIP_UNLESS_TRACEABLE();
    const std::string first = script_numbered(1, 4);
    const std::string second = script_numbered(2, 4);
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write_file(path("real/s.rc"), first);
    write_file(path("new.rc"), second);
    ASSERT_EQ(symlink("real/s.rc", path("s.rc").c_str()), 0);
    // Which reading of a link's text is that of s.rc (the C library may
    // read /proc/self/exe with the same call first).
    const std::string log = path("strace.log");
    RunOptions options;
    options.cwd = dir;
    options.stdin_null = true;
    write_file(path("copy.rc"), first);
    ASSERT_EQ(symlink("copy.rc", path("copy-link.rc").c_str()), 0);
    ASSERT_EQ(run_program({"/usr/bin/strace", "-qq", "-o", log, "-e", "trace=readlinkat", vokrcpp, "copy-link.rc"},
                          options)
                  .exit_code,
              0);
    int which = 0;
    bool found = false;
    for (const std::string& line : lines_of(log)) {
        if (call_in(line) != "readlinkat")
            continue;
        ++which;
        found = line.find("\"copy-link.rc\"") != std::string::npos;
        if (found)
            break;
    }
    ASSERT_TRUE(found) << read_file(log);
    for (const char* name : {"copy.rc", "copy-link.rc", "strace.log"})
        ASSERT_EQ(unlink(path(name).c_str()), 0);
    // Held as it reads the link's text, once strace shows the call.
    Background b = start({"/usr/bin/strace", "-qq", "-o", log, "-e", "trace=readlinkat", "-e",
                          "inject=readlinkat:delay_enter=2000000:when=" + std::to_string(which), vokrcpp, "s.rc"},
                         dir);
    wait_until(
        b,
        [&] {
            for (const std::string& line : lines_of(log))
                if (call_in(line) == "readlinkat" && line.find("\"s.rc\"") != std::string::npos)
                    return true;
            return false;
        },
        "the run to read the link's text");
    ASSERT_EQ(rename(path("new.rc").c_str(), path("s.rc").c_str()), 0);
    std::string err;
    const int status = finish(b, &err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(path("s.rc")), repaired_alone(second));
    EXPECT_EQ(read_file(path("real/s.rc")), first);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"real", "s.rc", "strace.log"}));
}

// The links of /proc are no text: /proc/PID/root and /proc/PID/fd/N of a
// process in another mount namespace lead to its files, which the same
// text names differently here, and a descriptor's link to a removed file
// reads as its old name and " (deleted)".  A link on the way leads where
// the system leads; a link to a file that has no name here is refused, and
// the file its text names is left alone.
TEST_F(VokrcppReplace, ProcLinksLeadWhereTheSystemLeads)
{
    SKIP_IF_ROOT_ELSEWHERE();  // absolute names
    SKIP_UNLESS_ROOT("for a mount namespace");
    if (!have("/usr/bin/unshare"))
        GTEST_SKIP() << "unshare (util-linux) is not installed, for a mount namespace";
    const std::string here = script_numbered(1, 4);
    const std::string there = script_numbered(2, 4);
    ASSERT_EQ(mkdir(path("mnt").c_str(), 0755), 0);
    RunOptions in_dir;
    in_dir.cwd = dir;
    const RunResult probe = run_program(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", "mount -t tmpfs none mnt"},
        in_dir);
    if (probe.exit_code != 0)
        GTEST_SKIP() << "no mount namespace with a tmpfs of its own here: " << probe.err;
    write_file(path("mnt/s.rc"), here);
    // Another mount namespace with a file system of its own on mnt, and the
    // script there open as its descriptor 3.
    Background other = start({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                              "mount -t tmpfs none mnt && printf %s \"$1\" >mnt/s.rc && echo ready >&2 && "
                              "exec sleep 600 3<mnt/s.rc",
                              "sh", there},
                             dir);
    if (next_err_line(other) != "ready\n") {
        if (!other.ended)
            kill(other.pid, SIGKILL);
        finish(other, nullptr);
        return;  // failed, with its status and standard error
    }
    const std::string proc = "/proc/" + std::to_string(other.pid);
    const std::string there_path = proc + "/root" + path("mnt/s.rc");
    ASSERT_EQ(read_file(there_path), there);

    // Through its root: its script is repaired, this one is not.
    RunResult r = run_shell("exec \"$0\" " + there_path + " >/dev/null");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(there_path), repaired_alone(there));
    EXPECT_EQ(read_file(path("mnt/s.rc")), here);

    // Through its descriptor, whose text names this script: refused.
    r = run_shell("exec \"$0\" " + proc + "/fd/3 >/dev/null");
    EXPECT_EQ(r.exit_code, ENOENT) << r.err;
    EXPECT_EQ(r.err, "VOKRCPP: " + proc + "/fd/3: No such file or directory\n");
    EXPECT_EQ(read_file(path("mnt/s.rc")), here);
    EXPECT_EQ(names_in(proc + "/root" + path("mnt")), std::vector<std::string>{"s.rc"});
    kill(other.pid, SIGTERM);
    finish(other, nullptr);
    EXPECT_EQ(names_in(path("mnt")), std::vector<std::string>{"s.rc"});

    // A removed script, and a file named as its descriptor's link reads.
    write_file(path("gone.rc"), here);
    write_file(path("gone.rc (deleted)"), there);
    r = run_shell("exec 7<gone.rc && rm gone.rc && exec \"$0\" /proc/self/fd/7 >/dev/null");
    EXPECT_EQ(r.exit_code, ENOENT) << r.err;
    EXPECT_EQ(r.err, "VOKRCPP: /proc/self/fd/7: No such file or directory\n");
    EXPECT_EQ(read_file(path("gone.rc (deleted)")), there);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"gone.rc (deleted)", "mnt"}));
}

// Below a directory whose path is longer than a path may be, by name and
// by a relative path from further up.
TEST_F(VokrcppReplace, ScriptIsFoundBelowDirectoriesOfAnyDepth)
{
    const std::string script = script_numbered(0, 4);
    const std::string repaired = repaired_alone(script);
    const std::string component(100, 'd');
    const std::string down = "for i in $(seq 45); do mkdir " + component + " && cd -P " + component + " || exit 9; done; ";
    write_file(path("s.rc"), script);
    struct Case { const char* what; std::string command; };
    const Case cases[] = {
        {"by its name", down + "cp \"$top/s.rc\" s.rc && \"$0\" s.rc >/dev/null && cat s.rc"},
        {"from two directories up", down + "cp \"$top/s.rc\" s.rc && cd -P ../.. && \"$0\" " + component + "/" +
                                        component + "/s.rc >/dev/null && cat " + component + "/" + component +
                                        "/s.rc"},
    };
    for (const Case& c : cases) {
        remove_tree(path(component));
        const RunResult r = run_shell("top=$PWD; " + c.command);
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, repaired) << c.what;
    }
    remove_tree(path(component));
}

}  // namespace

// VOKRCPP's work file: always a new one, never a file that carries a work
// file's name (the old fixed name among them) nor one put under its name
// during the run; private until it takes the script's mode, synced before
// it takes the script's name; the result with the script's permissions.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/run.h"
#include "support/vokrcpp_fixture.h"

namespace {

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

// The work file removed by someone else during the run, or another file
// put under its name: the rename fails, the message names the file that is
// missing, not the script, and a file that is not the run's own is neither
// renamed over the script nor removed, not even by a signal's cleanup.
TEST_F(VokrcppReplace, WorkFileRemovedOrReplacedDuringTheRunIsTheFileTheMessageNames)
{
    std::string script;
    for (int i = 0; i < 100000; ++i)
        script += "A\n";
    const std::string planted = "another's file\n";
    struct Case { const char* meanwhile; bool replaced; int signal; };
    const Case cases[] = {
        {"removed", false, 0},
        {"replaced", true, 0},
        {"replaced, then interrupted", true, SIGINT},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names_in(dir))
            remove_tree(path(name));
        write_file(path("s.rc"), script);
        // Held writing its marks to a pipe that is not read yet.
        Background b = start({vokrcpp, "s.rc"}, dir);
        std::string work;
        const bool appeared = wait_until(
            b,
            [&] {
                for (const std::string& name : names_in(dir)) {
                    if (is_work_name(name))
                        work = name;
                }
                return !work.empty();
            },
            std::string("a work file, for ") + c.meanwhile);
        if (!appeared) {
            if (!b.ended)
                kill(b.pid, SIGKILL);
            finish(b, nullptr);
            return;
        }
        if (c.replaced) {
            write_file(path("planted"), planted);
            ASSERT_EQ(rename(path("planted").c_str(), path(work).c_str()), 0);
        } else {
            ASSERT_EQ(unlink(path(work).c_str()), 0);
        }
        if (c.signal != 0) {
            ASSERT_EQ(kill(b.pid, c.signal), 0);
        }
        std::string err;
        const int status = finish(b, &err);
        if (c.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.meanwhile << " " << status;
            EXPECT_EQ(err, "") << c.meanwhile;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ENOENT) << c.meanwhile << " " << status;
            EXPECT_EQ(err, "VOKRCPP: s.rc: work file " + work + ": No such file or directory\n") << c.meanwhile;
        }
        EXPECT_TRUE(read_file(path("s.rc")) == script) << c.meanwhile;  // whole old
        if (c.replaced) {
            EXPECT_EQ(names_in(dir), (std::vector<std::string>{work, "s.rc"})) << c.meanwhile;
            EXPECT_EQ(read_file(path(work)), planted) << c.meanwhile;
        } else {
            EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"}) << c.meanwhile;
        }
    }
}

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

}  // namespace

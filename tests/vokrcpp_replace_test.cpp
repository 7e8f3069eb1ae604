// VOKRCPP among other runs, other users and signals: parallel runs in one
// directory, runs on one script, a run held at each of its calls while
// another goes, another user's script and files, standard output that is
// the script, signals sent while the work file exists, paths without /proc
// and below deep directories.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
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
const std::string waiting_suffix = ": waiting for a lock on this script held by another process\n";

// A script of the given number of lines that no other script shares: each
// line carries its script's number.
std::string script_numbered(int number, int lines)
{
    std::string text;
    for (int i = 0; i < lines; ++i) {
        const std::string id = std::to_string(number) + "." + std::to_string(i);
        switch (i % 4) {
        case 0: text += "  CONTROL \"" + id + "\", 1, 8, 24, 224, 108, WC_NOTEBOOK, BKS_SPIRALBIND | WS_VISIBLE\n"; break;
        case 1: text += "  CONTROL \"" + id + "\", 2, 8, 140, 40, 8, WC_STATIC, SLS_PRIMARYSCALE2 | DT_LEFT\n"; break;
        default: text += "  ENTRYFIELD \"" + id + "\", 3, 52, 140, 120, 8, ES_MARGIN\n"; break;
        }
    }
    return text;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The lines of text, each without its line end.
std::vector<std::string> lines_in(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

struct FileState {
    uint32_t owner = 0, group = 0, mode = 0;
    std::string acl, note;
    bool operator==(const FileState&) const = default;
};

std::string attribute(const std::string& path, const char* name)
{
    char value[4096];
    const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("(none)") : std::string(value, static_cast<size_t>(n));
}

FileState state_of(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, st.st_mode & 07777, attribute(path, "system.posix_acl_access"),
            attribute(path, "user.note")};
}

std::ostream& operator<<(std::ostream& out, const FileState& s)
{
    return out << s.owner << ":" << s.group << " " << std::oct << s.mode << std::dec << " acl "
               << s.acl.size() << " bytes, note " << s.note;
}

bool have(const std::string& program) { return access(program.c_str(), X_OK) == 0; }

class VokrcppReplace : public ScratchDirTest {
protected:
    RunResult run_shell(const std::string& command, const std::string& cwd = "")
    {
        RunOptions options;
        options.cwd = cwd.empty() ? dir : cwd;
        options.stdin_null = true;
        return run_program({"/bin/sh", "-c", shell_line(command), vokrcpp}, options);
    }
    // One run of the program on its own, for the result to compare with.
    std::string repaired_alone(const std::string& script)
    {
        const std::string alone = make_temp_dir();
        write_file(alone + "/s.rc", script);
        RunOptions options;
        options.cwd = alone;
        options.stdin_null = true;
        const RunResult r = run_program({vokrcpp, "s.rc"}, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string result = read_file(alone + "/s.rc");
        remove_tree(alone);
        return result;
    }
};

// ------------------------------------------------------- other runs

// "sN.rc" (built by appending: g++ 12 at -O3 takes "s" + std::string for
// an overlapping copy, -Wrestrict).
std::string script_name(int number)
{
    std::string name = "s";
    name += std::to_string(number);
    name += ".rc";
    return name;
}

// As `make -j` or `xargs -P` runs it: every script gets its own result.
TEST_F(VokrcppReplace, ParallelRunsInOneDirectoryGiveEachScriptItsOwnResult)
{
    constexpr int scripts = 200;
    std::vector<std::string> expected;
    for (int i = 0; i < scripts; ++i) {
        const std::string script = script_numbered(i, 40);
        write_file(path(script_name(i)), script);
        expected.push_back(repaired_alone(script));
    }
    const RunResult r = run_shell("ls *.rc | xargs -P 16 -n 1 \"$0\" >/dev/null; echo $?");
    EXPECT_EQ(r.out, "0\n");  // xargs: every run exited 0
    EXPECT_EQ(r.err, "");
    for (int i = 0; i < scripts; ++i)
        EXPECT_EQ(read_file(path(script_name(i))), expected[i]) << script_name(i);
    EXPECT_EQ(names_in(dir).size(), static_cast<size_t>(scripts));
}

// Runs on one script wait for one another: every repair is applied.
TEST_F(VokrcppReplace, EightRunsAtOnceOnOneScriptApplyOneAfterAnother)
{
    const std::string script = script_numbered(0, 40);
    write_file(path("s.rc"), script);
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    const RunResult r = run_shell(
        "for i in 1 2 3 4 5 6 7 8; do (\"$0\" s.rc >out/$i.out 2>out/$i.err; echo $? >out/$i.status) & done; wait");
    EXPECT_EQ(r.exit_code, 0);
    for (int i = 1; i <= 8; ++i) {
        const std::string run = path("out/" + std::to_string(i));
        EXPECT_EQ(read_file(run + ".status"), "0\n") << "run " << i;
        EXPECT_TRUE(read_file(run + ".out").rfind("VOK RC Post-processor v1.0 by Ostrik\r\n\r\n", 0) == 0) << "run " << i;
        const std::string err = read_file(run + ".err");
        EXPECT_TRUE(err.empty() || err == "VOKRCPP: s.rc" + waiting_suffix) << "run " << i << ": " << err;
    }
    const std::string result = read_file(path("s.rc"));
    EXPECT_EQ(count_of(result, header_line), 8u);
    const std::vector<std::string> lines = lines_in(result);
    ASSERT_EQ(lines.size(), 48u);
    for (size_t i = 8; i < lines.size(); i += 4) {
        std::string eightfold = "BKS_SPIRALBIND";
        for (int k = 0; k < 8; ++k)
            eightfold += " | 0x800";
        EXPECT_NE(lines[i].find(eightfold + " | WS_VISIBLE"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"out", "s.rc"}));
}

// In the process of a run held at one of its calls (CallFault::act):
// starts the shell line command ("$0" the program) in the background, in
// the held run's directory, as a run of its own, which shares nothing with
// the held one: standard files /dev/null (the line redirects what it
// keeps), no other descriptor, every signal at its default and none
// blocked.
pid_t start_beside_held(const std::string& command)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    default_signals();
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        dup2(null, fd);
    close_range(3, ~0U, 0);
    exec_program({"/bin/sh", "-c", shell_line(command), vokrcpp});
    _exit(127);
}

// Whether condition comes within the deadline, asked every millisecond;
// in a held run's process, where no test failure can be raised.
bool comes_while_held(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(1000);
    }
    return true;
}

// A run held at each of its calls in turn (in-process) while a second run
// goes on the same script and a third on another script in the directory:
// the second runs to its end, or until it waits for the held run's lock,
// and the third to its end before the held run makes the call.  The one
// script gets both repairs, the other its own.
TEST_F(VokrcppReplace, RunsGoingWhileAnotherIsHeldAtEachOfItsCallsChangeNothingOfIt)
{
    const std::string a = script_numbered(1, 12);
    const std::string b = script_numbered(2, 12);
    const std::string a_twice = repaired_alone(repaired_alone(a));
    const std::string b_once = repaired_alone(b);
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    InProcess setup;
    setup.main = vokrcpp_program_main;
    setup.argv = {vokrcpp, "a.rc"};
    setup.options.cwd = dir;
    setup.options.stdin_null = true;
    setup.prepare = [&] {
        write_file(path("a.rc"), a);
        write_file(path("b.rc"), b);
        for (const std::string& name : names_in(path("out")))
            remove_tree(path("out/" + name));
    };
    const InProcessRun clean = run_in_process(setup);
    ASSERT_EQ(clean.run.exit_code, 0) << clean.run.err;
    ASSERT_GT(count_calls(clean.calls)["flock"], 0);
    // A run has ended once the shell has written its status, line end and all.
    const auto ended = [&](const std::string& run) {
        return read_file(path("out/" + run + ".status")).find('\n') != std::string::npos;
    };
    const auto go_while_held = [&] {
        const pid_t second = start_beside_held("\"$0\" a.rc 2>out/second.err; echo $? >out/second.status");
        comes_while_held([&] {
            return ended("second") || read_file(path("out/second.err")) == "VOKRCPP: a.rc" + waiting_suffix;
        });
        const pid_t third = start_beside_held("\"$0\" b.rc 2>out/third.err; echo $? >out/third.status");
        waitpid(third, nullptr, 0);
        // A second run that waits for the lock ends after the held one.
        if (ended("second"))
            waitpid(second, nullptr, 0);
    };
    int held = 0;
    int waited = 0;  // of them, the runs at whose call the second run waited for the lock
    for (CallFault at : every_call_of(clean)) {
        at.act = go_while_held;
        const std::string where = std::string(host_calls[at.call].name) + " #" + std::to_string(at.n);
        const RunResult first = run_in_process(setup, at).run;
        EXPECT_EQ(first.exit_code, 0) << "at " << where << ": " << first.err;
        EXPECT_TRUE(first.err.empty() || first.err == "VOKRCPP: a.rc" + waiting_suffix) << "at " << where;
        ASSERT_TRUE(wait_until([&] { return ended("second"); }, "the second run at " + where));
        for (const std::string run : {"second", "third"}) {
            EXPECT_EQ(read_file(path("out/" + run + ".status")), "0\n") << run << " at " << where;
            const std::string err = read_file(path("out/" + run + ".err"));
            EXPECT_TRUE(err.empty() || err == "VOKRCPP: a.rc" + waiting_suffix) << run << " at " << where << ": " << err;
        }
        EXPECT_EQ(read_file(path("a.rc")), a_twice) << "at " << where;
        EXPECT_EQ(read_file(path("b.rc")), b_once) << "at " << where;
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.rc", "b.rc", "out"})) << "at " << where;
        ++held;
        waited += read_file(path("out/second.err")).empty() ? 0 : 1;
    }
    EXPECT_GT(held, 20);
    // Held both with and without the lock.
    EXPECT_GT(waited, 0);
    EXPECT_LT(waited, held);
}

// A run waiting for the lock goes on with whatever the name leads to once
// it gets it.
TEST_F(VokrcppReplace, RunWaitingForTheLockRepairsWhatTheNameLeadsToWhenItGetsIt)
{
    const std::string first = script_numbered(1, 4);
    const std::string second = script_numbered(2, 4);
    struct Case { const char* meanwhile; int exit_code; int signal; std::string err, result, elsewhere; };
    const Case cases[] = {
        {"nothing", 0, 0, "", repaired_alone(first), ""},
        {"replaced by another file", 0, 0, "", repaired_alone(second), ""},
        {"replaced by a link", 0, 0, "", "link", repaired_alone(second)},
        {"removed", 2, 0, "VOKRCPP: s.rc: No such file or directory\n", "", ""},
        {"interrupted", -1, SIGINT, "", first, ""},
    };
    for (const Case& c : cases) {
        const std::string meanwhile = c.meanwhile;
        for (const std::string& name : names_in(dir))
            remove_tree(path(name));
        ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
        write_file(path("s.rc"), first);
        // Another run's lock.
        const int held = open(path("s.rc").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        Background b = start({vokrcpp, "s.rc"}, dir);
        EXPECT_EQ(next_err_line(b), "VOKRCPP: s.rc" + waiting_suffix) << meanwhile;
        if (meanwhile == "replaced by another file") {
            write_file(path("new.rc"), second);
            ASSERT_EQ(rename(path("new.rc").c_str(), path("s.rc").c_str()), 0);
        } else if (meanwhile == "replaced by a link") {
            write_file(path("elsewhere/s.rc"), second);
            ASSERT_EQ(symlink("elsewhere/s.rc", path("new.rc").c_str()), 0);
            ASSERT_EQ(rename(path("new.rc").c_str(), path("s.rc").c_str()), 0);
        } else if (meanwhile == "removed") {
            ASSERT_EQ(unlink(path("s.rc").c_str()), 0);
        } else if (meanwhile == "interrupted") {
            ASSERT_EQ(kill(b.pid, SIGINT), 0);
        }
        close(held);
        std::string err;
        const int status = finish(b, &err);
        if (c.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << meanwhile;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << meanwhile << " " << status;
        }
        EXPECT_EQ(err, c.err) << meanwhile;
        if (c.result == "link") {
            struct stat st{};
            ASSERT_EQ(lstat(path("s.rc").c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << meanwhile;
            EXPECT_EQ(read_file(path("elsewhere/s.rc")), c.elsewhere) << meanwhile;
            EXPECT_EQ(names_in(path("elsewhere")), std::vector<std::string>{"s.rc"}) << meanwhile;
        } else if (!c.result.empty()) {
            EXPECT_EQ(read_file(path("s.rc")), c.result) << meanwhile;
        }
        for (const std::string& name : names_in(dir))
            EXPECT_TRUE(name == "s.rc" || name == "elsewhere") << name << " after " << meanwhile;
    }
}

// ------------------------------------------------- standard output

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

// ---------------------------------------------------------- signals

// Sent while the work file exists: the program is held writing its marks
// to a pipe that nobody reads.  The signal ends it, as its default action
// would, and takes the work file with it; one that was ignored stays so.
// The kernel's real-time signals below SIGRTMIN, which the C library keeps
// for its threads (from 32, the kernel's first on every processor: 32 and 33
// with glibc, to 34 with musl) and lets no program catch, are ignored.
TEST_F(VokrcppReplace, SignalSentWhileTheWorkFileExistsTakesItAlong)
{
    // More marks than a pipe holds.
    std::string script;
    for (int i = 0; i < 100000; ++i)
        script += "A\n";
    struct Case { int signal; bool ignored; bool ignored_at_start; };
    std::vector<Case> cases = {
        {SIGINT, false, false},       {SIGTERM, false, false}, {SIGHUP, false, false},  {SIGPIPE, false, false},
        {SIGQUIT, false, false},      {SIGUSR1, false, false}, {SIGALRM, false, false},
        {SIGRTMIN + 1, false, false}, {SIGSEGV, false, false}, {SIGBUS, false, false},  {SIGABRT, false, false},
        {SIGHUP, true, true},         {SIGINT, true, true},
    };
    constexpr int kernel_first_realtime_signal = 32;
    for (int kept = kernel_first_realtime_signal; kept < SIGRTMIN; ++kept)
        cases.push_back({kept, true, false});
    for (const Case& c : cases) {
        const std::string what = std::string(strsignal(c.signal)) + (c.ignored_at_start ? " (ignored)" : "");
        write_file(path("s.rc"), script);
        // No core file in the script's directory.
        Background b = start({"/bin/sh", "-c", shell_line("ulimit -c 0; exec \"$0\" s.rc"), vokrcpp}, dir,
                             c.ignored_at_start ? std::vector<int>{c.signal} : std::vector<int>{});
        const bool work_file = wait_until(
            b,
            [&] {
                const std::vector<std::string> names = names_in(dir);
                return std::any_of(names.begin(), names.end(), is_work_name);
            },
            "a work file, with " + what);
        if (!work_file) {
            if (!b.ended)
                kill(b.pid, SIGKILL);
            finish(b, nullptr);
            return;
        }
        ASSERT_EQ(kill(b.pid, c.signal), 0);
        std::string err;
        const int status = finish(b, &err);
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << " " << status;
            EXPECT_EQ(read_file(path("s.rc")).substr(0, header_line.size()), header_line) << what;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << what << " " << status;
            EXPECT_EQ(read_file(path("s.rc")), script) << what;
        }
        EXPECT_EQ(err, "") << what;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"}) << what;
    }
}

// A signal that the caller blocks stays blocked for the whole run, also one
// that is already waiting when the program starts: the run completes.
TEST_F(VokrcppReplace, SignalBlockedByTheCallerStaysBlocked)
{
    const std::string script = script_numbered(0, 4);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string what = strsignal(signal_number);
        write_file(path("s.rc"), script);
        Background b = start(
            {"/bin/sh", "-c", shell_line("kill -" + std::to_string(signal_number) + " $$; exec \"$0\" s.rc"), vokrcpp},
            dir, {}, {signal_number});
        std::string err;
        const int status = finish(b, &err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << " " << status;
        EXPECT_EQ(err, "") << what;
        EXPECT_EQ(read_file(path("s.rc")), repaired_alone(script)) << what;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"}) << what;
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

// ---------------------------------------------------- other users

class VokrcppOtherUser : public VokrcppReplace {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_OTHER_USER_RUNS(vokrcpp);
        VokrcppReplace::SetUp();
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    // The program (its copy) as nobody (65534), with the given
    // supplementary groups.
    RunResult run_as_nobody(const std::string& script, const std::string& groups = "")
    {
        RunOptions options;
        options.cwd = dir;
        options.stdin_null = true;
        return run_program(as_other_user({copy_for_other_user(vokrcpp), script}, groups), options);
    }
    RunResult run_as_root(const std::string& script)
    {
        RunOptions options;
        options.cwd = dir;
        options.stdin_null = true;
        return run_program({vokrcpp, script}, options);
    }
};

constexpr uint32_t nobody = 65534;
constexpr uint32_t users = 100;

// Whether the file system of dir keeps user attributes (tmpfs before
// Linux 6.6 keeps none).
bool keeps_user_attributes(const std::string& dir)
{
    const std::string probe = dir + "/attribute-probe";
    write_file(probe, "");
    const bool kept = setxattr(probe.c_str(), "user.note", "kept", 4, 0) == 0;
    unlink(probe.c_str());
    return kept;
}

// Owner, group, mode with its set-id bits, ACL and attributes are the
// script's when root replaces another user's script; an ACL that the
// directory would give a new file does not reach it.
TEST_F(VokrcppOtherUser, ResultIsTheScriptsOwnFileInEveryRespect)
{
    if (!have("/usr/bin/setfacl"))
        GTEST_SKIP() << "setfacl (acl) is not installed";
    if (!keeps_user_attributes(dir))
        GTEST_SKIP() << "the file system of " << dir << " keeps no user attributes";
    const std::string script = script_numbered(0, 4);
    if (std::system(("setfacl -d -m u:" + std::to_string(nobody) + ":rwx '" + dir + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "the file system of " << dir << " keeps no ACLs";
    struct Case { const char* what; uint32_t owner, group, mode; bool acl, note; };
    const Case cases[] = {
        {"another user's set-id script with an ACL and an attribute", nobody, nobody, 06755, true, true},
        {"root's script with the group users", 0, users, 02750, false, true},
        {"a script without any ACL in a directory with a default ACL", nobody, users, 0644, false, false},
    };
    for (const Case& c : cases) {
        remove_tree(path("s.rc"));
        write_file(path("s.rc"), script);
        // The directory's default ACL came with it: none but the case's own.
        ASSERT_EQ(std::system(("setfacl -b '" + path("s.rc") + "'").c_str()), 0);
        ASSERT_EQ(chown(path("s.rc").c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path("s.rc").c_str(), c.mode), 0);
        if (c.acl) {
            ASSERT_EQ(std::system(("setfacl -m u:daemon:rw '" + path("s.rc") + "'").c_str()), 0);
        }
        if (c.note) {
            ASSERT_EQ(setxattr(path("s.rc").c_str(), "user.note", "kept", 4, 0), 0);
        }
        const FileState before = state_of(path("s.rc"));
        EXPECT_EQ(before.acl == "(none)", !c.acl) << c.what;
        const RunResult r = run_as_root("s.rc");
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(read_file(path("s.rc")), repaired_alone(script)) << c.what;
        EXPECT_EQ(state_of(path("s.rc")), before) << c.what;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"}) << c.what;
    }
}

// A user who may replace a script but not give it its owner (or group)
// gets a result of their own, without set-id bits, as cp gives.
TEST_F(VokrcppOtherUser, OwnerThatCannotBeKeptTakesTheSetIdBitsWithIt)
{
    if (!keeps_user_attributes(dir))
        GTEST_SKIP() << "the file system of " << dir << " keeps no user attributes";
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string script = script_numbered(0, 4);
    struct Case { const char* what; uint32_t owner, group, mode; std::string groups; FileState after; };
    const Case cases[] = {
        {"root's set-id script", 0, 0, 06755, "", {nobody, nobody, 0755, "(none)", "kept"}},
        {"root's script of a group the user belongs to", 0, users, 02775, std::to_string(users),
         {nobody, users, 0775, "(none)", "kept"}},
        {"the user's own set-user-ID script", nobody, nobody, 04755, "", {nobody, nobody, 04755, "(none)", "kept"}},
    };
    for (const Case& c : cases) {
        remove_tree(path("s.rc"));
        write_file(path("s.rc"), script);
        ASSERT_EQ(chown(path("s.rc").c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path("s.rc").c_str(), c.mode), 0);
        ASSERT_EQ(setxattr(path("s.rc").c_str(), "user.note", "kept", 4, 0), 0);
        const RunResult r = run_as_nobody("s.rc", c.groups);
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(read_file(path("s.rc")), repaired_alone(script)) << c.what;
        EXPECT_EQ(state_of(path("s.rc")), c.after) << c.what;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"}) << c.what;
    }
}

// A directory the user may search and write but not read cannot be opened
// for flushing: the result stands, and the warning says what is not sure.
TEST_F(VokrcppOtherUser, DirectoryThatCannotBeFlushedGivesAWarning)
{
    SKIP_IF_ROOT_ELSEWHERE();  // absolute names
    const std::string script = script_numbered(0, 4);
    write_file(path("s.rc"), script);
    ASSERT_EQ(chown(path("s.rc").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0300), 0);
    const RunResult r = run_as_nobody(path("s.rc"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "VOKRCPP: " + path("s.rc") + ": the result may not survive a power loss\n");
    EXPECT_EQ(read_file(path("s.rc")), repaired_alone(script));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"});
}

// In a sticky world-writable directory another user plants files and links
// under work-file names: none is used, emptied or removed, and nothing
// reaches the file a link leads to.  Root's runs go on as usual; the other
// user may not replace root's script there, and the message says so.
TEST_F(VokrcppOtherUser, FilesPlantedInAStickyDirectoryAreNeverUsed)
{
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    write_file(path("secret"), "root only\n");
    ASSERT_EQ(chmod(path("secret").c_str(), 0600), 0);
    const std::string script = script_numbered(0, 4);
    write_file(path("s.rc"), script);
    ASSERT_EQ(chmod(path("s.rc").c_str(), 0644), 0);
    const std::string plant =
        "umask 0; echo planted >'ASTF.$$$'; echo planted >ASTF.XXXXXX; ln -s secret ASTF.aaaaaa; "
        "ln -s nowhere ASTF.bbbbbb; mkfifo ASTF.cccccc";
    RunOptions options;
    options.cwd = dir;
    ASSERT_EQ(run_program(as_other_user({"/bin/sh", "-c", plant}), options).exit_code, 0);
    const std::vector<std::string> planted = {"ASTF.$$$", "ASTF.XXXXXX", "ASTF.aaaaaa", "ASTF.bbbbbb", "ASTF.cccccc"};
    std::map<std::string, FileState> states;
    for (const std::string& name : planted)
        states[name] = state_of(path(name));

    std::string expected = script;
    for (int run = 0; run < 3; ++run) {
        const RunResult r = run_as_root("s.rc");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expected = repaired_alone(expected);
    }
    EXPECT_EQ(read_file(path("s.rc")), expected);
    EXPECT_EQ(state_of(path("s.rc")).owner, 0u);
    EXPECT_EQ(read_file(path("secret")), "root only\n");
    EXPECT_EQ(state_of(path("secret")), (FileState{0, 0, 0600, "(none)", "(none)"}));
    for (const std::string& name : planted)
        EXPECT_EQ(state_of(path(name)), states[name]) << name;
    EXPECT_EQ(read_file(path("ASTF.$$$")), "planted\n");
    EXPECT_EQ(read_file(path("ASTF.XXXXXX")), "planted\n");
    char target[64] = {};
    EXPECT_GT(readlink(path("ASTF.aaaaaa").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "secret");
    EXPECT_FALSE(file_exists(path("nowhere")));

    const RunResult other = run_as_nobody("s.rc");
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_EQ(other.err, "VOKRCPP: s.rc: Operation not permitted\n");
    EXPECT_EQ(read_file(path("s.rc")), expected);
    std::vector<std::string> names = planted;
    names.insert(names.end(), {"s.rc", "secret"});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(dir), names);
}

// ----------------------------------------------------------- paths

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

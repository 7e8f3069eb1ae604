// VOKRCPP among other runs: parallel runs in one directory, runs on one
// script that wait for one another's lock, a run held at each of its calls
// while others go, and a waiting run that repairs what the name leads to
// once it gets the lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/in_process.h"
#include "support/run.h"
#include "support/vokrcpp_fixture.h"

namespace {

const std::string waiting_suffix = ": waiting for a lock on this script held by another process\n";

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
    InProcess setup = vokrcpp_in_process(dir, "a.rc");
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

}  // namespace

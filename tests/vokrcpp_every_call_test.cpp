// VOKRCPP killed, failed with EIO, interrupted, terminated or hit by
// SIGSEGV at each of its system calls in turn (in-process): the script is
// the whole original or the whole result, and nothing of the run is left
// but, after a kill, a private work file.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/in_process.h"
#include "support/run.h"
#include "support/vokrcpp_fixture.h"

namespace {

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
    InProcess setup = vokrcpp_in_process(cwd, named_from(cwd, script));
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

}  // namespace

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

namespace {

TEST_F(VokrcppRun, KilledAtAnyCallTheScriptIsWholeOldOrWholeNew) { at_every_call(Fault::kill, false); }

TEST_F(VokrcppRun, KilledAtAnyCallWithTheCurrentDirectoryElsewhere) { at_every_call(Fault::kill, true); }

TEST_F(VokrcppRun, FailingAtAnyCallLeavesTheScriptAndNothingElse) { at_every_call(Fault::fail, false); }

TEST_F(VokrcppRun, FailingAtAnyCallWithTheCurrentDirectoryElsewhere) { at_every_call(Fault::fail, true); }

TEST_F(VokrcppRun, InterruptedAtAnyCallNothingOfTheRunIsLeft) { at_every_call(Fault::interrupt, false); }

TEST_F(VokrcppRun, TerminatedAtAnyCallNothingOfTheRunIsLeft) { at_every_call(Fault::terminate, true); }

TEST_F(VokrcppRun, FaultSignalAtAnyCallNothingOfTheRunIsLeft) { at_every_call(Fault::segv, false); }

}  // namespace

// Signals sent to VOKRCPP while its work file exists end the run as their
// default action would and take the work file along; ignored ones stay
// ignored, and blocked ones blocked for the whole run.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/run.h"
#include "support/vokrcpp_fixture.h"

namespace {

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

}  // namespace

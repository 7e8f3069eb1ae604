// The test support itself: a wait for a program started in the background
// ends when the program does, with its status and standard error, even
// where a process it left behind keeps its pipes open.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

// Far longer than any run: a wait that missed the end would hang until
// ctest's timeout ends the test program.
constexpr int never = 1000000;

// Each wait for a program that ends at once with exit code 3, after it
// wrote "gone" and no line end to standard error and left a sleep behind
// that holds both its pipes: the wait fails (one failure, naming the exit
// code and what standard error held), and finish then gives the status
// that the wait saw, without waiting again.
TEST(Harness, WaitForAProgramThatHasEndedFailsAtOnceWithItsStatusAndError)
{
    struct Case { const char* what; std::function<void(Background&)> wait; };
    const Case cases[] = {
        {"wait_until", [](Background& b) { EXPECT_FALSE(wait_until(b, [] { return false; }, "nothing", never)); }},
        {"next_err_line", [](Background& b) { EXPECT_EQ(next_err_line(b, never).rfind("gone ", 0), 0u); }},
        {"read_out", [](Background& b) { EXPECT_EQ(read_out(b, 1, never), ""); }},
    };
    for (const Case& c : cases) {
        Background b = start({"/bin/sh", "-c", "sleep 600 & printf 'gone %s' $! >&2; exit 3"}, "/");
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            c.wait(b);
        }
        ASSERT_EQ(failures.size(), 1) << c.what;
        const std::string message = failures.GetTestPartResult(0).message();
        EXPECT_NE(message.find("ended (exit code 3)"), std::string::npos) << c.what << ": " << message;
        EXPECT_NE(message.find("gone "), std::string::npos) << c.what << ": " << message;
        // The sleep left behind, named on standard error.
        const size_t at = message.find("gone ");
        const pid_t left = at == std::string::npos ? 0 : std::atoi(message.c_str() + at + 5);
        std::string rest;
        const int status = finish(b, &rest, never);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << c.what << ": " << status_text(status);
        if (left > 0)
            kill(left, SIGKILL);
    }
}

// A wait that gets what it waits for before the program ends succeeds,
// and the program's later end and standard error reach finish.
TEST(Harness, WaitThatIsAnsweredLeavesTheRestToFinish)
{
    Background b = start({"/bin/sh", "-c", "echo ready >&2; printf x; echo later >&2; exit 4"}, "/");
    EXPECT_EQ(next_err_line(b), "ready\n");
    EXPECT_EQ(read_out(b, 1), "x");
    std::string rest;
    const int status = finish(b, &rest);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status_text(status);
    EXPECT_EQ(rest, "later\n");
}

// Standard error that comes only after the test's last wait reaches
// finish: here the program writes it once the test has opened and closed
// the FIFO it waits on.
TEST(Harness, StandardErrorAfterTheLastWaitReachesFinish)
{
    const std::string dir = make_temp_dir();
    const std::string fifo = dir + "/go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Background b = start({"/bin/sh", "-c", "echo ready >&2; cat go >/dev/null; echo later >&2; exit 4"}, dir);
    EXPECT_EQ(next_err_line(b), "ready\n");
    const int go = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(go, 0);
    close(go);
    std::string rest;
    const int status = finish(b, &rest);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status_text(status);
    EXPECT_EQ(rest, "later\n");
    remove_tree(dir);
}

}  // namespace

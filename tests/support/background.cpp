// A program started in the background, and the test's waits for what it
// does: each ends when the program has ended, with its status and its
// standard error, not at the deadline.
#include "background.h"
#include "emulator.h"
#include "process.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

Background start(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<int>& ignored,
                 const std::vector<int>& blocked)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        abort();
    Background b;
    b.what = text_of(command_of(argv));
    b.pid = fork();
    if (b.pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
        dup2(out[1], 1);
        dup2(err[1], 2);
        signal(SIGPIPE, SIG_DFL);
        for (const int s : ignored)
            signal(s, SIG_IGN);
        sigset_t held;
        sigemptyset(&held);
        for (const int s : blocked)
            sigaddset(&held, s);
        sigprocmask(SIG_BLOCK, &held, nullptr);
        exec_program(argv);
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    b.out = out[0];
    b.err = err[0];
    return b;
}

namespace {

// Whether b has ended (reaped now or before), its status kept in b.
bool has_ended(Background& b)
{
    int status = 0;
    if (!b.ended && b.pid > 0 && waitpid(b.pid, &status, WNOHANG) == b.pid) {
        b.ended = true;
        b.status = status;
    }
    return b.ended;
}

enum class Got { data, end_of_data, ended, deadline };

// Reads what fd has into to, waiting for it until the deadline.  With b,
// the wait ends also when b has ended and fd holds nothing more (all that
// b wrote is in the pipe by then; a process it left behind may keep the
// pipe open without end).
Got read_more(Background* b, int fd, std::string& to, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const bool ended_before = b && b->ended;
        // Polled in short slices while b may end.
        const long slice = ended_before ? 0 : b ? std::min<long>(left.count(), 20) : left.count();
        pollfd ready = {fd, POLLIN, 0};
        const int n = poll(&ready, 1, static_cast<int>(std::max<long>(slice, 0)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (ended_before)
                return Got::ended;
            if (b && has_ended(*b))
                continue;  // once more, for what it wrote just before
            if (left.count() <= 0)
                return Got::deadline;
            continue;
        }
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return Got::end_of_data;
        to.append(chunk, static_cast<size_t>(got));
        return Got::data;
    }
}

// Everything b's standard error holds now into b.err_read, and what comes
// up to its end or b's end.
void drain_err(Background& b, std::chrono::steady_clock::time_point deadline)
{
    while (b.err >= 0 && read_more(&b, b.err, b.err_read, deadline) == Got::data) {
    }
}

// The failure of a wait for what that b did not live to see.
void fail_ended(Background& b, const std::string& what)
{
    drain_err(b, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    ADD_FAILURE() << b.what << " ended (" << status_text(b.status) << ") before " << what
                  << "; its standard error: " << (b.err_read.empty() ? "(nothing)" : "\n" + b.err_read);
}

// The failure of a wait that got got instead of what.
void fail_wait(Background& b, Got got, const std::string& what, int seconds)
{
    if (got == Got::deadline) {
        ADD_FAILURE() << "waited " << seconds << " s in vain for " << what << " from " << b.what;
        return;
    }
    if (got == Got::end_of_data) {
        // Its end, at the end of its output: soon reaped.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!has_ended(b) && std::chrono::steady_clock::now() < deadline)
            usleep(1000);
        if (!b.ended) {
            ADD_FAILURE() << b.what << " closed the pipe before " << what;
            return;
        }
    }
    fail_ended(b, what);
}

}  // namespace

bool wait_until(Background& b, const std::function<bool()>& condition, const std::string& what, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (condition())
            return true;
        if (has_ended(b)) {
            if (condition())
                return true;
            fail_ended(b, what);
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "waited " << seconds << " s in vain for " << what << " (" << b.what << " still running)";
            return false;
        }
        // Its standard error read meanwhile, without waiting.
        for (pollfd ready = {b.err, POLLIN, 0}; b.err >= 0 && poll(&ready, 1, 0) == 1;) {
            char chunk[4096];
            const ssize_t got = read(b.err, chunk, sizeof chunk);
            if (got <= 0)
                break;
            b.err_read.append(chunk, static_cast<size_t>(got));
        }
        usleep(1000);
    }
}

std::string next_err_line(Background& b, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const size_t end = b.err_read.find('\n');
        if (end != std::string::npos) {
            const std::string line = b.err_read.substr(0, end + 1);
            b.err_read.erase(0, end + 1);
            return line;
        }
        const Got got = read_more(&b, b.err, b.err_read, deadline);
        if (got != Got::data) {
            fail_wait(b, got, "a line on its standard error", seconds);
            std::string rest;
            rest.swap(b.err_read);
            return rest;
        }
    }
}

std::string read_out(Background& b, size_t count, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string got;
    while (got.size() < count) {
        const Got more = read_more(&b, b.out, got, deadline);
        if (more != Got::data) {
            fail_wait(b, more, std::to_string(count) + " bytes on its standard output (got " +
                                   std::to_string(got.size()) + ")", seconds);
            break;
        }
    }
    return got;
}

std::string read_all(int fd, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string got;
    Got more;
    while ((more = read_more(nullptr, fd, got, deadline)) == Got::data) {
    }
    if (more == Got::deadline)
        ADD_FAILURE() << "no end of the data in time from descriptor " << fd;
    return got;
}

int finish(Background& b, std::string* rest_of_err, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string rest;
    rest.swap(b.err_read);
    // Both outputs read (standard output thrown away) until both end, or
    // until b has ended and they hold nothing more.
    std::string out;
    bool out_open = b.out >= 0, err_open = b.err >= 0, killed = false;
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !b.ended && !killed) {
            ADD_FAILURE() << "still running after " << seconds << " s, killed: " << b.what;
            kill(b.pid, SIGKILL);
            killed = true;
        }
        std::vector<pollfd> fds;
        if (out_open)
            fds.push_back({b.out, POLLIN, 0});
        if (err_open)
            fds.push_back({b.err, POLLIN, 0});
        const bool ended_before = has_ended(b);
        const int n = poll(fds.data(), fds.size(), ended_before ? 0 : 20);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (ended_before)
                break;
            if (killed && std::chrono::steady_clock::now() > deadline + std::chrono::seconds(10))
                break;  // not even SIGKILL ends it: reaped below, up to that wait's deadline
            continue;
        }
        for (const pollfd& p : fds) {
            if (p.revents == 0)
                continue;
            char chunk[65536];
            const ssize_t got = read(p.fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            const bool is_out = p.fd == b.out;
            if (got <= 0)
                (is_out ? out_open : err_open) = false;
            else if (!is_out)
                rest.append(chunk, static_cast<size_t>(got));
        }
    }
    close(b.out);
    close(b.err);
    b.out = b.err = -1;
    if (!b.ended) {
        // Its outputs ended before it did: waited for up to the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        b.status = wait_for_exit(b.pid, b.what, killed ? 10 : std::max(1, static_cast<int>(left.count()) + 1));
        b.ended = true;
    }
    if (rest_of_err)
        *rest_of_err = without_emulator_notice(rest);
    return b.status;
}

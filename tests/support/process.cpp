// A program run as a user runs it: its input written and its outputs read
// as each is ready, up to a deadline; the waits of the tests, each with a
// deadline; wait statuses told.
#include "process.h"
#include "emulator.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

// Forks a program with its standard streams on pipes, feeds and drains them from a single poll
// loop, and turns the wait status into a RunResult. run_program sets up the descriptors and the
// child, then hands its own pipe ends to exchange_with, which closes them and reaps the child
// through wait_for_exit. That in turn polls through wait_until, so a hang becomes a recorded test
// failure. exchange_with leaves SIGPIPE ignored in the calling process, which is why the child
// restores it before exec.
std::vector<char*> c_strings(const std::vector<std::string>& words)
{
    std::vector<char*> args;
    for (const std::string& w : words)
        args.push_back(const_cast<char*>(w.c_str()));
    args.push_back(nullptr);
    return args;
}

std::string text_of(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& a : argv)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

bool wait_until(const std::function<bool()>& condition, const std::string& what, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        // Checked only after condition has failed, so even with seconds at 0 the condition is
        // asked once.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "waited " << seconds << " s in vain for " << what;
            return false;
        }
        usleep(1000);
    }
    return true;
}

int wait_for_exit(pid_t pid, const std::string& what, int seconds)
{
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                  "the end of " + what, seconds);
    if (ended)
        return status;
    // SIGKILL cannot be caught or blocked, so the blocking waitpid after it collects the child and
    // leaves no zombie. The status it gives is dropped in favour of -1.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

void default_signals()
{
    // The actions are reset before the mask is cleared, so a signal pending until then meets its
    // default action and not an inherited handler. For SIGKILL and SIGSTOP the call merely fails.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

int exchange_with(pid_t pid, int in_fd, const std::string& input,
                  const std::vector<std::pair<int, std::string*>>& outputs, int deadline_seconds, const std::string& what)
{
    // Input written, and the outputs read, as each is ready: a program that
    // writes much before it reads, or much to one stream, never waits for
    // the test.
    const char* rest = input.data();
    size_t input_left = input.size();
    // With nothing to write, closing at once gives the program its end of input.
    if (input_left == 0) {
        close(in_fd);
        in_fd = -1;
    } else {
        // POLLOUT promises only some room: a blocking write of a larger rest would stall here
        // while the program itself waits for its output to be read.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    // A program that ends before it has read its input is no reason for
    // the test to end: from the first run on, the test ignores SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    std::vector<int> open_fds;
    for (const auto& [fd, into] : outputs)
        open_fds.push_back(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
    bool killed = false;
    const size_t count = outputs.size();
    const auto running = [&] {
        return in_fd >= 0 || std::any_of(open_fds.begin(), open_fds.end(), [](int fd) { return fd >= 0; });
    };
    while (running()) {
        std::vector<pollfd> fds;
        for (const int fd : open_fds)
            fds.push_back({fd, POLLIN, 0});
        // The input always sits at index count, behind the outputs. Closed descriptors stay in the
        // array as -1, which poll skips with revents 0, so the indexes keep matching open_fds and
        // outputs.
        fds.push_back({in_fd, POLLOUT, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = left.count() > 0 ? poll(fds.data(), fds.size(), static_cast<int>(left.count())) : 0;
        if (ready < 0)
            continue;  // EINTR
        // Once the deadline has passed, left is no longer positive and poll is not called. The
        // first such turn kills the child, the next one leaves the loop, so output still in the
        // pipes then is not collected.
        if (ready == 0) {
            if (killed)
                break;
            ADD_FAILURE() << "still running after " << deadline_seconds << " s, killed: " << what;
            kill(pid, SIGKILL);
            killed = true;
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            int& fd = open_fds[i];
            // Any event counts, not just POLLIN: a hang-up without data must reach the read that
            // returns 0 and closes the descriptor.
            if (fd >= 0 && fds[i].revents != 0) {
                char chunk[65536];
                const ssize_t n = read(fd, chunk, sizeof chunk);
                if (n > 0) {
                    outputs[i].second->append(chunk, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fd);
                    fd = -1;
                }
            }
        }
        if (in_fd >= 0 && fds[count].revents != 0) {
            const ssize_t n = write(in_fd, rest, input_left);
            if (n > 0) {
                rest += n;
                input_left -= static_cast<size_t>(n);
            }
            // A partial write keeps the pipe open: of 100000 bytes, 65536 taken leave 34464 for
            // later turns. EPIPE, from a program that no longer reads, drops the rest.
            if (input_left == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    for (const int fd : open_fds)
        if (fd >= 0)
            close(fd);
    if (in_fd >= 0)
        close(in_fd);
    // Closed outputs do not prove that the child has ended, so an unkilled one gets the default
    // wait on top of the deadline.
    return killed ? wait_for_exit(pid, what, 10) : wait_for_exit(pid, what);
}

void take_status(RunResult& result, int status)
{
    // A status of -1 from wait_for_exit matches neither case and leaves exit_code -1 with signal
    // 0.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options)
{
    // The close-on-exec flag is not copied by dup2, so the program keeps 0, 1 and 2 but not the
    // original ends. Holding in_pipe[1] itself, it would never see the end of its input.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        abort();
    const std::vector<std::string> command = command_of(argv);
    std::vector<char*> args = c_strings(command);
    const pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across exec.
        signal(SIGPIPE, SIG_DFL);
        // Done before stdout_path is opened, so a relative path there is taken from cwd.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        if (options.stdin_fd >= 0) {
            dup2(options.stdin_fd, 0);
        } else if (options.stdin_null) {
            const int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 0);
            close(fd);
        } else {
            dup2(in_pipe[0], 0);
        }
        if (options.stdout_dev_full) {
            const int fd = open("/dev/full", O_WRONLY);
            dup2(fd, 1);
            close(fd);
        } else if (!options.stdout_path.empty()) {
            const int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(fd, 1);
            close(fd);
        } else {
            dup2(out_pipe[1], 1);
        }
        dup2(err_pipe[1], 2);
        // Comes after the redirections, which would otherwise open these descriptors again.
        for (int fd : options.close_fds)
            close(fd);
        for (const std::string& e : options.env)
            putenv(const_cast<char*>(e.c_str()));
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the test held a write end of an output pipe, reading would never reach its end and
    // each run would last until the deadline.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult result;
    const int status = exchange_with(pid, in_pipe[1], options.input, {{out_pipe[0], &result.out}, {err_pipe[0], &result.err}},
                                     options.deadline_seconds, text_of(command));
    result.err = without_emulator_notice(result.err);
    take_status(result, status);
    return result;
}

std::string status_text(int status)
{
    if (WIFEXITED(status))
        return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "wait status " + std::to_string(status);
}

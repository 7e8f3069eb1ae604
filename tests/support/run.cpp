/*
 * Runs programs as child processes joined to the test by pipes, and gathers their output, standard
 * error and wait status under a deadline. A command line first passes command_of, which puts the
 * emulator's words before an executable of the target. run_program does one whole run: it forks,
 * lets exchange_with move the data and wait for the end, and fills a RunResult. start instead
 * returns a Background, whose descriptors, unread standard error and status are shared by the
 * later waits and reads, until finish empties and closes the pipes and reaps the child. The rest
 * handles scratch files, the names of system calls in strace logs, conditions that make a test
 * impossible here, and checks of expected texts.
 */
#include "run.h"
#include "users.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// The emulator's words as the build gives them (tests/CMakeLists.txt).
const char* const emulator_words[] = {EMULATOR_WORDS nullptr};

// The ELF machine of the executable at path (followed through links), or
// -1 when it is none.  e_machine is a 16-bit field at offset 18, in the
// byte order that EI_DATA (offset 5) names.
int elf_machine(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Twenty bytes reach just past e_machine, which fills offsets 18 and 19. A shorter file fails
    // the length test below and counts as no ELF file.
    unsigned char head[20];
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof head) || memcmp(head, "\x7f" "ELF", 4) != 0)
        return -1;
    // EI_DATA 2 means big-endian, so the byte at 18 is the high one. With 1, the bytes 3e 00 give
    // 0x003e; with 2, the bytes 00 3e give the same number.
    return head[5] == 2 ? head[18] << 8 | head[19] : head[19] << 8 | head[18];
}

// The result points into the strings of words, so words must outlive it and stay unchanged until
// the exec. The closing null pointer is what ends an argument list for execvp.
std::vector<char*> c_strings(const std::vector<std::string>& words)
{
    std::vector<char*> args;
    for (const std::string& w : words)
        args.push_back(const_cast<char*>(w.c_str()));
    args.push_back(nullptr);
    return args;
}

// Within single quotes the shell takes every character as it is except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'. An empty word becomes '' and
// so remains a word.
std::string quoted_for_shell(const std::string& word)
{
    std::string q = "'";
    for (const char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Joined with single spaces and without quoting, for messages that name a command; the text can't
// be split back into the words.
std::string text_of(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& a : argv)
        text += (text.empty() ? "" : " ") + a;
    return text;
}


}  // namespace

// Works line by line, so that only whole notice lines go and the program's own text keeps its
// order and line ends. Under an emulator "a\nqemu: uncaught target signal 6\nb" becomes "a\nb";
// without one the text comes back untouched.
std::string without_emulator_notice(const std::string& err)
{
    if (!emulated())
        return err;
    static const std::string notice = "qemu: uncaught target signal ";
    std::string kept;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        // end lies just past the newline, or at the end of the text for a last line without one,
        // so each piece is kept with its line end and the loop always moves on.
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(start, notice.size(), notice) != 0)
            kept += err.substr(start, end - start);
        start = end;
    }
    return kept;
}

// Built on the first call and kept for the whole process, so the reference stays valid. The null
// pointer that closes emulator_words ends the loop, also when the build gives no words.
const std::vector<std::string>& emulator()
{
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        for (const char* const* p = emulator_words; *p; ++p)
            w.push_back(*p);
        return w;
    }();
    return words;
}

// Whether the file at path is a Windows executable (PE, behind the "MZ" of
// its DOS stub), which runs through wine.
static bool is_windows_executable(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[2];
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    return n == 2 && head[0] == 'M' && head[1] == 'Z';
}

// A script or a tool of the build machine must not get the emulator's words, so the file itself is
// looked at instead of its name.
bool is_target_executable(const std::string& path)
{
    if (is_windows_executable(path.c_str()))
        return true;
#if defined(WINDOWS_PROGRAMS)
    // Every other executable is the build machine's own.
    return false;
#endif
    // The running test program is the target's: under the emulator,
    // /proc/self/exe is the program the emulator runs.
    static const int target_machine = elf_machine("/proc/self/exe");
    // elf_machine gives -1 for whatever is no ELF file. Without the first test, a failed look at
    // /proc/self/exe would make every script equal to the target.
    return target_machine >= 0 && elf_machine(path.c_str()) == target_machine;
}

// The executable is always the last word. Before it stand the emulator's words, but only when
// there is an emulator and the file is the target's.
std::vector<std::string> program_command(const std::string& executable)
{
    std::vector<std::string> words;
    if (emulated() && is_target_executable(executable))
        words = emulator();
    words.push_back(executable);
    return words;
}

// Only argv[0] is looked at and expanded; the arguments follow unchanged. With the emulator words
// E and -x, {"prog", "a"} becomes {"E", "-x", "prog", "a"}. The check for an empty argv protects
// argv[0] and begin() + 1.
std::vector<std::string> command_of(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return argv;
    std::vector<std::string> command = program_command(argv[0]);
    command.insert(command.end(), argv.begin() + 1, argv.end());
    return command;
}

// A script names the program under test as "$0", with the double quotes, and each such place gets
// the quoted emulator words before it. With the single word E, the script "$0" a | "$0" b becomes
// 'E' "$0" a | 'E' "$0" b. A $0 written without the quotes is left alone.
std::string shell_line(const std::string& script)
{
    std::string prefix;
    for (const std::string& word : emulator())
        prefix += quoted_for_shell(word) + " ";
    if (prefix.empty())
        return script;
    const std::string program = "\"$0\"";
    std::string line;
    size_t from = 0;
    // The search goes on behind the place just handled, so no text is copied twice; what follows
    // the last place is added at the return.
    for (size_t at; (at = script.find(program, from)) != std::string::npos; from = at + program.size())
        line += script.substr(from, at - from) + prefix + program;
    return line + script.substr(from);
}

// Returns only when the exec failed, so a forked child has to end itself right after the call, as
// start does with _exit(127).
void exec_program(const std::vector<std::string>& argv)
{
    const std::vector<std::string> command = command_of(argv);
    std::vector<char*> args = c_strings(command);
    execvp(args[0], args.data());
}

// The condition is tried before the clock is looked at, so it runs at least once even with 0
// seconds. It is called again about every millisecond and must bear that. A timeout is reported as
// a test failure here, so callers need not add their own.
bool wait_until(const std::function<bool()>& condition, const std::string& what, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "waited " << seconds << " s in vain for " << what;
            return false;
        }
        usleep(1000);
    }
    return true;
}

// pid must be a child not yet reaped: the condition holds only when waitpid returns that very pid,
// and the same call fills status. The result is a raw wait status, or -1 when time ran out.
int wait_for_exit(pid_t pid, const std::string& what, int seconds)
{
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                  "the end of " + what, seconds);
    if (ended)
        return status;
    kill(pid, SIGKILL);
    // After SIGKILL this wait has no time limit; it reaps the child so that no zombie stays
    // behind.
    waitpid(pid, &status, 0);
    return -1;
}

// Ignored signals and the signal mask both survive an exec, so both are reset. The calls for
// SIGKILL and SIGSTOP fail, which does no harm, as their action can't be changed anyway.
void default_signals()
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Takes over in_fd and the output descriptors and closes them all before it returns. Text is
// appended to the output strings, so what they already hold stays. The result is the wait status
// that wait_for_exit gives.
int exchange_with(pid_t pid, int in_fd, const std::string& input,
                  const std::vector<std::pair<int, std::string*>>& outputs, int deadline_seconds, const std::string& what)
{
    // Input written, and the outputs read, as each is ready: a program that
    // writes much before it reads, or much to one stream, never waits for
    // the test.
    const char* rest = input.data();
    size_t input_left = input.size();
    if (input_left == 0) {
        // Closing the pipe at once lets a program that reads its standard input see the end of it.
        close(in_fd);
        in_fd = -1;
    } else {
        // poll reports the pipe writable as soon as some room is free. A blocking write of a
        // longer input would then stop the test until the program had read it, while its outputs
        // went unread.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    // A program that ends before it has read its input is no reason for
    // the test to end: from the first run on, the test ignores SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // A closed output becomes -1 but keeps its place, so index i means the same stream in
    // open_fds, fds and outputs. poll skips negative descriptors and sets their revents to 0.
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
        // The input always comes last, at index count, also when it is already -1.
        fds.push_back({in_fd, POLLOUT, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = left.count() > 0 ? poll(fds.data(), fds.size(), static_cast<int>(left.count())) : 0;
        if (ready < 0)
            continue;  // EINTR
        // Reached when poll times out and when no time is left. The first time kills the program;
        // on the next pass left is still not above 0, so ready is 0 again and the loop ends, even
        // if another process holds the pipes open.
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
            // Any event leads to a read, not POLLIN alone: when the writers are gone, poll may
            // report just POLLHUP, and only the read of 0 bytes then closes the descriptor and
            // lets the loop end.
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
            // Closed when all is written, which tells the program that its input ends, or on a
            // lasting error such as EPIPE from a program that no longer reads. EAGAIN and EINTR
            // only mean another try.
            if (input_left == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    // Something is still open here only when the loop was left after the kill.
    for (const int fd : open_fds)
        if (fd >= 0)
            close(fd);
    if (in_fd >= 0)
        close(in_fd);
    return killed ? wait_for_exit(pid, what, 10) : wait_for_exit(pid, what);
}

// The -1 that wait_for_exit gives for a child it had to kill is neither an exit nor a signal in
// Linux's encoding, so both fields then keep the values they had.
void take_status(RunResult& result, int status)
{
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of the program. dup2 clears that flag on its copies,
    // so 0, 1 and 2 stay open. An extra copy of in_pipe[1] in the program would keep its standard
    // input from ever ending.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        abort();
    // command must live as long as args, which points into its strings. Both are built before the
    // fork, so the child needs only to exec.
    const std::vector<std::string> command = command_of(argv);
    std::vector<char*> args = c_strings(command);
    const pid_t pid = fork();
    if (pid == 0) {
        // exchange_with makes the test ignore SIGPIPE, and an ignored signal stays ignored across
        // exec. Without this line, programs of later runs would get EPIPE instead of the signal.
        signal(SIGPIPE, SIG_DFL);
        // Done before the redirections and the exec, so a relative stdout_path or a relative
        // program path containing a slash is resolved in cwd. Exit code 126 marks a failed chdir,
        // 127 a failed exec.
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
        // Closed after the redirections, so that 0, 1 or 2 in close_fds really leaves the program
        // without that descriptor.
        for (int fd : options.close_fds)
            close(fd);
        // putenv keeps the pointer instead of copying the text; the strings in options.env stay in
        // place up to the exec.
        for (const std::string& e : options.env)
            putenv(const_cast<char*>(e.c_str()));
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: an output pipe reports its end only
    // when no writer is left, and a write to the input fails with EPIPE only when no reader is
    // left.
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

// The program gets /dev/null as its input and runs on after the return. The caller owns the two
// read ends and the child in the result, and hands them to finish to be closed and reaped.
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
        // SIGPIPE is reset before the loop over ignored, so a caller that lists it there still
        // gets it ignored.
        signal(SIGPIPE, SIG_DFL);
        for (const int s : ignored)
            signal(s, SIG_IGN);
        sigset_t held;
        sigemptyset(&held);
        for (const int s : blocked)
            sigaddset(&held, s);
        // The mask is inherited across exec, so these signals stay pending for the program until
        // it unblocks them itself.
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

// Takes a raw wait status: on Linux 768, which is 3 * 256, reads "exit code 3", and 9 reads
// "signal 9" with its description. The last form covers others, such as the -1 from wait_for_exit.
std::string status_text(int status)
{
    if (WIFEXITED(status))
        return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "wait status " + std::to_string(status);
}

namespace {

// Whether b has ended (reaped now or before), its status kept in b.
bool has_ended(Background& b)
{
    int status = 0;
    // A child can be reaped only once, so the first success is kept and waitpid is not called
    // again for that pid, which the system may by then have given to another process.
    if (!b.ended && b.pid > 0 && waitpid(b.pid, &status, WNOHANG) == b.pid) {
        b.ended = true;
        b.status = status;
    }
    return b.ended;
}

// data means that bytes were added and the caller may ask again. The other three end a wait: the
// pipe's end (or a read error), the program's end with nothing left to read, and time run out.
enum class Got { data, end_of_data, ended, deadline };

// Reads what fd has into to, waiting for it until the deadline.  With b,
// the wait ends also when b has ended and fd holds nothing more (all that
// b wrote is in the pipe by then; a process it left behind may keep the
// pipe open without end).
Got read_more(Background* b, int fd, std::string& to, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Noted before the poll: only when the end was known beforehand does an empty poll prove
        // that nothing more is coming from b.
        const bool ended_before = b && b->ended;
        // Polled in short slices while b may end.
        const long slice = ended_before ? 0 : b ? std::min<long>(left.count(), 20) : left.count();
        pollfd ready = {fd, POLLIN, 0};
        // A negative timeout would make poll wait without limit, so a deadline already past
        // becomes 0.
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
    // err_read grows with each turn; any result but data ends the loop, as does a descriptor
    // already closed by finish.
    while (b.err >= 0 && read_more(&b, b.err, b.err_read, deadline) == Got::data) {
    }
}

// The failure of a wait for what that b did not live to see.
void fail_ended(Background& b, const std::string& what)
{
    // What b wrote last often says why it ended, so it is gathered for the message first. The
    // limit of 2 seconds bounds this reading.
    drain_err(b, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    ADD_FAILURE() << b.what << " ended (" << status_text(b.status) << ") before " << what
                  << "; its standard error: " << (b.err_read.empty() ? "(nothing)" : "\n" + b.err_read);
}

// The failure of a wait that got got instead of what.
void fail_wait(Background& b, Got got, const std::string& what, int seconds)
{
    // On a deadline b may still be running, so there is no status to show, and standard error is
    // not drained.
    if (got == Got::deadline) {
        ADD_FAILURE() << "waited " << seconds << " s in vain for " << what << " from " << b.what;
        return;
    }
    if (got == Got::end_of_data) {
        // Its end, at the end of its output: soon reaped.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!has_ended(b) && std::chrono::steady_clock::now() < deadline)
            usleep(1000);
        // A program may close its output and run on; then there is no status to report, only the
        // closed pipe.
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
            // The condition may have come true between the first try and b's end, for instance by
            // a file written just before the exit, so it is tried once more before the failure.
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

// The line comes back with its newline, and what was read beyond it stays in err_read for the next
// call: from "a\nbc" it returns "a\n" and leaves "bc". Without a full line the test fails and the
// partial text is returned.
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
            // Called before the swap, since it may still add to err_read; the returned rest then
            // holds that text too.
            fail_wait(b, got, "a line on its standard error", seconds);
            std::string rest;
            rest.swap(b.err_read);
            return rest;
        }
    }
}

// Waits for at least count bytes. It takes what the pipe has in pieces of up to 4096, so the
// result can be longer than count, and it is shorter after a failure.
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
    // Without a Background nobody's end is watched: only the end of the data, a read error or the
    // deadline stops this loop. The descriptor stays open for the caller.
    while ((more = read_more(nullptr, fd, got, deadline)) == Got::data) {
    }
    if (more == Got::deadline)
        ADD_FAILURE() << "no end of the data in time from descriptor " << fd;
    return got;
}

// The last call for a Background: it reads both pipes, closes them, reaps the child and returns
// its raw wait status. Both are read together, because a program blocked on one full pipe would
// never end.
int finish(Background& b, std::string* rest_of_err, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string rest;
    // Standard error read by earlier waits but not yet handed out comes first, so rest_of_err has
    // it in the order written.
    rest.swap(b.err_read);
    // Both outputs read (standard output thrown away) until both end, or
    // until b has ended and they hold nothing more.
    std::string out;
    bool out_open = b.out >= 0, err_open = b.err >= 0, killed = false;
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The kill is skipped once b is reaped, as its pid may no longer be its own; killed makes
        // it and its failure message happen once.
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
        // Asked before the poll, as in read_more: if b had already ended and the poll finds
        // nothing, its output is complete, even when a process it left behind holds the pipes
        // open.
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
    // With both at -1 and ended set, a later call skips the reading and the wait, and returns the
    // kept status.
    b.out = b.err = -1;
    if (!b.ended) {
        // Its outputs ended before it did: waited for up to the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        // The cast cuts off fractions, so one second is added: 2.7 s left gives 2, then a wait of
        // 3. At least 1 second is granted even when the deadline has passed, and 10 after a kill.
        b.status = wait_for_exit(b.pid, b.what, killed ? 10 : std::max(1, static_cast<int>(left.count()) + 1));
        b.ended = true;
    }
    if (rest_of_err)
        *rest_of_err = without_emulator_notice(rest);
    return b.status;
}

std::string make_temp_dir()
{
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's. The directory is left to the caller to remove.
    char name[] = "/tmp/defmill-test-XXXXXX";
    if (!mkdtemp(name))
        abort();
    return name;
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Lines come without their newline, and a last line lacking one still counts. A file that can't be
// opened gives an empty list.
std::vector<std::string> lines_of(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Read in binary, byte for byte. A file that can't be opened gives the same empty string as an
// empty file.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path)
{
    struct stat st;
    // lstat doesn't follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string& path)
{
    const std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0)
        std::perror("rm");
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    // readdir promises no order; sorting lets tests compare the result with a fixed list. A
    // directory that can't be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the reason why strace can't be used here, or an empty string when it can. A null
// sanitizer_reason means that the sanitizers alone are no obstacle for this test.
std::string untraceable(const char* sanitizer_reason)
{
#ifdef SANITIZED_BUILD
    if (sanitizer_reason)
        return sanitizer_reason;
#else
    (void)sanitizer_reason;
#endif
    if (emulated())
        return "the programs run through " + emulator()[0] +
               ": strace would trace the emulator, whose system calls are not theirs one for one";
    if (access("/usr/bin/strace", X_OK) != 0)
        return "strace is not installed";
    return "";
}

// Counting asks for more than tracing, so a reason against tracing also holds here and is returned
// first.
std::string uncountable(const char* sanitizer_reason)
{
    const std::string reason = untraceable(sanitizer_reason);
    if (!reason.empty() || !under_fakeroot())
        return reason;
    return "under fakeroot: libfakeroot, preloaded into the programs, makes system calls of its own and answers "
           "some itself, which no table of the program counts";
}

namespace {

// A test program started with TEST_SUPPORT_ASK=open-descriptors in its
// environment does nothing but answer, in its exit status, which of the
// descriptors 0, 1 and 2 it has open (bit n for descriptor n).
const char open_descriptors_question[] = "TEST_SUPPORT_ASK=open-descriptors";

// The one object below is built during static initialization, so a process started with the
// question answers and ends before main. In an ordinary run the variable is absent and the
// constructor returns at once.
struct OpenDescriptorsAnswer {
    OpenDescriptorsAnswer()
    {
        const char* asked = getenv("TEST_SUPPORT_ASK");
        // The text behind the '=' is the expected value, so question and answer share one string.
        if (!asked || strcmp(asked, strchr(open_descriptors_question, '=') + 1) != 0)
            return;
        int open = 0;
        // F_GETFD fails for a closed descriptor and changes nothing on an open one. With 0 and 2
        // open, the answer is 1 + 4 = 5; with all three closed it is 0.
        for (int fd = 0; fd < 3; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                open |= 1 << fd;
        _exit(open);
    }
} open_descriptors_answer;

}  // namespace

// Runs this very test program with 0, 1 and 2 closed and lets OpenDescriptorsAnswer reply. The
// finding is kept, so the run happens once per process; an empty string means that closed
// descriptors stay closed.
std::string closed_descriptors_not_kept()
{
    static const std::string reason = [] {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return std::string("the test program's own file is not known (no /proc/self/exe)");
        // readlink writes no terminating null; the buffer size was passed less one to leave room
        // for it.
        self[n] = 0;
        RunOptions closed;
        closed.close_fds = {0, 1, 2};
        closed.env = {open_descriptors_question};
        const RunResult r = run_program({self}, closed);
        if (r.exit_code == 0)
            return std::string();
        return "descriptors closed at the start are open when a program's code begins here (the emulator's "
               "own files, or binfmt_misc's open-binary flag, take their numbers): answer " +
               std::to_string(r.exit_code) + (r.signal ? ", signal " + std::to_string(r.signal) : "");
    }();
    return reason;
}

std::string root_elsewhere()
{
    // Opened as the programs open it (qemu-user maps the name for some
    // calls and not for others).
    auto directory = [](const char* name, struct stat* st) {
        const int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool known = fd >= 0 && fstat(fd, st) == 0;
        if (fd >= 0)
            close(fd);
        return known;
    };
    struct stat root, real_root;
    if (!directory("/", &root) || !directory("/proc/self/root", &real_root))
        return "";
    // Device and inode together identify a directory, whatever name led to it. If either one can't
    // be opened, nothing is known and the answer is the empty string, as for equal roots.
    if (root.st_dev == real_root.st_dev && root.st_ino == real_root.st_ino)
        return "";
    return "the emulator shows the programs another directory as \"/\" (qemu-user's -L: the target's libraries), "
           "so that names resolved from \"/\" are not found there";
}

// Only the first name of a row finds that row: "open" gives three names, while "openat" gives just
// itself. Some names, such as newfstatat, stand in two rows, because one system call can serve for
// both.
const std::vector<std::string>& names_of_call(const std::string& call)
{
    // Each row: the names of one call; the first is the one the tests use.
    static const std::vector<std::vector<std::string>> rows = {
        {"open", "openat", "openat2"},
        {"fstat", "fstat64", "newfstatat", "fstatat64", "statx"},
        {"stat", "stat64", "lstat", "lstat64", "newfstatat", "fstatat64", "statx"},
        {"rename", "renameat", "renameat2"},
        {"readlink", "readlinkat"},
        {"unlink", "unlinkat"},
        {"fcntl", "fcntl64"},
        {"ftruncate", "ftruncate64"},
        {"lseek", "_llseek", "llseek"},
        {"fchown", "fchown32"},
        {"dup2", "dup3"},
    };
    for (const std::vector<std::string>& row : rows)
        if (row[0] == call)
            return row;
    // A call without a row gets a list of its own, made on first use. Adding to a std::map leaves
    // references to its other entries valid, so lists returned earlier can still be used.
    static std::map<std::string, std::vector<std::string>> alone;
    std::vector<std::string>& self = alone[call];
    if (self.empty())
        self.push_back(call);
    return self;
}

bool is_name_of(const std::string& name, const std::string& call)
{
    const std::vector<std::string>& names = names_of_call(call);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// From "openat(AT_FDCWD, ...) = 3" it takes "openat". A line without a call, such as "+++ exited
// with 0 +++", gives an empty string.
std::string call_in(const std::string& line)
{
    const size_t open = line.find('(');
    if (open == std::string::npos || open == 0 || !isalpha(static_cast<unsigned char>(line[0])))
        return "";
    return line.substr(0, open);
}

// From "close(3) = 0" it takes "3", and from "read(3, ..." also "3": the argument ends at the
// first comma or closing parenthesis, or with the line if neither follows.
std::string first_argument_in(const std::string& line)
{
    const size_t open = line.find('(');
    if (open == std::string::npos)
        return "";
    const size_t end = line.find_first_of(",)", open + 1);
    return line.substr(open + 1, end == std::string::npos ? std::string::npos : end - open - 1);
}

// Builds a list for strace's trace option. The question mark before each name lets strace pass
// over names that the processor at hand doesn't have. {"dup2", "close"} gives
// "?dup2,?dup3,?close".
std::string trace_list(const std::vector<std::string>& calls)
{
    std::string list;
    for (const std::string& call : calls)
        for (const std::string& name : names_of_call(call))
            list += (list.empty() ? "?" : ",?") + name;
    return list;
}

namespace {

// The cast is needed because isalnum is undefined for negative values, which a plain char may
// hold.
bool name_letter(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool is_work_name(const std::string& name)
{
    // The length 11 is the 5 characters of "ASTF." and 6 letters or digits; tested first, it keeps
    // begin() + 5 within the string.
    return name.size() == 11 && name.rfind("ASTF.", 0) == 0 &&
           std::all_of(name.begin() + 5, name.end(), name_letter);
}

std::string mask_work_names(const std::string& text)
{
    std::string masked = text;
    // The replacement is as long as what it replaces, so positions stay right while the search
    // goes on one character further. "ASTF.a1b2c3" becomes "ASTF.XXXXXX"; "ASTF.ab" at the end of
    // the text is too short and stays.
    for (size_t at = masked.find("ASTF."); at != std::string::npos; at = masked.find("ASTF.", at + 1)) {
        if (at + 11 <= masked.size() && is_work_name(masked.substr(at, 11)))
            masked.replace(at + 5, 6, "XXXXXX");
    }
    return masked;
}

// options.cwd must name a directory that is empty beforehand, since the last check expects to find
// nothing in it after both runs.
void expect_help_and_version(const std::string& program, const std::string& name, const std::string& usage,
                             const std::string& version, const RunOptions& options)
{
    const RunResult help = run_program({program, "--help"}, options);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match only at the start, so this checks that the help begins with
    // the usage line, without searching the rest.
    EXPECT_EQ(help.out.rfind("Usage: " + usage + "\n", 0), 0u) << help.out;
    for (const std::string& part : {std::string("\n      --help     display this help and exit\n"),
                                    std::string("\n      --version  output version information and exit\n"),
                                    std::string("\nExit status:\n 0 "), "\nFull documentation: man " + name + "\n"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    const RunResult version_run = run_program({program, "--version"}, options);
    EXPECT_EQ(version_run.exit_code, 0);
    EXPECT_EQ(version_run.err, "");
    EXPECT_EQ(version_run.out, name + " (defmill-tools) " + version + "\n"
                               "Copyright (C) 2026 the defmill-tools authors. License: MIT.\n");
    EXPECT_TRUE(names_in(options.cwd).empty());
}

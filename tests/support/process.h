// Runs a built executable as a user would and collects what it did: its
// input written, its outputs read, its exit code or signal; and the waits
// of a test, each bounded by a deadline.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct RunResult {
    int exit_code = -1;   // -1 when ended by a signal
    int signal = 0;       // the signal that ended it, or 0
    std::string out;      // standard output
    std::string err;      // standard error
};

struct RunOptions {
    std::string input;              // written to standard input (a pipe)
    int deadline_seconds = 120;     // then the run is killed and the test fails
    bool stdin_null = false;        // standard input from /dev/null instead
    std::string cwd;                // working directory, or the current one
    std::vector<int> close_fds;     // descriptors (0, 1, 2) closed at start
    std::string stdout_path;        // standard output to this file instead of a pipe
    std::vector<std::string> env;   // extra NAME=VALUE entries
    bool stdout_dev_full = false;   // standard output on /dev/full
    int stdin_fd = -1;              // standard input from this descriptor instead
};

// Runs argv[0] (searched for on the PATH when it holds no slash) with
// argv, through the emulator when it is one of the target's executables
// (program_command); a run that has not ended by the deadline is killed
// (SIGKILL) and fails the test.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// The words as the C array that execvp takes: pointers into words, ended
// by a null pointer.
std::vector<char*> c_strings(const std::vector<std::string>& words);
// The words of a command joined by blanks, for messages.
std::string text_of(const std::vector<std::string>& argv);

// ------------------------------------------------------------- deadlines
//
// Nothing a test waits for is waited for without end: a state that does not
// come within the deadline fails the test with what was waited for.  The
// deadlines are generous (emulated runs are slow, and CI machines busy); they
// bound a hang, they measure nothing.

// Asks condition every millisecond until it holds: true, or false after
// seconds with a failure naming what.
bool wait_until(const std::function<bool()>& condition, const std::string& what, int seconds = 120);
// The wait status of the child pid once it has ended; after seconds it is
// killed (SIGKILL), reaped, and the test fails naming what (-1).
int wait_for_exit(pid_t pid, const std::string& what, int seconds = 120);

// In a forked child that is to become a run of its own: every signal at its
// default action, none blocked.
void default_signals();

// The test's side of a run of its child pid: input written to in_fd and
// each output descriptor read into its string, as each is ready, up to the
// deadline, when the child is killed and the test fails naming what; every
// descriptor closed.  The child's wait status (wait_for_exit).
int exchange_with(pid_t pid, int in_fd, const std::string& input,
                  const std::vector<std::pair<int, std::string*>>& outputs, int deadline_seconds,
                  const std::string& what);
// The exit code or the signal of a wait status into result.
void take_status(RunResult& result, int status);
// "exit code N" or "signal N (name)" for a wait status.
std::string status_text(int status);

// Runs a built executable as a user would and collects what it did.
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

// ------------------------------------------------------------ the emulator
//
// In a cross build the project's executables, the test programs among them,
// are the target's; where the build machine cannot run them itself they run
// through the emulator the build names (CMAKE_CROSSCOMPILING_EMULATOR:
// qemu-user and its options), the test programs by CTest.  Everything that a
// test starts itself goes through these, so that the emulator stands in
// front of the project's executables and of nothing else (not of /bin/sh,
// strace, timeout ...).

// The emulator's words; empty where the target's code runs directly.
const std::vector<std::string>& emulator();
inline bool emulated() { return !emulator().empty(); }
// Whether path is an executable for the target's processor (that of the
// running test program), which then runs through the emulator.
bool is_target_executable(const std::string& path);
// The words that start executable: the emulator's, when it needs one, then
// executable.  For the commands that start another: timeout, strace,
// unshare, setpriv ...
std::vector<std::string> program_command(const std::string& executable);
// argv with program_command in place of argv[0].
std::vector<std::string> command_of(const std::vector<std::string>& argv);
// A shell command line in which "$0" is one of the project's executables
// (the tests' convention, "$1" ... its arguments): each "$0" gets the
// emulator's words in front.
std::string shell_line(const std::string& script);
// In a forked child: becomes command_of(argv) (execvp); returns only when
// that fails.
void exec_program(const std::vector<std::string>& argv);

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

// err without the line that qemu-user writes when the program it runs
// ends by a signal that dumps core ("qemu: uncaught target signal 11
// (Segmentation fault) - core dumped"): the emulator's, not the program's.
std::string without_emulator_notice(const std::string& err);

// The test's side of a run of its child pid: input written to in_fd and
// each output descriptor read into its string, as each is ready, up to the
// deadline, when the child is killed and the test fails naming what; every
// descriptor closed.  The child's wait status (wait_for_exit).
int exchange_with(pid_t pid, int in_fd, const std::string& input,
                  const std::vector<std::pair<int, std::string*>>& outputs, int deadline_seconds,
                  const std::string& what);
// The exit code or the signal of a wait status into result.
void take_status(RunResult& result, int status);

// A program started in the background (through exec_program): standard
// input /dev/null, standard output a pipe that is read only when the test
// says so (so that the program blocks on it once the pipe is full),
// standard error a pipe read line by line.  The signals in ignored are
// ignored and those in blocked blocked when it starts.
//
// Every wait for it notices when it has ended: the wait fails at once with
// its status and its standard error (not at the deadline), and the status
// is kept for finish.
struct Background {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string err_read;  // read from standard error, not yet taken
    std::string what;      // the command, for messages
    bool ended = false;    // reaped: status is its wait status
    int status = 0;
};
Background start(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<int>& ignored = {},
                 const std::vector<int>& blocked = {});
// Asks condition every millisecond until it holds, reading b's standard
// error meanwhile (so that b never blocks on it): true; false, with a
// failure, once b has ended without it (its status and standard error
// told) or after seconds.
bool wait_until(Background& b, const std::function<bool()>& condition, const std::string& what, int seconds = 120);
// The next line of its standard error; what there is, with a failure, when
// it ends (or closes standard error) first or after the deadline.
std::string next_err_line(Background& b, int seconds = 120);
// The first count bytes of its standard output; fewer, with a failure, when
// it ends first or after the deadline.
std::string read_out(Background& b, size_t count, int seconds = 120);
// What fd gives up to the end of the data (up to the deadline, a failure).
std::string read_all(int fd, int seconds = 120);
// Reads both outputs until it has ended and waits for it: the wait status,
// and the rest of standard error.  At the deadline it is killed (SIGKILL)
// first, and the test fails.
int finish(Background& b, std::string* rest_of_err, int seconds = 120);
// "exit code N" or "signal N (name)" for a wait status.
std::string status_text(int status);

// Files and directories for a test.
std::string make_temp_dir();
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// The file's lines without their line feeds.
std::vector<std::string> lines_of(const std::string& path);
bool file_exists(const std::string& path);
void remove_tree(const std::string& path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> names_in(const std::string& dir);

// The test ends here, skipped with the reason why, unless why is "".
#define SKIP_FOR(why)                                                       \
    do {                                                                    \
        const std::string skip_reason = (why);                              \
        if (!skip_reason.empty())                                           \
            GTEST_SKIP() << skip_reason;                                    \
    } while (0)

// Why the system calls of the project's executables cannot be traced,
// counted or made to fail with strace here, or "" when they can: strace is
// not installed; they run through an emulator (strace would trace the
// emulator, whose calls are not theirs one for one); or, in the sanitizer
// build and when the test names one (sanitizer_reason), the sanitizers' own
// calls are mixed with theirs.
std::string untraceable(const char* sanitizer_reason = nullptr);
#define SKIP_UNLESS_TRACEABLE(...) SKIP_FOR(untraceable(__VA_ARGS__))
// Why strace's log of a run of the project's executables holds other
// calls than theirs here, or "" when it does not: untraceable(), or, under
// fakeroot, libfakeroot preloaded into them, which makes calls of its own
// (to its daemon, stat) and answers some itself (the attribute calls).
// For the tests that count their calls.
std::string uncountable(const char* sanitizer_reason);
#define SKIP_UNLESS_COUNTABLE(...) SKIP_FOR(uncountable(__VA_ARGS__))

// Why a descriptor 0, 1 or 2 that is closed when one of the project's
// executables is started is not closed when its code begins here, or ""
// when it is: the emulator's own files, or the executable that
// binfmt_misc's open-binary flag hands the emulator, take the lowest free
// numbers.  Asked of the test program itself, run as one of them.
std::string closed_descriptors_not_kept();
#define SKIP_UNLESS_CLOSED_DESCRIPTORS_ARE_KEPT() SKIP_FOR(closed_descriptors_not_kept())

// Why "/" is another directory than the build machine's root for the
// project's executables here, or "" when it is not: qemu-user's -L (or
// QEMU_LD_PREFIX) takes every absolute name that exists below its
// directory from there, "/" itself among them, so that a name resolved
// component by component from "/" is looked for among the target's
// libraries.  Asked of the test program itself, which runs as they do.
std::string root_elsewhere();
#define SKIP_IF_ROOT_ELSEWHERE() SKIP_FOR(root_elsewhere())

// The names that one system call has on the processors Linux runs on
// ("rename": rename, renameat, renameat2; "fstat": fstat, fstat64,
// newfstatat, fstatat64, statx; "open": open, openat, openat2 ...), for
// reading strace's logs.  Other names stand for themselves.
const std::vector<std::string>& names_of_call(const std::string& call);
// Whether name is one of them.
bool is_name_of(const std::string& name, const std::string& call);
// The call that a line of strace's log shows ("openat" for "openat(...) = 3",
// "" for a signal or an exit line), and its first argument ("AT_FDCWD", "3").
std::string call_in(const std::string& line);
std::string first_argument_in(const std::string& line);
// strace's -e trace= list for the calls: every name of each, those that
// this processor does not have suppressed with strace's "?".
std::string trace_list(const std::vector<std::string>& calls);

// --help and --version as the program's one argument, run with options: each
// answers on standard output with exit code 0 and nothing on standard
// error, and no file appears in options.cwd.  The help begins with "Usage:
// " and usage and holds the standard parts, ending with the man page of
// name; the version is "name (defmill-tools) version" and the licence line.
void expect_help_and_version(const std::string& program, const std::string& name, const std::string& usage,
                             const std::string& version, const RunOptions& options);

// text with each work-file name of VOKRCPP ("ASTF." and six letters or
// digits) shown as "ASTF.XXXXXX".
std::string mask_work_names(const std::string& text);
// Whether name is such a work-file name.
bool is_work_name(const std::string& name);

/*
 * Runs a program's main in a forked child whose table of host calls leads to counting routines,
 * and can make one chosen call fail, raise a signal or run a function first. The child writes a
 * line per call to a report pipe, and run_in_process turns those lines into calls and
 * first_arguments. fail_every_call and signal_every_call learn the calls from a clean run, then
 * start a new child for each fault, so the program must make the same calls whenever its inputs
 * are the same. The last part compares the counted calls with what strace sees for the same
 * program.
 */
#include "in_process.h"
#include "str.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

// ------------------------------------------------- inside the child

// What the child's counting routines do.  Set before they are put into the
// table; only the child ever runs them.
struct Plan {
    CallFault fault;
    // Indexed by HostCallId. A fresh child starts from the parent's zeros, so the numbers begin
    // again with each run.
    int made[host_call_count] = {};
    int report = -1;  // the pipe to the parent for the names of the calls
    bool fault_codes = true;  // whether a SIGSEGV is sent with a fault's code
};
// Global because the table holds plain function pointers, which can carry no context of their own.
// It is filled after the fork, so the parent's copy stays as it is and one run's fault does not
// reach the next.
Plan plan;

// The descriptor that the report gets in the child: far above those the
// program opens, so that its files get the numbers they get when it is
// started as an executable.
constexpr int report_fd = 1000;

// The first argument when it is a number, else -1.
inline long first_number() { return -1; }
// Integral types are told at compile time: write(1, ...) gives 1, while a call that begins with a
// path gives -1.
template <typename First, typename... Rest>
long first_number(First first, Rest...)
{
    if constexpr (std::is_integral_v<First>)
        return static_cast<long>(first);
    else
        return -1;
}

// The signal sent to the process itself (CallFault::signal).
void send_signal(int signal_number)
{
    // Other signals go by kill, as does SIGSEGV where fault_codes is off, which become_program
    // does when emulated() holds.
    if (signal_number != SIGSEGV || !plan.fault_codes) {
        kill(getpid(), signal_number);
        return;
    }
    // With a processor fault's code, which only the process itself may
    // send: to its handler a fault of its own, and held like any other
    // signal where the program blocks it.
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    info.si_addr = nullptr;
    // Called by number so that the siginfo goes out as filled in above; kill would mark the signal
    // as sent by a process. It is aimed at the calling thread.
    syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGSEGV, &info);
}

// Counts the call and tells its name and first argument; does what the
// fault does at this call: true when the call is to fail.
bool note_call(HostCallId id, long first_argument)
{
    // The line leaves by one unbuffered write before the fault acts, so the parent also learns of
    // the call at which the child dies.
    const char* name = host_calls[id].name;
    char line[96];
    const int length = snprintf(line, sizeof line, "%s %ld\n", name, first_argument);
    // The plain C library's write, not the table's.
    const ssize_t ignored = ::write(plan.report, line, static_cast<size_t>(length));
    (void)ignored;
    // Raised before the comparison, so fault.n counts from 1: with n = 2 the first call of that
    // entry passes and the second is hit.
    ++plan.made[id];
    if (id != plan.fault.call || plan.made[id] != plan.fault.n)
        return false;
    // The order is fixed: the function, then the signal, then the failure. A fault with a signal
    // but no error returns false, so if the program survives the signal the real call is still
    // made.
    if (plan.fault.act)
        plan.fault.act();
    if (plan.fault.signal != 0)
        send_signal(plan.fault.signal);
    return plan.fault.error != 0;
}

// Declared without a body: the specialization below does the work, taking a routine's pointer type
// apart to get a static function of exactly the same signature for the table.
template <HostCallId id, typename Routine>
struct Counted;

template <HostCallId id, typename Result, typename... Parameters>
struct Counted<id, Result (*)(Parameters...)> {
    static Result call(Parameters... arguments)
    {
        // Called through standard and not through the table, whose entry now leads back to this
        // routine. The cast restores the real signature from the type the table stores.
        const auto standard = reinterpret_cast<Result (*)(Parameters...)>(host_calls[id].standard);
        const long first = first_number(arguments...);
        if constexpr (std::is_void_v<Result>) {
            // A routine without a result has no way to report failure, so the answer is ignored
            // and the real one runs regardless.
            note_call(id, first);
            standard(arguments...);
        } else {
            if (!note_call(id, first))
                return standard(arguments...);
            // A close that reports an error on Linux has still let go of the descriptor. Really
            // closing it here keeps later descriptor numbers the same as they would be then.
            if constexpr (id == host_call_close)
                (void)standard(arguments...);
            // Set after the real close above, which could change errno itself.
            errno = plan.fault.error;
            return static_cast<Result>(-1);
        }
    }
};

// HOST_CALLS expands COUNTED for each entry it lists, so an entry added there is counted with no
// change here. The macro's result and parameters go unused, as HostCallRoutine supplies the type.
void count_every_call()
{
#define COUNTED(name, result, parameters) \
    replace_host_call<host_call_##name>(&Counted<host_call_##name, HostCallRoutine<host_call_##name>>::call);
    HOST_CALLS(COUNTED)
#undef COUNTED
}

// Becomes the program: as an executable started by run_program would be,
// with the signals at their default actions, none blocked, no descriptor
// but 0, 1, 2 (and the report).
[[noreturn]] void become_program(const InProcess& setup, const CallFault& fault, int in, int out, int err,
                                 int report)
{
    default_signals();
    // Ends the child with 126 before main starts, so a wrong directory shows as an exit code and
    // no calls in the report.
    if (!setup.options.cwd.empty() && chdir(setup.options.cwd.c_str()) != 0)
        _exit(126);
    if (setup.options.stdin_null) {
        const int fd = open("/dev/null", O_RDONLY);
        dup2(fd, 0);
        close(fd);
    } else {
        dup2(in, 0);
    }
    dup2(out, 1);
    dup2(err, 2);
    // Must come before the loop, which closes the pipe's original descriptor along with the rest
    // from 3 to 999; close_range then takes those above 1000.
    dup2(report, report_fd);
    for (int fd = 3; fd < report_fd; ++fd)
        close(fd);
    close_range(report_fd + 1, ~0U, 0);
    // Comes after the dup2 calls, so that a test can have even 0, 1 or 2 closed when main starts.
    for (int fd : setup.options.close_fds)
        close(fd);
    // putenv keeps the pointer and makes no copy. The strings belong to setup, which outlives main
    // because this function does not return.
    for (const std::string& e : setup.options.env)
        putenv(const_cast<char*>(e.c_str()));

    // plan must be complete before count_every_call, since the routines read it from their first
    // call on.
    plan.fault = fault;
    plan.fault_codes = !emulated();
    plan.report = report_fd;
    std::vector<char*> args;
    for (const std::string& a : setup.argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // argv ends with a null pointer as C requires; argc, taken from setup.argv, does not count it.
    args.push_back(nullptr);
    count_every_call();
    const int code = setup.main(static_cast<int>(setup.argv.size()), args.data());
    // The child holds a copy of the parent's stdio buffers, which exit would write out a second
    // time, and it would run the parent's exit handlers too. What main itself leaves in a stdio
    // buffer is lost as well, so it must flush its own output.
    _exit(code);
}

std::string errno_name(int error)
{
    // Covers the four errors of every_call_errors; another one is shown by its number.
    switch (error) {
    case ENOSPC: return "ENOSPC";
    case EIO: return "EIO";
    case EINTR: return "EINTR";
    case EXDEV: return "EXDEV";
    default: return std::to_string(error);
    }
}

}  // namespace

// ------------------------------------------------- in the parent

InProcessRun run_in_process(const InProcess& setup, const CallFault& fault)
{
    // Runs in the parent before each child, so that a run does not start from files the one before
    // it changed.
    if (setup.prepare)
        setup.prepare();
    int in_pipe[2], out_pipe[2], err_pipe[2], report_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(report_pipe, O_CLOEXEC) != 0)
        abort();
    const pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0)
        become_program(setup, fault, in_pipe[0], out_pipe[1], err_pipe[1], report_pipe[1]);
    // The parent must drop its copies of the child's ends: while it held a write end open, reading
    // that pipe would not come to an end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(report_pipe[1]);

    InProcessRun result;
    std::string report;
    const int status = exchange_with(pid, in_pipe[1], setup.options.input,
                                     {{out_pipe[0], &result.run.out}, {err_pipe[0], &result.run.err}, {report_pipe[0], &report}},
                                     setup.options.deadline_seconds, setup.argv[0]);
    // Taken out before the text is compared, so that expectations on standard error hold under an
    // emulator too.
    result.run.err = without_emulator_notice(result.run.err);
    take_status(result.run, status);
    // A line "read 3" becomes the call "read" and the first argument 3, so both lists have the
    // same length and order. A last line without its line feed is dropped.
    size_t start = 0;
    for (size_t end; (end = report.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = report.substr(start, end - start);
        const size_t blank = line.find(' ');
        result.calls.push_back(line.substr(0, blank));
        result.first_arguments.push_back(std::stol(line.substr(blank + 1)));
    }
    return result;
}

namespace {

// An unknown name fails the test and gives host_call_count, which is no entry's id, so a fault
// made with it matches no call.
HostCallId entry_named(const std::string& name)
{
    for (int id = 0; id < host_call_count; ++id)
        if (name == host_calls[id].name)
            return static_cast<HostCallId>(id);
    ADD_FAILURE() << "no entry " << name;
    return host_call_count;
}

}  // namespace

// Turns a place in the whole sequence into an entry and its own count. In open, read, read, close
// the index 2 is the second read, so the loop adds 2 to n. An index past the end throws from at().
CallFault call_at(const InProcessRun& run, size_t index)
{
    CallFault at;
    at.call = entry_named(run.calls.at(index));
    for (size_t i = 0; i <= index; ++i)
        at.n += run.calls[i] == run.calls[index] ? 1 : 0;
    return at;
}

std::vector<CallFault> every_call_of(const InProcessRun& run)
{
    std::vector<CallFault> calls;
    std::map<std::string, int> made;
    for (const std::string& name : run.calls) {
        CallFault at;
        at.call = entry_named(name);
        // The running number per name gives the same n that note_call will reach: for read, write,
        // read the list is read 1, write 1, read 2.
        at.n = ++made[name];
        calls.push_back(at);
    }
    return calls;
}

std::map<std::string, int> count_calls(const std::vector<std::string>& calls)
{
    std::map<std::string, int> counts;
    for (const std::string& call : calls)
        ++counts[call];
    return counts;
}

std::vector<HostCallId> calls_failing_with(int error)
{
    // The entries of the signals and of the process itself are no file's.
    static const HostCallId not_files[] = {host_call_sigaction,  host_call_rt_sigaction, host_call_sigprocmask,
                                           host_call_sigaltstack, host_call_raise,       host_call_gettid,
                                           host_call__exit};
    // The entries tried with EINTR; those not in this list are left out for that error.
    static const HostCallId waiting[] = {host_call_openat, host_call_open,  host_call_read,
                                         host_call_pread,  host_call_write, host_call_close,
                                         host_call_flock,  host_call_getrandom};
    std::vector<HostCallId> calls;
    if (error == EINTR) {
        calls.assign(std::begin(waiting), std::end(waiting));
    } else if (error == EXDEV) {
        calls.push_back(host_call_renameat);
        calls.push_back(host_call_renameat2);
    } else {
        // For the remaining errors, such as ENOSPC and EIO, each entry counts except those in
        // not_files, so a new entry is included unless it is added there.
        for (int id = 0; id < host_call_count; ++id) {
            bool file = true;
            for (HostCallId other : not_files)
                file = file && other != id;
            if (file)
                calls.push_back(static_cast<HostCallId>(id));
        }
    }
    return calls;
}

const std::vector<int>& every_call_errors()
{
    static const std::vector<int> errors = {ENOSPC, EIO, EINTR, EXDEV};
    return errors;
}

EveryCallInProcess fail_every_call(const std::string& name, const InProcess& setup, const std::vector<int>& errors,
                                   const std::function<void(const RunResult&, int error, const std::string& at)>& check)
{
    // Passes on to the fuller form and drops the first argument, for checks that do not need it.
    return fail_every_call(name, setup, errors, [&](const RunResult& r, int error, long, const std::string& at) {
        check(r, error, at);
    });
}

EveryCallInProcess fail_every_call(
    const std::string& name, const InProcess& setup, const std::vector<int>& errors,
    const std::function<void(const RunResult&, int error, long first_argument, const std::string& at)>& check)
{
    EveryCallInProcess result;
    result.clean = run_in_process(setup);
    // The clean run goes through the same check, with error 0 and -1 for the first argument, so
    // check must handle success as well.
    check(result.clean.run, 0, -1, name + ": no failure");
    const std::map<std::string, int> made = count_calls(result.clean.calls);
    // Of each entry, the first arguments of its calls in the clean run.
    std::map<std::string, std::vector<long>> first_arguments;
    // Grouped by name in call order, so the nth call of an entry finds its argument at index n -
    // 1.
    for (size_t i = 0; i < result.clean.calls.size(); ++i)
        first_arguments[result.clean.calls[i]].push_back(result.clean.first_arguments[i]);
    for (int error : errors) {
        for (HostCallId call : calls_failing_with(error)) {
            const auto found = made.find(host_calls[call].name);
            // An entry the program did not use gives 0 and no runs. Three reads with the four
            // usual errors give nine runs: three each for ENOSPC, EIO and EINTR, and none for
            // EXDEV.
            const int times = found == made.end() ? 0 : found->second;
            for (int n = 1; n <= times; ++n) {
                const std::string at = name + ": " + host_calls[call].name + " #" + std::to_string(n) +
                                       " failing with " + errno_name(error);
                const RunResult r = run_in_process(setup, {.call = call, .n = n, .error = error}).run;
                // An interrupted call is to be repeated unseen: exit code and both outputs must
                // equal the clean run's.
                if (error == EINTR) {
                    EXPECT_EQ(r.exit_code, result.clean.run.exit_code) << at << "\n" << r.err;
                    EXPECT_EQ(r.out, result.clean.run.out) << at;
                    EXPECT_EQ(r.err, result.clean.run.err) << at;
                }
                // The argument comes from the clean run, which holds because the runs are alike up
                // to the call that fails.
                check(r, error, first_arguments[host_calls[call].name][n - 1], at);
                ++result.runs;
                // Exit code 0 in spite of a failure is listed and printed, not held against the
                // test; whether it is right is for check to say. EINTR is left out because success
                // is what it should give.
                if (r.exit_code != 0)
                    ++result.ended;
                else if (error != EINTR)
                    result.unnoticed.push_back(at);
            }
        }
    }
    // Guards against a test that passes because nothing was counted, as when the program does not
    // go through the table.
    EXPECT_GT(made.count("read") + made.count("write"), 0u) << name << ": no file calls";
    for (const std::string& at : result.unnoticed)
        std::cout << "failure without effect: " << at << "\n";
    return result;
}

EveryCallInProcess signal_every_call(const std::string& name, const InProcess& setup, int signal,
                                     const std::function<void(const RunResult&, const std::string& at)>& check)
{
    EveryCallInProcess result;
    result.clean = run_in_process(setup);
    EXPECT_EQ(result.clean.run.exit_code, 0) << name << ": no fault\n" << result.clean.run.err;
    // at is a copy, so setting the signal leaves the list alone. One child runs per call, with the
    // signal sent just before that call is made.
    for (CallFault at : every_call_of(result.clean)) {
        at.signal = signal;
        const std::string where = name + ": " + host_calls[at.call].name + " #" + std::to_string(at.n) +
                                  " with signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
        const RunResult r = run_in_process(setup, at).run;
        check(r, where);
        ++result.runs;
        // Counts the runs the signal kept from succeeding; check decides whether that was right.
        if (r.exit_code != 0)
            ++result.ended;
    }
    return result;
}

void expect_reads_of_every_size(InProcess setup, const std::function<void(const std::string& lines)>& write_input)
{
    // The sizes lie around one and two blocks of 128 bytes, where a mistake about a full last
    // block would show. setup is taken by value, so replacing prepare does not touch the caller's.
    for (const size_t size : {0, 1, 127, 128, 129, 256, 1000}) {
        setup.prepare = [&] { write_input(lines_of_size(size)); };
        const InProcessRun r = run_in_process(setup);
        EXPECT_EQ(r.run.exit_code, 0) << size << " bytes: " << r.run.err;
        // The blocks rounded up, plus the read that returns 0 at the end: 0 bytes need 1 read, 128
        // need 2, 129 need 3 and 1000 need 9. This holds for a program that reads 128 bytes at a
        // time.
        EXPECT_EQ(count_calls(r.calls)["read"], static_cast<int>((size + 127) / 128 + 1)) << size << " bytes";
    }
}

void expect_failure_reported(const RunResult& r, const std::string& program,
                             const std::vector<std::string>& subjects, int error, const std::string& at)
{
    // The program is expected to exit with the errno itself and to write exactly one line, such as
    // "prog: file: No space left on device". One matching subject is enough, and further text on
    // standard error fails the comparison.
    EXPECT_EQ(r.exit_code, error) << at << "\n" << r.err;
    bool named = false;
    for (const std::string& subject : subjects)
        named = named || r.err == program + ": " + subject + ": " + strerror(error) + "\n";
    EXPECT_TRUE(named) << at << "\n" << r.err;
}

// ------------------------------------------ the table against strace

namespace {

// Each row: the name the tests use, the table's entries, then the names
// strace shows for them on one processor or another.
struct CallRow {
    const char* row;
    std::vector<std::string> entries;
    std::vector<std::string> traced;
};

const std::vector<CallRow>& call_rows()
{
    static const std::vector<CallRow> rows = {
        {"open", {"openat", "open"}, names_of_call("open")},
        {"stat", {"fstat", "stat", "fstatat"}, [] {
             // The stat row has entries for both kinds of call, so its traced names join the lists
             // of both; otherwise an fstat in the log would be counted apart.
             std::vector<std::string> names = names_of_call("stat");
             for (const std::string& name : names_of_call("fstat"))
                 names.push_back(name);
             return names;
         }()},
        {"rename", {"renameat", "renameat2"}, names_of_call("rename")},
        {"readlink", {"readlinkat", "readlink"}, names_of_call("readlink")},
        {"pread", {"pread"}, {"pread64", "pread"}},
        {"unlink", {"unlinkat", "unlink"}, names_of_call("unlink")},
        {"fcntl", {"fcntl"}, names_of_call("fcntl")},
        {"ftruncate", {"ftruncate"}, names_of_call("ftruncate")},
        {"fchown", {"fchown"}, names_of_call("fchown")},
        {"dup2", {"dup2"}, names_of_call("dup2")},
        {"sigaction", {"sigaction", "rt_sigaction"}, {"rt_sigaction", "sigaction"}},
        {"sigprocmask", {"sigprocmask"}, {"rt_sigprocmask", "sigprocmask"}},
        {"exit", {"_exit"}, {"exit_group"}},
    };
    return rows;
}

// A name in no row stands for itself, so "read" needs no row as long as strace and the table call
// it the same.
std::string row_of(const std::string& name, bool traced)
{
    for (const CallRow& row : call_rows()) {
        const std::vector<std::string>& names = traced ? row.traced : row.entries;
        for (const std::string& n : names)
            if (n == name)
                return row.row;
    }
    return name;
}

// The calls of one run by the names that strace shows, from the first call
// of the program's own on, each counted as its row.
std::map<std::string, int> strace_calls_by_row(const std::vector<std::string>& strace_lines,
                                               const std::string& first_call)
{
    std::map<std::string, int> counts;
    // strace also logs what happens before main, such as the loader's work. Counting starts at the
    // first line whose row is that of the program's first counted call, and from there on includes
    // that line and what follows.
    const std::string first = row_of(first_call, false);
    bool started = false;
    for (const std::string& line : strace_lines) {
        const std::string call = call_in(line);
        if (call.empty())
            continue;
        const std::string row = row_of(call, true);
        started = started || row == first;
        if (started)
            ++counts[row];
    }
    return counts;
}

std::map<std::string, int> table_calls_by_row(const std::vector<std::string>& calls)
{
    std::map<std::string, int> counts;
    for (const std::string& call : calls)
        ++counts[row_of(call, false)];
    return counts;
}

}  // namespace

void expect_table_counts_every_call(const InProcess& setup)
{
    const std::string log_dir = make_temp_dir();
    const std::string log = log_dir + "/strace.log";
    // run_in_process calls prepare again, so the traced and the counted run start from the same
    // inputs.
    if (setup.prepare)
        setup.prepare();
    // -o sends the trace to a file and -qq silences strace's own messages, so the outputs stay the
    // program's. argv[0] must name an executable here, while run_in_process calls setup.main
    // instead.
    std::vector<std::string> traced_argv = {"/usr/bin/strace", "-qq", "-o", log};
    traced_argv.insert(traced_argv.end(), setup.argv.begin(), setup.argv.end());
    const RunResult traced = run_program(traced_argv, setup.options);
    EXPECT_EQ(traced.exit_code, 0) << traced.err;
    const InProcessRun counted = run_in_process(setup);
    EXPECT_EQ(counted.run.exit_code, 0) << counted.run.err;
    // The first counted call marks where counting in the log begins, so an empty list has to be
    // caught before calls[0] is used.
    if (!counted.calls.empty())
        EXPECT_EQ(strace_calls_by_row(lines_of(log), counted.calls[0]), table_calls_by_row(counted.calls));
    else
        ADD_FAILURE() << "no call counted";
    remove_tree(log_dir);
}

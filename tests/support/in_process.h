// A program's routines run in a child of the test, every system call of
// the host layer through counting routines put into the host's table
// (runtime/host_calls.h): the k-th call of one entry made to fail with an
// errno, or a signal sent or the test's own action run just before it, and
// the names of the calls told back to the test.  No strace, so it
// runs under the sanitizers and under an emulator alike.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host_calls.h"
#include "run.h"

// The renamed main of a program's routines (<name>_routines).
using ProgramMain = int (*)(int argc, char** argv);

struct InProcess {
    ProgramMain main = nullptr;
    std::vector<std::string> argv;   // argv[0] and the arguments
    // input (a pipe), stdin_null, cwd, close_fds, env and deadline_seconds
    // as for run_program; standard output and error are pipes.
    RunOptions options;
    std::function<void()> prepare;   // lays out the files afresh before each run
};

// What is done at the n-th call (from 1) of the entry call, just before it
// would be made; with none of error, signal and act the call is only counted.
struct CallFault {
    HostCallId call = host_call_count;  // none
    int n = 0;
    // The call fails with error, without being made (close is made: Linux
    // releases the descriptor whatever it reports).
    int error = 0;
    // Or the signal is sent to the process, which then makes the call if it
    // still runs.  Sent before the call, not instead of it, as a signal from
    // outside arrives between two instructions: the program's handlers run
    // as they would (an interrupt's cleans up and ends the run there), a
    // signal that the program blocks at that point stays pending while the
    // call is made, and SIGKILL ends the process before the call, leaving
    // what a kill leaves.  SIGSEGV comes with the code of a processor
    // fault (SEGV_MAPERR at address 0), which the program cannot tell from
    // a fault of its own; any other signal as kill(2) sends it, and SIGSEGV
    // too under an emulator, which takes a sent signal with a fault's code
    // for a fault in its own code (qemu-user aborts).  Not a real fault of
    // the processor: where the program holds its signals (around the
    // replacement's steps) a real one would end the process at once.
    int signal = 0;
    // Or this is run in the child (the run held at that call), then the call
    // is made: for a test to act while the run stands there.  It calls the
    // C library directly, never the host's table.
    std::function<void()> act = nullptr;
};

struct InProcessRun {
    RunResult run;
    std::vector<std::string> calls;  // the entries called, in order, by name
    // Of each call the first argument when it is a number (for the calls on
    // files the descriptor, or the directory's for openat ...), else -1.
    std::vector<long> first_arguments;
};

// One run (prepare first, when there is one).  A run that has not ended by
// the deadline is killed and fails the test.
InProcessRun run_in_process(const InProcess& setup, const CallFault& fault = {});

// The entry and the ordinal within it of the call at index of a run's calls
// (as a CallFault that only names the call).
CallFault call_at(const InProcessRun& run, size_t index);
// Every call of a run, in order, each as call_at gives it.
std::vector<CallFault> every_call_of(const InProcessRun& run);

// How often each entry was called, by name.
std::map<std::string, int> count_calls(const std::vector<std::string>& calls);

// The entries that may fail with error, each a call through which the
// program reaches files: with ENOSPC and EIO every one; with EINTR those
// that wait (open, read, write, close, flock, getrandom: the host layer
// retries them, or for close takes the descriptor as released); with EXDEV
// the rename and the exchange.
std::vector<HostCallId> calls_failing_with(int error);

// The errno values of the every-call tests: ENOSPC, EIO, EINTR, EXDEV.
const std::vector<int>& every_call_errors();

struct EveryCallInProcess {
    InProcessRun clean;                   // the run without a fault
    int runs = 0;                         // runs with a fault
    int ended = 0;                        // of them, those that did not exit with 0
    std::vector<std::string> unnoticed;   // the failures after which the run exited with 0
};

// Runs the program once without a failure to learn its calls; then, for
// each error, each entry that may fail with it and each time the clean run
// made that call, prepares afresh and runs it again with exactly that call
// failing, and hands every run to check with a text that says which ("flock
// #1 failing with EINTR").  A call that the host layer retries (EINTR) must
// leave the run as the clean one was: the same exit code, output and
// messages, before check.  The failures without effect are listed on
// standard output.
EveryCallInProcess fail_every_call(const std::string& name, const InProcess& setup, const std::vector<int>& errors,
                                   const std::function<void(const RunResult&, int error, const std::string& at)>& check);
// The same, check also handed the failed call's first argument as the
// clean run made it (InProcessRun::first_arguments; -1 for the clean run):
// for the calls on files the descriptor, which tells the file concerned.
EveryCallInProcess fail_every_call(
    const std::string& name, const InProcess& setup, const std::vector<int>& errors,
    const std::function<void(const RunResult&, int error, long first_argument, const std::string& at)>& check);

// Runs the program once without a fault to learn its calls; then, for each
// call that run made, prepares afresh and runs it again with the signal
// sent just before that call (CallFault::signal), and hands every run to
// check with a text that says which ("flock #1 with signal 9").
EveryCallInProcess signal_every_call(const std::string& name, const InProcess& setup, int signal,
                                     const std::function<void(const RunResult&, const std::string& at)>& check);

// A clean run of setup reads its input once to the end, whatever its size:
// one read per 128 bytes and the one that finds the end, none more.  Before
// each run, write_input gets lines (lines_of_size: 0, 1, 127, 128, 129, 256
// and 1000 bytes, each line with its end, as a header's and a script's) to
// put where setup reads them.
void expect_reads_of_every_size(InProcess setup, const std::function<void(const std::string& lines)>& write_input);

// One line "program: subject: <the error's text>" for one of the subjects,
// and the error's number as exit code.
void expect_failure_reported(const RunResult& r, const std::string& program,
                             const std::vector<std::string>& subjects, int error, const std::string& at);

// The table sees every system call that the program makes once it runs:
// setup's executable (argv[0]) run under strace and its routines run
// in-process, each after prepare, both succeed, and strace's calls from the
// first one the table counted on equal the table's, by name and count (each
// name taken as its row: "open" for openat, "stat" for fstat, newfstatat,
// statx ..., "sigaction" for rt_sigaction).  For the one strace-based test
// per program; the caller skips it where nothing can be traced.
void expect_table_counts_every_call(const InProcess& setup);

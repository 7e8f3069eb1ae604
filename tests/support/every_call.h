// A program run under strace with each of its system calls, in turn, made
// to fail or killed: the harness of the every-call tests that kill or
// signal the program at a call.  Failures of the program's own file calls
// are injected in-process, through the host's table (in_process.h).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "run.h"

// What is done to the program at the chosen call: SIGKILL, a failure with
// the error, SIGINT, SIGTERM, or SIGSEGV sent as the kernel sends it (the
// program cannot tell it from a fault of its own).
enum class Fault { kill, fail, interrupt, terminate, segv };

// The calls through which a program reaches files.  A failure of one of
// them is the program's to report; a failure of any other call ends the
// process before the program runs or is not its to report.
extern const std::set<std::string> file_calls;

struct EveryCall {
    std::vector<std::string> argv;   // the program and its arguments
    RunOptions options;
    std::string log;                 // a scratch file for strace's log
    std::function<void()> prepare;   // lays out the files afresh before each run
    Fault fault = Fault::fail;
    std::string error = "ENOSPC";    // the failure of a failed call
};

struct FaultedRun {
    RunResult run;
    std::string at;  // "openat #3: " and the faulted call as strace shows it
};

struct EveryCallResult {
    RunResult clean;                   // the run without a fault
    std::map<std::string, int> calls;  // of that run: name, times made
    int runs = 0;                      // runs with a fault
    int ended = 0;                     // of them, the runs that did not exit with 0
    std::vector<std::string> unnoticed;  // the faults after which the run exited with 0
};

// The system calls of one run, by name, with the number of times each is
// made, as strace sees them.
std::map<std::string, int> calls_of(const EveryCall& setup, RunResult* clean = nullptr);

// Runs the program once without a fault to learn its calls; then, for each
// call (Fault::fail: each file call; Fault::kill: every call but execve and
// exit_group) and each time the run made it, prepares afresh and runs it
// again with exactly that call failing with the error, killed by SIGKILL,
// interrupted by SIGINT or SIGTERM or hit by SIGSEGV,
// and hands every run to check.  A run that waits for ever ends with 124
// after 20 seconds.
EveryCallResult at_every_call(const EveryCall& setup, const std::function<void(const FaultedRun&)>& check);

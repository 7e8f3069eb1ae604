/*
 * Counts a program's system calls in one run under strace, then runs it again for each counted
 * call with strace injecting a fault at one chosen occurrence. The log named in the setup links
 * the steps: each traced run writes it, and it is read back before the next run starts. The first
 * run's counts bound the loops, so a fault lands where its label says only if the program makes
 * the same calls every time.
 */
#include "every_call.h"

#include <errno.h>

#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

// By every name each has on one processor or another (names_of_call).
const std::set<std::string> file_calls = [] {
    std::set<std::string> names;
    for (const char* call : {"open", "read", "write", "close", "fstat", "stat", "fchmod", "ftruncate", "fsync",
                             "fdatasync", "rename", "unlink", "readlink", "lseek", "fcntl", "dup2", "flock", "fchown",
                             "flistxattr", "fgetxattr", "fsetxattr", "fremovexattr", "getrandom"})
        for (const std::string& name : names_of_call(call))
            names.insert(name);
    return names;
}();

namespace {

// The extra options must stand before the program's command, because strace takes everything from
// the first word that is no option as the program to run.
RunResult run_traced(const EveryCall& setup, const std::vector<std::string>& strace_options)
{
    std::vector<std::string> argv = {"/usr/bin/timeout", "20", "/usr/bin/strace", "-qq", "-o", setup.log};
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
    const std::vector<std::string> program = command_of(setup.argv);
    argv.insert(argv.end(), program.begin(), program.end());
    return run_program(argv, setup.options);
}

}  // namespace

std::map<std::string, int> calls_of(const EveryCall& setup, RunResult* clean)
{
    if (setup.prepare)
        setup.prepare();
    const RunResult run = run_traced(setup, {});
    if (clean)
        *clean = run;
    std::map<std::string, int> calls;
    for (const std::string& line : lines_of(setup.log)) {
        const std::string call = call_in(line);
        if (!call.empty())
            ++calls[call];
    }
    return calls;
}

EveryCallResult at_every_call(const EveryCall& setup, const std::function<void(const FaultedRun&)>& check)
{
    EveryCallResult result;
    result.calls = calls_of(setup, &result.clean);
    const std::string action = setup.fault == Fault::kill        ? ":signal=SIGKILL"
                               : setup.fault == Fault::interrupt ? ":signal=SIGINT"
                               : setup.fault == Fault::terminate ? ":signal=SIGTERM"
                               : setup.fault == Fault::segv      ? ":signal=SIGSEGV"
                                                                 : ":error=" + setup.error;
    for (const auto& [call, count] : result.calls) {
        // execve comes before the program's first instruction and exit_group is already its end.
        if (call == "execve" || call == "exit_group")
            continue;
        if (setup.fault == Fault::fail && !file_calls.count(call))
            continue;
        for (int n = 1; n <= count; ++n) {
            if (setup.prepare)
                setup.prepare();
            FaultedRun faulted;
            // For the third openat failing with ENOSPC the options read "trace=openat" and
            // "inject=openat:error=ENOSPC:when=3". Tracing that one call alone keeps the log
            // short.
            faulted.run = run_traced(setup, {"-e", "trace=" + call, "-e",
                                             "inject=" + call + action + ":when=" + std::to_string(n)});
            std::string injected;
            // The last matching line wins. SIGKILL is searched for too, as a killed run's log
            // names the signal; without a match the label ends after the colon.
            for (const std::string& line : lines_of(setup.log)) {
                if (line.find("(INJECTED)") != std::string::npos || line.find("SIGKILL") != std::string::npos)
                    injected = line;
            }
            faulted.at = call + " #" + std::to_string(n) + ": " + injected;
            check(faulted);
            ++result.runs;
            if (faulted.run.exit_code == 0)
                result.unnoticed.push_back(faulted.at);
            else
                ++result.ended;
        }
    }
    return result;
}

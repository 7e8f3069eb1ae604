// strace and its logs: why the system calls of the project's executables
// cannot be traced or counted here, the names one call has on each
// processor, and the parts of a line of strace's log.
#pragma once

#include <string>
#include <vector>

#include "skip.h"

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

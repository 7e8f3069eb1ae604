// strace's logs of the project's executables: whether they can be traced
// or counted here, the names of a call on every processor, and the parts of
// a log's line.
#include "trace.h"
#include "emulator.h"
#include "users.h"

#include <ctype.h>
#include <unistd.h>

#include <algorithm>
#include <map>

// Decides whether strace can be used on the programs here, and takes its logs apart. The two
// questions answer with a reason, empty for yes, which the SKIP_ macros turn into a skipped test;
// uncountable asks untraceable first and adds a case of its own. The log helpers look at the text
// of one line alone. is_name_of and trace_list both draw on the table in names_of_call, so a name
// added there reaches the matching and the filter together.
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

std::string uncountable(const char* sanitizer_reason)
{
    const std::string reason = untraceable(sanitizer_reason);
    if (!reason.empty() || !under_fakeroot())
        return reason;
    return "under fakeroot: libfakeroot, preloaded into the programs, makes system calls of its own and answers "
           "some itself, which no table of the program counts";
}

// Only the first name of a row finds it: "open" yields three names, "openat" just itself.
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
    static std::map<std::string, std::vector<std::string>> alone;
    // A call outside the table gets a list of one, kept in a static map because a reference is
    // returned: later insertions do not move a std::map's elements.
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

std::string call_in(const std::string& line)
{
    const size_t open = line.find('(');
    // The letter test turns away signal lines ("---"), exit lines ("+++") and also lines that
    // begin with a process number.
    if (open == std::string::npos || open == 0 || !isalpha(static_cast<unsigned char>(line[0])))
        return "";
    return line.substr(0, open);
}

std::string first_argument_in(const std::string& line)
{
    const size_t open = line.find('(');
    if (open == std::string::npos)
        return "";
    // The first comma or closing parenthesis ends the argument, even one inside a quoted string.
    const size_t end = line.find_first_of(",)", open + 1);
    return line.substr(open + 1, end == std::string::npos ? std::string::npos : end - open - 1);
}

std::string trace_list(const std::vector<std::string>& calls)
{
    std::string list;
    // {"rename"} becomes "?rename,?renameat,?renameat2".
    for (const std::string& call : calls)
        for (const std::string& name : names_of_call(call))
            list += (list.empty() ? "?" : ",?") + name;
    return list;
}

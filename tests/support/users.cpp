/*
 * Finds out what this process may do as root and prepares programs to run as another user.
 * cannot_run_as_other_user goes through the conditions in order: root's power, setpriv, a copy of
 * the executable, then a trial run of that copy through as_other_user. The copies are kept in one
 * static record, filled on demand, so an executable once copied is found there by later calls.
 */
#include "users.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace {

const char setpriv[] = "/usr/bin/setpriv";

// The directory of the copies, made on the first copy; removed when the
// test program that made it ends (not by a child of it that exits).
struct CopiesDirectory {
    std::string path;
    pid_t owner = 0;
    std::map<std::string, std::string> copies;  // executable -> its copy
    ~CopiesDirectory()
    {
        if (!path.empty() && getpid() == owner)
            remove_tree(path);
    }
    bool make()
    {
        if (!path.empty())
            return true;
        char name[] = "/tmp/defmill-test-others-XXXXXX";
        // mkdtemp makes the directory with mode 0700, which would shut the other user out, hence
        // the chmod. path is set only after both succeed, so a later call tries again after a
        // failure.
        if (!mkdtemp(name) || chmod(name, 0755) != 0) {
            ADD_FAILURE() << "no directory for copies under /tmp: " << strerror(errno);
            return false;
        }
        path = name;
        owner = getpid();
        return true;
    }
};

CopiesDirectory& copies_directory()
{
    // Built at the first call and destroyed at a normal exit; after _exit or a fatal signal the
    // directory stays.
    static CopiesDirectory directory;
    return directory;
}

}  // namespace

bool under_fakeroot()
{
    if (getenv("FAKEROOTKEY"))
        return true;
    const char* preload = getenv("LD_PRELOAD");
    return preload && strstr(preload, "libfakeroot");
}

gid_t another_group(gid_t current)
{
    // Root may give a file to any group number, so a fixed one will do.
    if (geteuid() == 0)
        return current == 65534 ? 65533 : 65534;
    gid_t groups[256];
    // With more than 256 groups getgroups returns -1; the loop is then passed over and the answer
    // is "none".
    const int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] != current)
            return groups[i];
    // chown takes this value as "leave the group alone", so callers must check for it first.
    return static_cast<gid_t>(-1);
}

std::string other_user_name()
{
    const passwd* entry = getpwuid(other_user);
    return entry ? entry->pw_name : "nobody";
}

std::string needs_root(const std::string& purpose)
{
    const std::string reason = "needs root" + (purpose.empty() ? "" : " " + purpose);
    // Must come before the geteuid test, which fakeroot would pass with its pretended 0.
    if (under_fakeroot())
        return reason + " (fakeroot only pretends: no root's power behind geteuid() == 0)";
    if (geteuid() != 0)
        return reason;
    return "";
}

std::string copy_for_other_user(const std::string& executable)
{
    CopiesDirectory& directory = copies_directory();
    const auto known = directory.copies.find(executable);
    if (known != directory.copies.end())
        return known->second;
    if (!directory.make())
        return "";
    // Under the executable's own name (the programs name themselves by it),
    // one directory for each copy.
    const std::string place = directory.path + "/" + std::to_string(directory.copies.size());
    // The first copy of /build/tool becomes 0/tool in the directory. Without a slash rfind gives
    // npos, and npos + 1 is 0, so the whole name is kept.
    const std::string copy = place + "/" + executable.substr(executable.rfind('/') + 1);
    const std::string content = read_file(executable);
    // The umask can take bits from mkdir's mode but not from chmod's, so the second call makes
    // sure of 0755.
    if (mkdir(place.c_str(), 0755) != 0 || chmod(place.c_str(), 0755) != 0 || content.empty()) {
        ADD_FAILURE() << "cannot copy " << executable << " to " << place;
        return "";
    }
    write_file(copy, content);
    // Reading the copy back catches a write that was cut short, before the copy is recorded for
    // reuse.
    if (chmod(copy.c_str(), 0755) != 0 || read_file(copy) != content) {
        ADD_FAILURE() << "cannot copy " << executable << " to " << copy;
        return "";
    }
    directory.copies[executable] = copy;
    return copy;
}

std::vector<std::string> as_other_user(const std::vector<std::string>& argv, const std::string& groups)
{
    const std::string id = std::to_string(other_user);
    // setpriv refuses --regid without an option for the supplementary groups, so one is given in
    // either case.
    std::vector<std::string> command = {setpriv, "--reuid=" + id, "--regid=" + id,
                                        groups.empty() ? "--clear-groups" : "--groups=" + groups};
    for (const std::string& word : command_of(argv))
        command.push_back(word);
    return command;
}

std::string cannot_run_as_other_user(const std::string& executable)
{
    const std::string root = needs_root("to act as another user");
    if (!root.empty())
        return root;
    if (access(setpriv, X_OK) != 0)
        return std::string("setpriv (util-linux) is not installed, to act as another user");
    const std::string copy = copy_for_other_user(executable);
    if (copy.empty())
        return "no copy of " + executable + " for user " + std::to_string(other_user);
    RunOptions options;
    // The current directory may be closed to the other user; "/" is normally open to everyone.
    options.cwd = "/";
    options.stdin_null = true;
    const RunResult r = run_program(as_other_user({copy, "--version"}), options);
    if (r.exit_code != 0)
        return "user " + std::to_string(other_user) + " cannot run " + copy + " here (exit code " +
               std::to_string(r.exit_code) + "): " + r.err;
    return "";
}

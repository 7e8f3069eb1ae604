// Root's power and other users, for the tests that act as another user or
// need what only root may do.
//
// A test that runs one of the project's executables as nobody (65534) runs
// a copy of it that nobody can reach: the build tree may lie below a
// directory that only root may enter (mode 700: root's home on Debian and
// in containers).  setpriv happens to start a program there all the same
// (it drops root's capabilities only at the exec, after the path has been
// looked up), strace -u does not, and no run of the program as nobody may
// depend on either: the copies lie in a directory of their own under /tmp
// (mode 0755), made once per test program and removed at its end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "run.h"

// The user the tests act as (nobody, and its group nogroup).
constexpr uid_t other_user = 65534;
// Its name ("nobody" on Debian), for the commands that take a name
// (strace -u).
std::string other_user_name();

// A group other than current that this process may give its files: as
// root 65534 (nogroup), or 65533 where current is 65534; otherwise one of
// its supplementary groups.  -1 where there is none.
gid_t another_group(gid_t current);

// Whether libfakeroot is preloaded here (fakeroot: FAKEROOTKEY in the
// environment, or libfakeroot in LD_PRELOAD): geteuid() says 0, and the
// library answers chown, setuid and the like without root's power behind
// them.
bool under_fakeroot();

// Why this test program lacks root's power, or "" when it has it: not
// root, or fakeroot only pretends.  "needs root" and purpose ("to hide
// /proc").
std::string needs_root(const std::string& purpose = "");
#define SKIP_UNLESS_ROOT(...) SKIP_FOR(needs_root(__VA_ARGS__))

// The path of a copy of executable (one of the project's) that other_user
// can run: in the directory of copies, made with it on the first call.
// Empty (with a failure) when it cannot be made.
std::string copy_for_other_user(const std::string& executable);

// Why the test cannot run executable as other_user here, or "" when it can:
// it needs root (needs_root), setpriv (util-linux) to change the user, and
// other_user must be able to run the copy (asked with --version).
std::string cannot_run_as_other_user(const std::string& executable);
#define SKIP_UNLESS_OTHER_USER_RUNS(executable) SKIP_FOR(cannot_run_as_other_user(executable))

// The command that runs argv as other_user with setpriv (uid and gid
// 65534), with the supplementary groups given ("100,101"), or none: argv
// through command_of, so that a target executable runs through the
// emulator.  argv[0] as it is: for one of the project's executables, its
// copy (copy_for_other_user).
std::vector<std::string> as_other_user(const std::vector<std::string>& argv, const std::string& groups = "");

// The emulator of a cross build: the words that start the project's
// executables through it, and what it changes for them (descriptors that
// are closed at the start, the directory that "/" is).
//
// In a cross build the project's executables, the test programs among them,
// are the target's; where the build machine cannot run them itself they run
// through the emulator the build names (CMAKE_CROSSCOMPILING_EMULATOR:
// qemu-user and its options), the test programs by CTest.  Everything that a
// test starts itself goes through these, so that the emulator stands in
// front of the project's executables and of nothing else (not of /bin/sh,
// strace, timeout ...).
#pragma once

#include <string>
#include <vector>

#include "skip.h"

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

// err without the line that qemu-user writes when the program it runs
// ends by a signal that dumps core ("qemu: uncaught target signal 11
// (Segmentation fault) - core dumped"): the emulator's, not the program's.
std::string without_emulator_notice(const std::string& err);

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

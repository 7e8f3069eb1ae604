// VOKRCPP's runs in a scratch directory: the executable and its fixed
// texts, its routines run in this process (VokrcppOnScript among them),
// the fixture of single runs (VokrcppRun) and of runs among others
// (VokrcppReplace), and scripts that no other script shares.  For
// vokrcpp_tests, which know VOKRCPP_PATH.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dialog_script.h"
#include "in_process.h"
#include "run.h"
#include "scratch.h"
#include "users.h"

// The program's routines (vokrcpp_routines), for the runs in-process.
int vokrcpp_program_main(int argc, char** argv);

inline const std::string vokrcpp = VOKRCPP_PATH;
// The fixed work file of old, which the program now leaves alone.
inline const std::string work = "ASTF.$$$";
inline const std::string& header = header_line;
inline const std::string banner = "VOK RC Post-processor v1.0 by Ostrik\r\n";
// The refusal of a run on s.rc that another program changed.
inline const std::string changed_message =
    "VOKRCPP: s.rc: changed by another program during the run; left as it is\n";
// Another program's script: what an editor's save puts under the name, and
// a line that another appends.
inline const std::string editors_save =
    "DLGTEMPLATE 200\r\n  CONTROL \"saved by an editor\", 201, 8, 8, 40, 8, WC_STATIC\r\nEND\r\n";
inline const std::string appended_line = "  ENTRYFIELD \"appended\", 104, 52, 100, 120, 8, ES_MARGIN\n";

// What is done to a run at one of its calls: SIGKILL, a failure with EIO,
// SIGINT, SIGTERM, or SIGSEGV as the processor raises it.
enum class Fault { kill, fail, interrupt, terminate, segv };

inline std::string console(const std::string& marks) { return banner + "\r\n" + marks + "\r\n"; }

inline uint32_t mode_of(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFF;
}

// The program's routines in this process (run_in_process) on script, in
// directory cwd, standard input /dev/null.
inline InProcess vokrcpp_in_process(const std::string& cwd, const std::string& script)
{
    InProcess setup;
    setup.main = vokrcpp_program_main;
    setup.argv = {vokrcpp, script};
    setup.options.cwd = cwd;
    setup.options.stdin_null = true;
    return setup;
}

// The name of a work file of a run in directory (is_work_name), or "".
inline std::string work_name_in(const std::string& directory)
{
    for (const std::string& name : names_in(directory))
        if (is_work_name(name))
            return name;
    return "";
}

// Runs of the program's routines in this process on s.rc in the scratch
// directory, which before each run holds five_lines under that name and
// nothing else; each run's deadline 30 seconds (it bounds a hang).
class VokrcppOnScript : public ScratchDirTest {
protected:
    InProcess on_script() const
    {
        InProcess setup = vokrcpp_in_process(dir, "s.rc");
        setup.options.deadline_seconds = 30;
        setup.prepare = [this] {
            clear();
            write_file(path("s.rc"), five_lines);
        };
        return setup;
    }
};

// Single runs of the program: in the scratch directory or another one,
// with file systems of their own mounted for them.
class VokrcppRun : public ScratchDirTest {
protected:
    void TearDown() override
    {
        for (const std::string& m : mounts)
            EXPECT_EQ(std::system(("umount '" + m + "'").c_str()), 0);
        for (const std::string& d : extra_dirs)
            remove_tree(d);
        ScratchDirTest::TearDown();
    }
    RunResult run(const std::vector<std::string>& args, const std::string& cwd = "")
    {
        std::vector<std::string> argv{vokrcpp};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.cwd = cwd.empty() ? dir : cwd;
        options.stdin_null = true;
        return run_program(argv, options);
    }
    // A shell command line run in dir with "$0" the program and "$1" arg.
    RunResult run_shell(const std::string& command, const std::string& arg)
    {
        RunOptions options;
        options.cwd = dir;
        options.stdin_null = true;
        return run_program({"/bin/sh", "-c", shell_line(command), vokrcpp, arg}, options);
    }
    // A small tmpfs when running as root; empty when none can be mounted.
    std::string mount_tmpfs(const std::string& size)
    {
        const std::string at = make_temp_dir();
        extra_dirs.push_back(at);
        if (!needs_root().empty() ||
            std::system(("mount -t tmpfs -o size=" + size + " tmpfs '" + at + "' 2>/dev/null").c_str()) != 0)
            return "";
        mounts.push_back(at);
        return at;
    }
    // A new directory under /dev/shm, on another file system than /tmp;
    // empty when there is none.
    std::string other_file_system()
    {
        char name[] = "/dev/shm/vokrcpp-test-XXXXXX";
        if (!mkdtemp(name))
            return "";
        extra_dirs.push_back(name);
        return name;
    }
    // The run at every call (vokrcpp_every_call_test.cpp).
    void at_every_call(Fault fault, bool current_directory_elsewhere);
    std::vector<std::string> mounts;
    std::vector<std::string> extra_dirs;
};

// A script of the given number of lines that no other script shares: each
// line carries its script's number.
inline std::string script_numbered(int number, int lines)
{
    std::string text;
    for (int i = 0; i < lines; ++i) {
        const std::string id = std::to_string(number) + "." + std::to_string(i);
        switch (i % 4) {
        case 0: text += "  CONTROL \"" + id + "\", 1, 8, 24, 224, 108, WC_NOTEBOOK, BKS_SPIRALBIND | WS_VISIBLE\n"; break;
        case 1: text += "  CONTROL \"" + id + "\", 2, 8, 140, 40, 8, WC_STATIC, SLS_PRIMARYSCALE2 | DT_LEFT\n"; break;
        default: text += "  ENTRYFIELD \"" + id + "\", 3, 52, 140, 120, 8, ES_MARGIN\n"; break;
        }
    }
    return text;
}

// Whether the program (a tool a test needs) is installed.
inline bool have(const std::string& program) { return access(program.c_str(), X_OK) == 0; }

// Runs among other runs, users and signals, each compared with a run of
// the program on its own.
class VokrcppReplace : public ScratchDirTest {
protected:
    RunResult run_shell(const std::string& command, const std::string& cwd = "")
    {
        RunOptions options;
        options.cwd = cwd.empty() ? dir : cwd;
        options.stdin_null = true;
        return run_program({"/bin/sh", "-c", shell_line(command), vokrcpp}, options);
    }
    // One run of the program on its own, for the result to compare with.
    std::string repaired_alone(const std::string& script)
    {
        const std::string alone = make_temp_dir();
        write_file(alone + "/s.rc", script);
        RunOptions options;
        options.cwd = alone;
        options.stdin_null = true;
        const RunResult r = run_program({vokrcpp, "s.rc"}, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string result = read_file(alone + "/s.rc");
        remove_tree(alone);
        return result;
    }
};

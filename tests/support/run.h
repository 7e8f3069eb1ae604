// Runs a built executable as a user would and collects what it did.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    int exit_code = -1;   // -1 when ended by a signal
    int signal = 0;       // the signal that ended it, or 0
    std::string out;      // standard output
    std::string err;      // standard error
};

struct RunOptions {
    std::string input;              // written to standard input (a pipe)
    bool stdin_null = false;        // standard input from /dev/null instead
    std::string cwd;                // working directory, or the current one
    std::vector<int> close_fds;     // descriptors (0, 1, 2) closed at start
    std::string stdout_path;        // standard output to this file instead of a pipe
    std::vector<std::string> env;   // extra NAME=VALUE entries
    bool stdout_dev_full = false;   // standard output on /dev/full
    int stdin_fd = -1;              // standard input from this descriptor instead
};

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Files and directories for a test.
std::string make_temp_dir();
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// The file's lines without their line feeds.
std::vector<std::string> lines_of(const std::string& path);
bool file_exists(const std::string& path);
void remove_tree(const std::string& path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> names_in(const std::string& dir);

bool have_strace();

// --help and --version as the program's one argument, run with options: each
// answers on standard output with exit code 0 and nothing on standard
// error, and no file appears in options.cwd.  The help begins with "Usage:
// " and usage and holds the standard parts, ending with the man page of
// name; the version is "name (defmill-tools) version" and the licence line.
void expect_help_and_version(const std::string& program, const std::string& name, const std::string& usage,
                             const std::string& version, const RunOptions& options);

// text with each work-file name of VOKRCPP ("ASTF." and six letters or
// digits) shown as "ASTF.XXXXXX".
std::string mask_work_names(const std::string& text);
// Whether name is such a work-file name.
bool is_work_name(const std::string& name);

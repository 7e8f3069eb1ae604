#include "run.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

void drain(int fd, std::string& to)
{
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        to.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        abort();
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        if (options.stdin_fd >= 0) {
            dup2(options.stdin_fd, 0);
        } else if (options.stdin_null) {
            const int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 0);
            close(fd);
        } else {
            dup2(in_pipe[0], 0);
        }
        if (options.stdout_dev_full) {
            const int fd = open("/dev/full", O_WRONLY);
            dup2(fd, 1);
            close(fd);
        } else if (!options.stdout_path.empty()) {
            const int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(fd, 1);
            close(fd);
        } else {
            dup2(out_pipe[1], 1);
        }
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        for (int fd : options.close_fds)
            close(fd);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : options.env)
            putenv(const_cast<char*>(e.c_str()));
        execv(args[0], args.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Small inputs only: write all, then read both outputs.
    {
        const char* p = options.input.data();
        size_t left = options.input.size();
        signal(SIGPIPE, SIG_IGN);
        while (left > 0) {
            const ssize_t n = write(in_pipe[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        close(in_pipe[1]);
    }
    RunResult result;
    drain(out_pipe[0], result.out);
    drain(err_pipe[0], result.err);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

std::string make_temp_dir()
{
    char name[] = "/tmp/defmill-test-XXXXXX";
    if (!mkdtemp(name))
        abort();
    return name;
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> lines_of(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string& path)
{
    const std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0)
        std::perror("rm");
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool have_strace() { return access("/usr/bin/strace", X_OK) == 0; }

namespace {

bool name_letter(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool is_work_name(const std::string& name)
{
    return name.size() == 11 && name.rfind("ASTF.", 0) == 0 &&
           std::all_of(name.begin() + 5, name.end(), name_letter);
}

std::string mask_work_names(const std::string& text)
{
    std::string masked = text;
    for (size_t at = masked.find("ASTF."); at != std::string::npos; at = masked.find("ASTF.", at + 1)) {
        if (at + 11 <= masked.size() && is_work_name(masked.substr(at, 11)))
            masked.replace(at + 5, 6, "XXXXXX");
    }
    return masked;
}

void expect_help_and_version(const std::string& program, const std::string& name, const std::string& usage,
                             const std::string& version, const RunOptions& options)
{
    const RunResult help = run_program({program, "--help"}, options);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: " + usage + "\n", 0), 0u) << help.out;
    for (const std::string& part : {std::string("\n      --help     display this help and exit\n"),
                                    std::string("\n      --version  output version information and exit\n"),
                                    std::string("\nExit status:\n 0 "), "\nFull documentation: man " + name + "\n"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    const RunResult version_run = run_program({program, "--version"}, options);
    EXPECT_EQ(version_run.exit_code, 0);
    EXPECT_EQ(version_run.err, "");
    EXPECT_EQ(version_run.out, name + " (defmill-tools) " + version + "\n"
                               "Copyright (C) 2026 the defmill-tools authors. License: MIT.\n");
    EXPECT_TRUE(names_in(options.cwd).empty());
}

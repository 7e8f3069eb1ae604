// Files and directories for a test: made, written, read, listed, removed.
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

// Makes, fills, reads, lists and removes files for tests through plain library calls, with no
// state kept between them. Beyond the basic helpers, a second group changes a file the way another
// program might. save_over puts a new file in the old one's place, while the two writers that keep
// the times share one helper that writes in place and then sets the old times again. touch_back
// leaves the content alone and moves a time instead.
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
    // lstat does not follow a symbolic link, so a link whose target is gone still counts as
    // existing.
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

std::string attribute_of(const std::string& path, const char* name)
{
    // The buffer bounds the value: getxattr fails on one longer than 4096 bytes, which then gives
    // "" just as a missing attribute does.
    std::string value(4096, '\0');
    const ssize_t n = getxattr(path.c_str(), name, value.data(), value.size());
    value.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return value;
}

void save_over(const std::string& path, const std::string& content)
{
    const std::string made = path + ".new";
    write_file(made, content);
    // The rename gives path another inode, so a descriptor opened earlier goes on reading the old
    // content.
    std::rename(made.c_str(), path.c_str());
}

namespace {

// bytes written at offset at, or appended, and the times put back.
void write_with_times_back(const std::string& path, bool append, size_t at, const std::string& bytes)
{
    struct stat before{};
    if (stat(path.c_str(), &before) != 0)
        return;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0));
    if (fd < 0)
        return;
    if (append)
        (void)!write(fd, bytes.data(), bytes.size());
    else
        (void)!pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    close(fd);
    // Set after the write, which itself moves the modification time. The change time still moves,
    // as utimensat cannot set it.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

void write_keeping_times(const std::string& path, size_t at, const std::string& bytes)
{
    write_with_times_back(path, false, at, bytes);
}

void append_keeping_times(const std::string& path, const std::string& bytes)
{
    write_with_times_back(path, true, 0, bytes);
}

void touch_back(const std::string& path)
{
    struct stat before{};
    if (stat(path.c_str(), &before) != 0)
        return;
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    // The nanoseconds stay, so 100.5 becomes 99.5; the access time is set to what it was.
    times[1].tv_sec -= 1;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Files and directories for a test.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

std::string make_temp_dir();
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// The file's lines without their line feeds.
std::vector<std::string> lines_of(const std::string& path);
bool file_exists(const std::string& path);
void remove_tree(const std::string& path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> names_in(const std::string& dir);

// The value of the extended attribute name of path (symbolic links
// followed), "" where it has none.
std::string attribute_of(const std::string& path, const char* name);

// Another program's steps on a file, made with the C library; but for the
// save, each does nothing where there is no file at path.
//
// content under path + ".new", renamed over path: an editor's save.
void save_over(const std::string& path, const std::string& content);
// bytes written over the file at offset at, or appended to it, its access
// and modification times put back (as cp -p or a restore leaves them):
// the times do not tell the change, nor the size of a write over.
void write_keeping_times(const std::string& path, size_t at, const std::string& bytes);
void append_keeping_times(const std::string& path, const std::string& bytes);
// Only the modification time moved, a second back.
void touch_back(const std::string& path);

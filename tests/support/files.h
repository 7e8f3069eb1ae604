// Files and directories for a test.
#pragma once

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

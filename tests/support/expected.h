// What the project's programs show alike: the answers to --help and
// --version, and VOKRCPP's work-file names.
#pragma once

#include <string>

#include "process.h"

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

// What the parts of the replacement share, and no program uses: the work
// file's routines (work_file.cpp) and the carrying of the original's
// metadata over to it (carry_metadata.cpp), for the commit (commit.cpp).
#pragma once

#include "replace.h"

// A step's outcome: succeeded, a failure of the original or its name, or
// of the work file, or the original changed by another program.
inline constexpr ReplaceResult succeeded = {0, replace_original};
inline constexpr ReplaceResult changed = {replace_changed, replace_original};
inline ReplaceResult on_original(uint32_t code) { return {code, replace_original}; }
inline ReplaceResult on_work(uint32_t code) { return {code, replace_work}; }

// Whether the work file's name still leads to the work file: 0 when it
// does, host_error_no_such_file when it leads elsewhere or nowhere, or the
// failure of the question.  Someone who may remove the work file from the
// directory may also have put another file there under its name, which is
// not the process's to rename or remove.
uint32_t work_file_still_named(const FileReplacement& r);

// The work file has the original's name, or its name is no longer the
// run's: replace_abort leaves the name alone.
void work_named_as_original(FileReplacement& r);

// The original's owner, group, attributes and permission bits onto the
// work file (replace_commit in replace.h tells what is kept and what is
// left out).
ReplaceResult carry_metadata(FileReplacement& r);

// Replacing a file: finding it, locking it, asking whether its name still
// leads to it, and closing what the replacement holds.  Reading it and the
// work file's life are in work_file.cpp, what the work file gets of the
// original in carry_metadata.cpp, and the commit, which decides what the
// names lead to at the end, in commit.cpp after the table in
// commit_table.h.
#include "replace.h"

// ------------------------------------------------------ finding the file

uint32_t replace_open(FileReplacement& r, const char* path)
{
    r.directory_open = false;
    r.original_open = false;
    r.work_open = false;
    r.work_exists = false;
    r.work_complete = false;
    r.left = replace_left_nothing;
    r.attributes_not_listed = false;
    r.not_kept = 0;
    r.locked = false;
    r.work_name[0] = 0;
    r.work_shown[0] = 0;
    for (int attempt = 0;; ++attempt) {
        uint32_t code = resolve_path_shown(path, &r.directory, r.name, &r.info, r.directory_shown);
        if (code != 0)
            return code;
        r.directory_open = true;
        if (r.info.kind != host_kind_regular)
            return 0;
        code = host_open_read_at(r.directory, r.name, &r.original);
        if (code == 0) {
            // What was opened is the truth: a FIFO put in the file's place
            // meanwhile is reported as such, never read.
            code = host_info_of_handle(r.original, &r.info);
            if (code == 0 && r.info.kind == host_kind_regular) {
                r.original_open = true;
                return 0;
            }
            host_close(r.original);
            if (code == 0)
                return 0;
        }
        host_close(r.directory);
        r.directory_open = false;
        // A link put in the file's place after it was asked: resolve again.
        if (code != host_error_loop || attempt == path_link_limit)
            return code;
    }
}

uint32_t replace_lock(FileReplacement& r, bool wait)
{
    const uint32_t code = host_lock(r.original, wait);
    r.locked = code == 0;
    // No locks on this file system, or (NFS) locks emulated by record locks,
    // which want a handle open for writing: the handle itself is sound.
    if (code == host_error_no_locks || code == host_error_not_supported || code == host_error_bad_handle)
        return 0;
    return code;
}

// ------------------------------------------------- whether it is the file

uint32_t replace_name_still_leads_to_original(FileReplacement& r, bool* same)
{
    HostFileInfo now;
    const uint32_t code = host_info_at(r.directory, r.name, &now);
    *same = false;
    if (code == host_error_no_such_file)
        return 0;
    if (code != 0)
        return code;
    // The open original is a regular file: so is what has its identity.
    *same = host_same_file(now, r.info);
    if (!*same)
        return 0;
    // From the locked handle: what it is now is what will be read.
    HostFileInfo locked;
    const uint32_t asked = host_info_of_handle(r.original, &locked);
    if (asked == 0)
        r.info = locked;
    return asked;
}

// ------------------------------------------------------------ closing

void replace_close(FileReplacement& r)
{
    replace_abort(r);
    if (r.original_open) {
        r.original_open = false;
        host_close(r.original);
    }
    if (r.directory_open) {
        r.directory_open = false;
        host_close(r.directory);
    }
}

// Replacing a file over the host layer's directory-relative calls.
#include "replace.h"

#include <string.h>

#include "frame.h"
#include "str255.h"

namespace {

// ------------------------------------------------- the pending work file

// The replacement whose work file exists and has not been renamed or
// removed yet.  Changed only while the interrupts are held, so that the
// signal path never sees a name without its file or a file without its name.
FileReplacement* volatile pending = nullptr;

// Whether the work file's name still leads to the work file: 0 when it
// does, host_error_no_such_file when it leads elsewhere or nowhere, or the
// failure of the question.  Someone who may remove the work file from the
// directory may also have put another file there under its name, which is
// not the process's to rename or remove.
uint32_t check_work_file_named(const FileReplacement& r)
{
    HostFileInfo now;
    const uint32_t code = host_info_at(r.directory, r.work_name, &now);
    if (code != 0)
        return code;
    return host_same_file(now, r.work_info) ? 0 : host_error_no_such_file;
}

// The interrupt hook: runs inside a signal handler, the process ends right
// after it.
void remove_pending_work_file()
{
    FileReplacement* const r = pending;
    if (r && check_work_file_named(*r) == 0)
        host_delete_at(r->directory, r->work_name);
}

ExitProc next_exit_proc = nullptr;

// The frame's ending removes a work file that a halt or a run-time error
// left behind, then goes on with the exit procedure that was there before.
void abort_at_ending()
{
    FileReplacement* const r = pending;
    if (r)
        replace_abort(*r);
    exit_proc = next_exit_proc;
}

bool cleanup_installed = false;

void install_cleanup()
{
    if (cleanup_installed)
        return;
    cleanup_installed = true;
    host_catch_interrupts(remove_pending_work_file);
    next_exit_proc = exit_proc;
    exit_proc = abort_at_ending;
}

}  // namespace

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

uint32_t replace_lock(const FileReplacement& r, bool wait)
{
    const uint32_t code = host_lock(r.original, wait);
    // No locks on this file system, or (NFS) locks emulated by record locks,
    // which want a handle open for writing: the handle itself is sound.
    if (code == host_error_no_locks || code == host_error_not_supported || code == host_error_bad_handle)
        return 0;
    return code;
}

uint32_t replace_check_name(FileReplacement& r, bool* same)
{
    HostFileInfo now;
    const uint32_t code = host_info_at(r.directory, r.name, &now);
    *same = false;
    if (code == host_error_no_such_file)
        return 0;
    if (code != 0)
        return code;
    *same = now.kind == host_kind_regular && host_same_file(now, r.info);
    if (!*same)
        return 0;
    // From the locked handle: what it is now is what will be read.
    HostFileInfo locked;
    const uint32_t asked = host_info_of_handle(r.original, &locked);
    if (asked == 0)
        r.info = locked;
    return asked;
}

// ------------------------------------------------------------ the files

namespace {

// The slot routines of a TextFile over a handle that the replacement holds:
// the handle is set before the opening, and closing the TextFile leaves it
// open.
uint32_t keep_handle(TextFile&) { return 0; }

uint32_t open_held_handle(TextFile& file)
{
    file.transfer_proc = file.mode == mode_input ? read_buffer : write_buffer;
    file.flush_proc = nullptr;
    file.close_proc = keep_handle;
    return 0;
}

// A step's outcome, and a failure of the original or its name, or of the
// work file.
constexpr ReplaceResult succeeded = {0, replace_original};
ReplaceResult on_original(uint32_t code) { return {code, replace_original}; }
ReplaceResult on_work(uint32_t code) { return {code, replace_work}; }

constexpr char name_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int name_letter_count = sizeof name_letters - 1;
constexpr int random_letters = 6;
constexpr int creation_attempts = 100;

// work_shown: the work file's name behind the directory's shown path, or
// alone where both do not fit.
void show_work_name(FileReplacement& r)
{
    const size_t directory = strlen(r.directory_shown);
    const size_t name = strlen(r.work_name);
    const size_t at = directory + name < sizeof r.work_shown ? directory : 0;
    memcpy(r.work_shown, r.directory_shown, at);
    memcpy(r.work_shown + at, r.work_name, name + 1);
}

}  // namespace

void replace_read(const FileReplacement& r, TextFile& file)
{
    file.handle = r.original;
    file.open_proc = open_held_handle;
    reset_text(file);
}

ReplaceResult replace_begin(FileReplacement& r, const char* stem, TextFile& file)
{
    size_t stem_length = strlen(stem);
    if (stem_length > static_cast<size_t>(replace_stem_max))
        stem_length = replace_stem_max;
    memcpy(r.work_name, stem, stem_length);
    char* const letters = r.work_name + stem_length;
    memset(letters, 'X', random_letters);
    letters[random_letters] = 0;
    show_work_name(r);
    if (!r.original_open || r.work_exists || pending)
        return on_work(host_error_invalid);
    install_cleanup();

    uint32_t code = 0;
    for (int attempt = 0; attempt < creation_attempts; ++attempt) {
        uint8_t random[random_letters];
        code = host_random(random, sizeof random);
        if (code != 0)
            break;
        for (int i = 0; i < random_letters; ++i)
            letters[i] = name_letters[random[i] % name_letter_count];
        // Held, so that a signal finds either no file or the file and its
        // name.
        host_hold_interrupts();
        code = host_create_new_at(r.directory, r.work_name, &r.work);
        if (code == 0) {
            code = host_info_of_handle(r.work, &r.work_info);
            if (code == 0) {
                r.work_open = true;
                r.work_exists = true;
                pending = &r;
            } else {
                // Made a moment ago and not yet known by its identity.
                host_delete_at(r.directory, r.work_name);
                host_close(r.work);
            }
        }
        host_release_interrupts();
        if (code != host_error_exists)
            break;
    }
    if (code != 0) {
        memset(letters, 'X', random_letters);
        show_work_name(r);
        return on_work(code);
    }
    show_work_name(r);
    Str255 name;
    str_assign_cstr(name, r.work_name);
    assign_text(file, name);
    file.handle = r.work;
    file.open_proc = open_held_handle;
    rewrite_text(file);
    return succeeded;
}

// ------------------------------------------------------------ committing

namespace {

// Failures that mean "not allowed here" or "not on this file system": the
// attribute or the owner is left out, the replacement goes on.
bool left_out(uint32_t code)
{
    return code == host_error_not_supported || code == host_error_not_permitted ||
           code == host_error_access_denied;
}

// An owner or group that the process may not give, or that has no number
// in its user namespace.
bool owner_refused(uint32_t code) { return code == host_error_not_permitted || code == host_error_invalid; }

char attribute_names[host_attribute_max];
char attribute_value[host_attribute_max];

bool listed(const char* names, size_t length, const char* wanted)
{
    for (size_t at = 0; at < length; at += strlen(names + at) + 1) {
        if (strcmp(names + at, wanted) == 0)
            return true;
    }
    return false;
}

// One attribute of the original onto the work file.  One that the
// original no longer has (gone: true) or that is not for this process to
// read is left out, as is one that the work file's file system does not
// take.
ReplaceResult copy_attribute(const FileReplacement& r, const char* name, bool* gone)
{
    size_t size = 0;
    uint32_t code = host_get_attribute(r.original, name, attribute_value, sizeof attribute_value, &size);
    *gone = code == host_error_no_data;
    if (*gone || left_out(code))
        return succeeded;
    if (code != 0)
        return on_original(code);
    code = host_set_attribute(r.work, name, attribute_value, size);
    if (code != 0 && !left_out(code))
        return on_work(code);
    return succeeded;
}

// A new file takes the directory's default ACL; removed when the original
// has none.  No ACL to remove (no_data) is the common case.
ReplaceResult remove_inherited_acl(const FileReplacement& r)
{
    const uint32_t code = host_remove_attribute(r.work, host_access_acl);
    if (code != 0 && code != host_error_no_data && !left_out(code))
        return on_work(code);
    return succeeded;
}

// The original's access ACL onto the work file, asked for by its name.
ReplaceResult copy_access_acl(const FileReplacement& r)
{
    bool gone = false;
    const ReplaceResult copied = copy_attribute(r, host_access_acl, &gone);
    return copied.code == 0 && gone ? remove_inherited_acl(r) : copied;
}

// The original's extended attributes, its access ACL among them, onto the
// work file.  Names that add up to more than one listing can return (on
// tmpfs or XFS) are not copied, as cp -a leaves them, except the access
// ACL, which decides who may use the file.
ReplaceResult copy_attributes(FileReplacement& r)
{
    size_t length = 0;
    uint32_t code = host_list_attributes(r.original, attribute_names, sizeof attribute_names, &length);
    if (code == host_error_list_too_long || code == host_error_range) {
        r.attributes_not_listed = true;
        return copy_access_acl(r);
    }
    if (code == host_error_not_supported) {
        length = 0;
    } else if (code != 0) {
        return on_original(code);
    }
    if (!listed(attribute_names, length, host_access_acl)) {
        const ReplaceResult removed = remove_inherited_acl(r);
        if (removed.code != 0)
            return removed;
    }
    for (size_t at = 0; at < length; at += strlen(attribute_names + at) + 1) {
        bool gone = false;  // since the list: left out
        const ReplaceResult copied = copy_attribute(r, attribute_names + at, &gone);
        if (copied.code != 0)
            return copied;
    }
    return succeeded;
}

// Owner and group first (a change of owner clears the set-id bits and file
// capabilities), then the attributes, then the permission bits, which also
// set the ACL's mask.
ReplaceResult carry_metadata(FileReplacement& r)
{
    const HostFileInfo& work = r.work_info;
    bool owner_kept = work.owner == r.info.owner;
    bool group_kept = work.group == r.info.group;
    if (!owner_kept || !group_kept) {
        uint32_t code = host_set_owner(r.work, r.info.owner, r.info.group);
        if (code == 0) {
            owner_kept = group_kept = true;
        } else if (!owner_refused(code)) {
            return on_work(code);
        } else if (!group_kept) {
            code = host_set_owner(r.work, host_keep_id, r.info.group);
            if (code == 0)
                group_kept = true;
            else if (!owner_refused(code))
                return on_work(code);
        }
    }
    const ReplaceResult copied = copy_attributes(r);
    if (copied.code != 0)
        return copied;
    uint32_t permissions = r.info.permissions;
    if (!owner_kept || !group_kept)
        permissions &= ~(host_set_user_id | host_set_group_id);
    return on_work(host_set_permissions(r.work, permissions));
}

// Whether name leads to the original as it was read: the same file, of the
// same size and modification time, and unless it was moved since (by the
// exchange: a rename changes a file's change time) of the same change
// time; after a move, of the same permission bits, owner and group.  0 and
// the answer, or the failure of the question (ENOENT: nothing has that
// name).
uint32_t check_original_at(const FileReplacement& r, const char* name, bool moved, bool* same)
{
    *same = false;
    HostFileInfo now;
    const uint32_t code = host_info_at(r.directory, name, &now);
    if (code != 0)
        return code;
    *same = now.kind == host_kind_regular && host_same_file(now, r.info) && now.size == r.info.size &&
            host_same_time(now.modified, r.info.modified) &&
            (moved ? now.permissions == r.info.permissions && now.owner == r.info.owner &&
                         now.group == r.info.group
                   : host_same_time(now.changed, r.info.changed));
    return 0;
}

constexpr ReplaceResult changed = {replace_changed, replace_original};

// The work file has the original's name: it is no longer the run's to
// remove.
void work_named_as_original(FileReplacement& r)
{
    r.work_exists = false;
    pending = nullptr;
}

// The work file takes the original's name, unless another program changed
// the original since it was read.  Runs with the interrupts held.
ReplaceResult put_in_place(FileReplacement& r)
{
    uint32_t code = check_work_file_named(r);
    if (code != 0)
        return on_work(code);
    bool same = false;
    code = check_original_at(r, r.name, false, &same);
    if (code == host_error_no_such_file || (code == 0 && !same))
        return changed;
    if (code != 0)
        return on_original(code);

    code = host_exchange_at(r.directory, r.work_name, r.name);
    if (host_exchange_not_offered(code)) {
        // What changes from here to the rename is lost.
        code = host_rename_at(r.directory, r.work_name, r.name);
        if (code != 0)
            return code == host_error_no_such_file ? on_work(code) : on_original(code);
        work_named_as_original(r);
        return succeeded;
    }
    if (code == host_error_no_such_file) {
        // One of the names went since they were asked.
        HostFileInfo now;
        return host_info_at(r.directory, r.name, &now) == host_error_no_such_file ? changed : on_work(code);
    }
    if (code != 0)
        return on_original(code);

    // The file that had the original's name now has the work file's: the
    // unchanged original goes; anything else gets its name back.
    code = check_original_at(r, r.work_name, true, &same);
    if (code == 0 && same) {
        code = host_delete_at(r.directory, r.work_name);
        if (code == 0) {
            work_named_as_original(r);
            return succeeded;
        }
    }
    const ReplaceResult undone = code == 0 ? changed : on_original(code);
    const uint32_t back = host_exchange_at(r.directory, r.work_name, r.name);
    if (back == 0)
        return undone;  // the work file under its own name again
    // The result keeps the original's name, and the file that had it stays
    // under the work file's name, when anything does.
    work_named_as_original(r);
    if (back != host_error_no_such_file)
        r.left = undone.code == replace_changed ? replace_left_changed : replace_left_original;
    return on_original(undone.code == replace_changed ? back : undone.code);
}

}  // namespace

ReplaceResult replace_commit(FileReplacement& r, bool* flushed)
{
    *flushed = false;
    if (!r.work_exists)
        return on_work(host_error_invalid);
    r.work_complete = true;
    const ReplaceResult carried = carry_metadata(r);
    if (carried.code != 0)
        return carried;
    uint32_t code = host_sync(r.work);
    if (code == 0) {
        r.work_open = false;
        code = host_close(r.work);
    }
    if (code != 0)
        return on_work(code);

    host_hold_interrupts();
    const ReplaceResult placed = put_in_place(r);
    host_release_interrupts();
    if (placed.code != 0)
        return placed;
    // The new name is durable once the directory is on disk.
    *flushed = host_sync(r.directory) == 0;
    replace_close(r);
    return succeeded;
}

void replace_abort(FileReplacement& r)
{
    if (r.work_exists) {
        host_hold_interrupts();
        uint32_t code = check_work_file_named(r);
        if (code == 0)
            code = host_delete_at(r.directory, r.work_name);
        // A name that leads elsewhere or nowhere holds nothing of the run's.
        if (code != 0 && code != host_error_no_such_file)
            r.left = replace_left_work;
        r.work_exists = false;
        if (pending == &r)
            pending = nullptr;
        host_release_interrupts();
    }
    if (r.work_open) {
        r.work_open = false;
        host_close(r.work);
    }
}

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

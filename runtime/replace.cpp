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

// The frame's ending removes a work file that a halt or a run-time error
// left behind, before the exit steps added earlier run.
void abort_at_ending()
{
    FileReplacement* const r = pending;
    if (r)
        replace_abort(*r);
}

ExitStep abort_step{abort_at_ending};

void install_cleanup()
{
    if (abort_step.added)
        return;
    host_catch_interrupts(remove_pending_work_file);
    add_exit_step(abort_step);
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
// open.  Reading the original, every byte delivered goes into the digest
// of the replacement that reads it (one at a time per process).
uint32_t keep_handle(TextFile&) { return 0; }

FileReplacement* reading = nullptr;

uint32_t read_into_digest(TextFile& file)
{
    const uint32_t code = read_buffer(file);
    if (reading)
        digest_add(reading->read, file.buffer_ptr, file.buffer_end);
    return code;
}

uint32_t open_held_handle(TextFile& file)
{
    file.transfer_proc = file.mode == mode_input ? read_into_digest : write_buffer;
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

void replace_read(FileReplacement& r, TextFile& file)
{
    digest_start(r.read);
    reading = &r;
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
    // Locked until the replacement ends: a run that opens the work file by
    // the original's name once it has it waits until this one has settled
    // what the names lead to.  Where there are no locks, nothing waits.
    if (r.locked)
        (void)host_lock(r.work, false);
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

// Failures that mean that the file system has no such thing (a FUSE file
// system that does not implement the call, FAT's lack of owners and
// attributes): what was asked for is not kept, and the replacement goes
// on, saying so (not_kept).
bool not_on_this_file_system(uint32_t code)
{
    return code == host_error_not_implemented || code == host_error_not_supported;
}

// Failures that mean "not allowed here" or "not on this file system": the
// attribute or the owner is left out, the replacement goes on.
bool left_out(uint32_t code)
{
    return not_on_this_file_system(code) || code == host_error_not_permitted || code == host_error_access_denied;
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
// read is left out, as is one that the process may not set; one that the
// work file's file system does not take is left out and told.
ReplaceResult copy_attribute(FileReplacement& r, const char* name, bool* gone)
{
    size_t size = 0;
    uint32_t code = host_get_attribute(r.original, name, attribute_value, sizeof attribute_value, &size);
    *gone = code == host_error_no_data;
    if (*gone || left_out(code))
        return succeeded;
    if (code != 0)
        return on_original(code);
    code = host_set_attribute(r.work, name, attribute_value, size);
    if (not_on_this_file_system(code))
        r.not_kept |= strcmp(name, host_access_acl) == 0 ? replace_not_kept_acl : replace_not_kept_attributes;
    else if (code != 0 && !left_out(code))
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
ReplaceResult copy_access_acl(FileReplacement& r)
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
    if (not_on_this_file_system(code)) {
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
// set the ACL's mask.  An owner that the process may not give is left out
// as cp leaves it; one that the file system has no place for is told.
ReplaceResult carry_metadata(FileReplacement& r)
{
    const HostFileInfo& work = r.work_info;
    bool owner_kept = work.owner == r.info.owner;
    bool group_kept = work.group == r.info.group;
    if (!owner_kept || !group_kept) {
        uint32_t code = host_set_owner(r.work, r.info.owner, r.info.group);
        if (code == 0) {
            owner_kept = group_kept = true;
        } else if (not_on_this_file_system(code)) {
            r.not_kept |= replace_not_kept_owner;
        } else if (!owner_refused(code)) {
            return on_work(code);
        } else if (!group_kept) {
            code = host_set_owner(r.work, host_keep_id, r.info.group);
            if (code == 0)
                group_kept = true;
            else if (not_on_this_file_system(code))
                r.not_kept |= replace_not_kept_owner;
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
    const uint32_t code = host_set_permissions(r.work, permissions);
    // A mode the file system cannot hold is refused with EINVAL.
    if (not_on_this_file_system(code) || code == host_error_invalid) {
        r.not_kept |= replace_not_kept_permissions;
        return succeeded;
    }
    return on_work(code);
}

// Whether now is the original as it was read: the same file, of the same
// size and modification time, and unless it was moved since (by the
// exchange: a rename changes a file's change time) of the same change
// time; after a move, of the same permission bits, owner and group.
bool unchanged_since_read(const FileReplacement& r, const HostFileInfo& now, bool moved)
{
    return now.kind == host_kind_regular && host_same_file(now, r.info) && now.size == r.info.size &&
           host_same_time(now.modified, r.info.modified) &&
           (moved ? now.permissions == r.info.permissions && now.owner == r.info.owner &&
                        now.group == r.info.group
                  : host_same_time(now.changed, r.info.changed));
}

// Whether name leads to the original as it was read.  0 and the answer, or
// the failure of the question (ENOENT: nothing has that name).
uint32_t check_original_at(const FileReplacement& r, const char* name, bool moved, bool* same)
{
    *same = false;
    HostFileInfo now;
    const uint32_t code = host_info_at(r.directory, name, &now);
    if (code != 0)
        return code;
    *same = unchanged_since_read(r, now, moved);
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

// ------------------------------------------------ the content read again

// The original read again in large pieces: one sequential read of a file
// that is most likely still in the page cache.
uint8_t read_again[128 * 1024];

// Whether the original, read again from its start through the locked
// handle, holds just the bytes that replace_read delivered: as many, of the
// same digest.  0 and the answer, or the failure of a read.  A longer file
// is not read to its end.
uint32_t check_content(const FileReplacement& r, bool* same)
{
    *same = false;
    Digest now;
    digest_start(now);
    for (;;) {
        uint32_t got = 0;
        const uint32_t code = host_read_at(r.original, read_again, sizeof read_again, now.total, &got);
        if (code != 0)
            return code;
        if (got == 0)
            break;
        digest_add(now, read_again, got);
        if (now.total > r.read.total)
            return 0;
    }
    *same = now.total == r.read.total && digest_value(now) == digest_value(r.read);
    return 0;
}

// Whether the original is unchanged, its name still leads to it and the
// content read again is the one read, right before the plain rename that
// replaces it where no exchange is offered; the content first, so that the
// last look is the quick one.
uint32_t check_before_rename(const FileReplacement& r, bool* same)
{
    const uint32_t code = check_content(r, same);
    if (code != 0 || !*same)
        return code;
    return check_original_at(r, r.name, false, same);
}

// ------------------------------------------- after the exchange: the table
//
// Once the names have been exchanged, what each leads to decides, never
// which call failed.  Each row: what the original's name leads to, what
// the work file's name leads to, and what is done.
//
//   original's name   work file's name         done                           run ends
//   work file         original, unchanged      the original removed           0
//   work file         nothing                  nothing (removed meanwhile)    0
//   work file         work file (a 2nd name)   that name removed              0
//   work file         original, changed        exchanged back, work removed   changed
//   work file         another file             exchanged back, work removed   changed
//                     (an editor's save that the exchange displaced)
//   nothing, other    work file                the work file removed          changed
//   other             original, either state   exchanged back                 changed,
//                     (a file put under the work file's name before the     the other file
//                     exchange now has the original's)                      named
//   nothing           original, unchanged      nothing moves                  changed, the
//                                                                            original named
//   nothing, other    original changed, other  nothing moves                  changed, that
//                                                                            file named
//   nothing, other    nothing                  nothing moves                  changed
//
// "Original" is the file that was locked and read: its identity, size,
// modification time, permission bits, owner and group, and its content read
// again through the locked handle.  An exchange back that fails because a
// name went meanwhile is followed by a new look; any other failure of a
// step, and a look that cannot be made, leave the files as the step found
// them and are told, with what the work file's name holds where the
// exchange cannot be undone.

enum LeadsTo : uint8_t {
    leads_to_work,
    leads_to_original,  // unchanged
    leads_to_changed,   // the original, changed since it was read
    leads_to_nothing,
    leads_to_other,     // under the original's name: anything but the work file
};

enum Settle : uint8_t {
    settle_remove_original,
    settle_done,
    settle_remove_second_name,
    settle_exchange_back,
    settle_remove_work,
    settle_name_what_is_left,
};

struct SettleRow {
    LeadsTo original_name;
    LeadsTo work_name;
    Settle action;
};

constexpr SettleRow settle_table[] = {
    {leads_to_work, leads_to_original, settle_remove_original},
    {leads_to_work, leads_to_nothing, settle_done},
    {leads_to_work, leads_to_work, settle_remove_second_name},
    {leads_to_work, leads_to_changed, settle_exchange_back},
    {leads_to_work, leads_to_other, settle_exchange_back},
    {leads_to_nothing, leads_to_work, settle_remove_work},
    {leads_to_other, leads_to_work, settle_remove_work},
    {leads_to_other, leads_to_original, settle_exchange_back},
    {leads_to_other, leads_to_changed, settle_exchange_back},
    {leads_to_nothing, leads_to_original, settle_name_what_is_left},
    {leads_to_nothing, leads_to_changed, settle_name_what_is_left},
    {leads_to_nothing, leads_to_other, settle_name_what_is_left},
    {leads_to_other, leads_to_other, settle_name_what_is_left},
    {leads_to_nothing, leads_to_nothing, settle_name_what_is_left},
    {leads_to_other, leads_to_nothing, settle_name_what_is_left},
};

Settle settle_action(LeadsTo original_name, LeadsTo work_name)
{
    for (const SettleRow& row : settle_table) {
        if (row.original_name == original_name && row.work_name == work_name)
            return row.action;
    }
    return settle_name_what_is_left;  // every pair has its row
}

// What name leads to: the work file, nothing, or (for the original's name)
// anything else; for the work file's name also the original, unchanged
// (content_same: its content, read again, is the one read) or changed.
// 0, or the failure of a question.
uint32_t look_at(const FileReplacement& r, const char* name, bool original_name, bool content_same, LeadsTo* leads)
{
    HostFileInfo now;
    uint32_t code = host_info_at(r.directory, name, &now);
    if (code == host_error_no_such_file) {
        *leads = leads_to_nothing;
        return 0;
    }
    if (code != 0)
        return code;
    if (host_same_file(now, r.work_info)) {
        *leads = leads_to_work;
        return 0;
    }
    if (original_name || !host_same_file(now, r.info)) {
        *leads = leads_to_other;
        return 0;
    }
    *leads = content_same && unchanged_since_read(r, now, true) ? leads_to_original : leads_to_changed;
    return 0;
}

// What the work file's name holds, told when the run ends.
ReplaceLeft held_under_work_name(LeadsTo work_name)
{
    return work_name == leads_to_original ? replace_left_original
           : work_name == leads_to_nothing || work_name == leads_to_work ? replace_left_nothing
                                                                         : replace_left_changed;
}

// A step after the exchange failed (failure), or what the names lead to
// could not be told: the exchange is undone, and the work file goes with
// replace_abort; where it cannot be undone, the result keeps the original's
// name and the original stays under the work file's.
ReplaceResult undo_after(FileReplacement& r, ReplaceResult failure)
{
    const uint32_t back = host_exchange_at(r.directory, r.work_name, r.name);
    if (back == 0)
        return failure;
    work_named_as_original(r);
    if (back != host_error_no_such_file)
        r.left = replace_left_original;
    return failure;
}

constexpr int settle_looks = 4;

// The exchange has been made: the table decides.
ReplaceResult settle_exchange(FileReplacement& r)
{
    // The original's content, read again through its handle before the
    // names are looked at: the look and the removal that follows it stay
    // next to each other, with no read of the whole file between them.
    bool content_same = false;
    const uint32_t read = check_content(r, &content_same);
    if (read != 0)
        return undo_after(r, on_original(read));
    for (int look = 0; look < settle_looks; ++look) {
        LeadsTo original_name = leads_to_nothing;
        LeadsTo work_name = leads_to_nothing;
        uint32_t code = look_at(r, r.name, true, content_same, &original_name);
        if (code == 0)
            code = look_at(r, r.work_name, false, content_same, &work_name);
        if (code != 0)
            return undo_after(r, on_original(code));
        switch (settle_action(original_name, work_name)) {
        case settle_remove_original:
            code = host_delete_at(r.directory, r.work_name);
            if (code != 0 && code != host_error_no_such_file)
                return undo_after(r, on_original(code));
            work_named_as_original(r);
            return succeeded;
        case settle_done:
            work_named_as_original(r);
            return succeeded;
        case settle_remove_second_name:
            // The result keeps the original's name whether this goes or not.
            host_delete_at(r.directory, r.work_name);
            work_named_as_original(r);
            return succeeded;
        case settle_exchange_back:
            code = host_exchange_at(r.directory, r.work_name, r.name);
            if (code == host_error_no_such_file)
                continue;  // a name went meanwhile: look again
            if (code != 0) {
                work_named_as_original(r);
                r.left = held_under_work_name(work_name);
                return original_name == leads_to_work ? on_original(code) : changed;
            }
            if (original_name == leads_to_work)
                return changed;  // the work file under its own name again, for replace_abort
            // The original has its name back; the other file that had it
            // now has the work file's.
            work_named_as_original(r);
            r.left = replace_left_changed;
            return changed;
        case settle_remove_work:
            return changed;  // replace_abort removes it
        case settle_name_what_is_left:
            work_named_as_original(r);
            r.left = held_under_work_name(work_name);
            return changed;
        }
    }
    // The names kept changing under every look: whatever holds them now is
    // another program's doing.
    return changed;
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
        // What changes from the last look to the rename is lost.
        code = check_before_rename(r, &same);
        if (code == host_error_no_such_file || (code == 0 && !same))
            return changed;
        if (code != 0)
            return on_original(code);
        // Asked again after the content was read: a file put under the
        // work file's name meanwhile is not the run's to give the name.
        code = check_work_file_named(r);
        if (code != 0)
            return on_work(code);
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
    return settle_exchange(r);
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
    // Kept open, and so locked, until replace_close.
    const uint32_t code = host_sync(r.work);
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

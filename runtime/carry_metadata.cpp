// What the work file gets of the original before it takes the original's
// name: the owner and group, the extended attributes and access ACL, the
// permission bits; and what a file system has no place for, told in
// not_kept rather than failing the replacement.
#include "work_file.h"

#include <string.h>

namespace {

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

}  // namespace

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

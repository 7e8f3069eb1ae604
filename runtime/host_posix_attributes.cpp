// The host layer over POSIX: what a file carries besides its content.
//
// Divisions: locks; owners and permission bits; extended attributes, the
// access ACL among them; random bytes (for the names of new files).  Every
// system call goes through the table host_calls (host_calls.h); every one
// that may wait is retried through host_posix::retried.
#include "host.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "host_calls.h"
#include "host_posix.h"

using host_posix::fd_of;
using host_posix::last_error;
using host_posix::retried;

// ================================================================ locks

const uint32_t host_error_would_block = EWOULDBLOCK;
const uint32_t host_error_no_locks = ENOLCK;

uint32_t host_lock(uint32_t handle, bool wait)
{
    // flock rather than a record lock: it needs no write access to the file.
    const int operation = wait ? LOCK_EX : LOCK_EX | LOCK_NB;
    const int result = retried([&] { return HOST_CALL(flock)(fd_of(handle), operation); });
    return result == 0 ? 0 : last_error();
}

// ================================================ owners and permissions

// What a file system or the process may refuse here and with the
// attributes below.
const uint32_t host_error_not_supported = EOPNOTSUPP;
const uint32_t host_error_not_implemented = ENOSYS;
const uint32_t host_error_not_permitted = EPERM;
const uint32_t host_error_access_denied = EACCES;
const uint32_t host_error_invalid = EINVAL;

uint32_t host_set_owner(uint32_t handle, uint32_t owner, uint32_t group)
{
    return HOST_CALL(fchown)(fd_of(handle), static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0 ? 0 : last_error();
}

uint32_t host_set_permissions(uint32_t handle, uint32_t permissions)
{
    return HOST_CALL(fchmod)(fd_of(handle), permissions) == 0 ? 0 : last_error();
}

// ================================================ extended attributes

const char* const host_access_acl = "system.posix_acl_access";

const uint32_t host_error_no_data = ENODATA;
const uint32_t host_error_list_too_long = E2BIG;
const uint32_t host_error_range = ERANGE;

uint32_t host_list_attributes(uint32_t handle, char* names, size_t size, size_t* length)
{
    const ssize_t got = HOST_CALL(flistxattr)(fd_of(handle), names, size);
    if (got < 0)
        return last_error();
    *length = static_cast<size_t>(got);
    return 0;
}

uint32_t host_get_attribute(uint32_t handle, const char* name, void* value, size_t size, size_t* length)
{
    const ssize_t got = HOST_CALL(fgetxattr)(fd_of(handle), name, value, size);
    if (got < 0)
        return last_error();
    *length = static_cast<size_t>(got);
    return 0;
}

uint32_t host_set_attribute(uint32_t handle, const char* name, const void* value, size_t length)
{
    return HOST_CALL(fsetxattr)(fd_of(handle), name, value, length, 0) == 0 ? 0 : last_error();
}

uint32_t host_remove_attribute(uint32_t handle, const char* name)
{
    return HOST_CALL(fremovexattr)(fd_of(handle), name) == 0 ? 0 : last_error();
}

// ======================================================== random bytes

uint32_t host_random(void* buffer, size_t count)
{
    // Up to 256 bytes come in one piece.
    const ssize_t got = retried([&] { return HOST_CALL(getrandom)(buffer, count, 0); });
    if (got < 0)
        return last_error();
    return static_cast<size_t>(got) == count ? 0 : EIO;
}

// The host layer over POSIX: files and their names.
//
// Divisions: files (opening, reading, writing, closing, the error texts);
// what a handle or a name is (identity, kind, size and times); names
// relative to a directory (the path walk's steps, the rename and the
// exchange of two names).  Every system call goes through the table
// host_calls (host_calls.h); every one that may wait is retried through
// host_posix::retried.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_calls.h"
#include "host_posix.h"

using host_posix::fd_of;
using host_posix::last_error;
using host_posix::retried;

namespace {

// Every open of a name, relative to a directory (AT_FDCWD: the current
// one): retried while a signal interrupts it (a FIFO's open waits for the
// other end), the new handle or the errno value.
uint32_t robust_open(int directory, const char* name, int flags, mode_t mode, uint32_t* handle)
{
    const int fd = retried([&] { return HOST_CALL(openat)(directory, name, flags, mode); });
    if (fd < 0)
        return last_error();
    *handle = static_cast<uint32_t>(fd);
    return 0;
}

}  // namespace

// ================================================================ files

uint32_t host_open_read(const char* name, uint32_t* handle)
{
    return robust_open(AT_FDCWD, name, O_RDONLY | O_CLOEXEC, 0, handle);
}

uint32_t host_create(const char* name, uint32_t* handle)
{
    return robust_open(AT_FDCWD, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, handle);
}

uint32_t host_open_write(const char* name, uint32_t* handle)
{
    return robust_open(AT_FDCWD, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666, handle);
}

uint32_t host_empty(uint32_t handle)
{
    return HOST_CALL(ftruncate)(fd_of(handle), 0) == 0 ? 0 : last_error();
}

uint32_t host_read(uint32_t handle, void* buffer, uint32_t count, uint32_t* got)
{
    const ssize_t n = retried([&] { return HOST_CALL(read)(fd_of(handle), buffer, count); });
    if (n < 0) {
        *got = 0;
        return last_error();
    }
    // 0 is the end of the data, also for a pipe whose writer has gone.
    *got = static_cast<uint32_t>(n);
    return 0;
}

uint32_t host_read_at(uint32_t handle, void* buffer, uint32_t count, uint64_t offset, uint32_t* got)
{
    const ssize_t n =
        retried([&] { return HOST_CALL(pread)(fd_of(handle), buffer, count, static_cast<off_t>(offset)); });
    if (n < 0) {
        *got = 0;
        return last_error();
    }
    *got = static_cast<uint32_t>(n);
    return 0;
}

uint32_t host_write(uint32_t handle, const void* buffer, uint32_t count)
{
    const char* from = static_cast<const char*>(buffer);
    size_t left = count;
    // A zero count still makes the call, so that a bad handle is reported.
    do {
        const ssize_t n = retried([&] { return HOST_CALL(write)(fd_of(handle), from, left); });
        if (n < 0)
            return last_error();
        if (n == 0 && left > 0)
            return EIO;
        from += n;
        left -= static_cast<size_t>(n);
    } while (left > 0);
    return 0;
}

uint32_t host_close(uint32_t handle)
{
    // On Linux the descriptor is released even when close reports EINTR.
    if (HOST_CALL(close)(fd_of(handle)) != 0 && errno != EINTR)
        return last_error();
    return 0;
}

bool host_is_disk_file(uint32_t handle)
{
    struct stat status;
    if (HOST_CALL(fstat)(fd_of(handle), &status) != 0)
        return true;
    return S_ISREG(status.st_mode);
}

uint32_t host_delete(const char* name)
{
    return HOST_CALL(unlink)(name) == 0 ? 0 : last_error();
}

uint32_t host_rename(const char* old_name, const char* new_name)
{
    return HOST_CALL(renameat)(AT_FDCWD, old_name, AT_FDCWD, new_name) == 0 ? 0 : last_error();
}

const char* host_error_text(uint32_t code)
{
#if defined(__GLIBC__)
    // Not translated: strerror may load a locale's messages, which is not
    // safe inside a signal handler.
    const char* text = strerrordesc_np(static_cast<int>(code));
#else
    // musl's texts are built in and never translated.
    const char* text = strerror(static_cast<int>(code));
#endif
    return text ? text : "Unknown error";
}

// ============================================ identity and metadata

const uint32_t host_error_no_such_file = ENOENT;
const uint32_t host_error_is_directory = EISDIR;
const uint32_t host_error_exists = EEXIST;
const uint32_t host_error_bad_handle = EBADF;

namespace {

void fill_info(const struct stat& status, HostFileInfo* info)
{
    info->id.device = status.st_dev;
    info->id.inode = status.st_ino;
    info->kind = S_ISREG(status.st_mode)    ? host_kind_regular
                 : S_ISDIR(status.st_mode)  ? host_kind_directory
                 : S_ISLNK(status.st_mode)  ? host_kind_link
                 : S_ISFIFO(status.st_mode) ? host_kind_fifo
                 : S_ISBLK(status.st_mode)  ? host_kind_block_device
                                            : host_kind_other;
    info->permissions = status.st_mode & 07777;
    info->links = status.st_nlink;
    info->owner = status.st_uid;
    info->group = status.st_gid;
    info->device_number = status.st_rdev;
    info->size = static_cast<uint64_t>(status.st_size);
    info->modified = {static_cast<int64_t>(status.st_mtim.tv_sec), static_cast<uint32_t>(status.st_mtim.tv_nsec)};
    info->changed = {static_cast<int64_t>(status.st_ctim.tv_sec), static_cast<uint32_t>(status.st_ctim.tv_nsec)};
}

}  // namespace

uint32_t host_info_of_handle(uint32_t handle, HostFileInfo* info)
{
    struct stat status;
    if (HOST_CALL(fstat)(fd_of(handle), &status) != 0)
        return last_error();
    fill_info(status, info);
    return 0;
}

uint32_t host_info_of_name(const char* name, HostFileInfo* info)
{
    struct stat status;
    if (HOST_CALL(stat)(name, &status) != 0)
        return last_error();
    fill_info(status, info);
    return 0;
}

uint32_t host_sync(uint32_t handle)
{
    return HOST_CALL(fsync)(fd_of(handle)) == 0 ? 0 : last_error();
}

// ================================== names relative to a directory

const uint32_t host_working_directory = static_cast<uint32_t>(AT_FDCWD);

const uint32_t host_error_loop = ELOOP;
const uint32_t host_error_not_directory = ENOTDIR;
const uint32_t host_error_name_too_long = ENAMETOOLONG;

uint32_t host_open_directory_at(uint32_t directory, const char* name, bool readable, bool follow,
                                uint32_t* handle)
{
    const int access = readable ? O_RDONLY : O_PATH;
    const int links = follow ? 0 : O_NOFOLLOW;
    return robust_open(fd_of(directory), name, access | O_DIRECTORY | links | O_CLOEXEC, 0, handle);
}

uint32_t host_info_at(uint32_t directory, const char* name, HostFileInfo* info)
{
    struct stat status;
    if (HOST_CALL(fstatat)(fd_of(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return last_error();
    fill_info(status, info);
    return 0;
}

uint32_t host_read_link_at(uint32_t directory, const char* name, char* target, size_t size, size_t* length)
{
    const ssize_t got = HOST_CALL(readlinkat)(fd_of(directory), name, target, size);
    if (got < 0)
        return last_error();
    // A text that fills the buffer may have been cut.
    if (static_cast<size_t>(got) >= size)
        return ENAMETOOLONG;
    *length = static_cast<size_t>(got);
    return 0;
}

uint32_t host_open_read_at(uint32_t directory, const char* name, uint32_t* handle)
{
    return robust_open(fd_of(directory), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, handle);
}

uint32_t host_create_new_at(uint32_t directory, const char* name, uint32_t* handle)
{
    return robust_open(fd_of(directory), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600,
                       handle);
}

uint32_t host_rename_at(uint32_t directory, const char* old_name, const char* new_name)
{
    const int fd = fd_of(directory);
    return HOST_CALL(renameat)(fd, old_name, fd, new_name) == 0 ? 0 : last_error();
}

uint32_t host_exchange_at(uint32_t directory, const char* a, const char* b)
{
    const int fd = fd_of(directory);
    return HOST_CALL(renameat2)(fd, a, fd, b, host_posix::exchange_flag) == 0 ? 0 : last_error();
}

bool host_exchange_not_offered(uint32_t code)
{
    // ENOTSUP is EOPNOTSUPP on Linux.
    return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == EPERM;
}

uint32_t host_delete_at(uint32_t directory, const char* name)
{
    return HOST_CALL(unlinkat)(fd_of(directory), name, 0) == 0 ? 0 : last_error();
}

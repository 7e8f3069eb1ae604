// The host layer over POSIX (Linux, glibc or musl, any processor that
// host_cpu.h has an entry for): its system-call table.
//
// Every system call of runtime/host_posix_*.cpp goes through the table
// host_calls (host_calls.h): here each entry gets its name and its
// standard routine, the C library's or a fixed-parameter wrapper of it.
#include "host_calls.h"

#include <fcntl.h>
#include <signal.h>
// For renameat's and renameat2's declarations alone: nothing here uses a
// stream.
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The C library's variadic routines, with the parameters used here.
int standard_openat(int directory, const char* name, int flags, mode_t mode)
{
    return openat(directory, name, flags, mode);
}
int standard_fcntl(int fd, int command) { return fcntl(fd, command); }
int standard_open(const char* name, int flags) { return open(name, flags); }
// The kernel's own sigaction, with its own record (host_ignore_library_signals).
long standard_rt_sigaction(int signal_number, const void* action, void* previous, size_t mask_size)
{
    return syscall(SYS_rt_sigaction, signal_number, action, previous, mask_size);
}

// The exchange of two names: the C library's renameat2 where it declares
// one (with its flags, host_posix.h), otherwise the system call itself.
#if defined(RENAME_EXCHANGE)
int standard_renameat2(int old_directory, const char* old_name, int new_directory, const char* new_name,
                       unsigned flags)
{
    return renameat2(old_directory, old_name, new_directory, new_name, flags);
}
#else
int standard_renameat2(int old_directory, const char* old_name, int new_directory, const char* new_name,
                       unsigned flags)
{
    return static_cast<int>(syscall(SYS_renameat2, old_directory, old_name, new_directory, new_name, flags));
}
#endif

// Each entry's standard routine, as its own type: the C library's, or the
// wrapper above of the same name.
namespace standard {
using ::close, ::dup2, ::fchmod, ::fchown, ::fgetxattr, ::flistxattr, ::flock, ::fremovexattr, ::fsetxattr,
    ::fstat, ::fstatat, ::fsync, ::ftruncate, ::getrandom, ::gettid, ::pread, ::raise, ::read, ::readlink, ::readlinkat,
    ::renameat, ::sigaction, ::sigaltstack, ::sigprocmask, ::stat, ::unlink, ::unlinkat, ::write, ::_exit;
constexpr host_call_type::openat_routine openat = standard_openat;
constexpr host_call_type::fcntl_routine fcntl = standard_fcntl;
constexpr host_call_type::open_routine open = standard_open;
constexpr host_call_type::rt_sigaction_routine rt_sigaction = standard_rt_sigaction;
constexpr host_call_type::renameat2_routine renameat2 = standard_renameat2;
}  // namespace standard

}  // namespace

HostCall host_calls[host_call_count] = {
#define HOST_CALL_ENTRY(name, result, parameters)                                             \
    {#name, reinterpret_cast<HostRoutine>(static_cast<host_call_type::name##_routine>(standard::name)), \
     reinterpret_cast<HostRoutine>(static_cast<host_call_type::name##_routine>(standard::name))},
    HOST_CALLS(HOST_CALL_ENTRY)
#undef HOST_CALL_ENTRY
};

// The system calls of the host layer, as one table.
//
// runtime/host_posix_*.cpp reach the system only through host_calls: one
// entry per routine of the C library that they call (a system call each, or
// in raise's case the few that send a signal to the process itself), each
// with its name, the routine called now and the one called by default.  A
// test may put a routine of its own into an entry (replace_host_call), to
// count the calls or to make exactly the n-th fail, and the code above the
// host layer runs unchanged.  Nothing in the programs changes an entry.
//
// The routines take and give what the C library's do (-1 and errno for a
// failure); the variadic ones (open, openat, fcntl, syscall) have fixed
// parameters here.  renameat2 is the C library's where it has one, and
// otherwise the system call itself.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// X(name, result, (parameters)): every entry, in the table's order.
#define HOST_CALLS(X)                                                                              \
    X(openat, int, (int directory, const char* name, int flags, mode_t mode))                      \
    X(read, ssize_t, (int fd, void* buffer, size_t count))                                         \
    X(pread, ssize_t, (int fd, void* buffer, size_t count, off_t offset))                          \
    X(write, ssize_t, (int fd, const void* buffer, size_t count))                                  \
    X(close, int, (int fd))                                                                        \
    X(ftruncate, int, (int fd, off_t length))                                                      \
    X(fstat, int, (int fd, struct ::stat* status))                                                   \
    X(stat, int, (const char* name, struct ::stat* status))                                          \
    X(fstatat, int, (int directory, const char* name, struct ::stat* status, int flags))             \
    X(fchmod, int, (int fd, mode_t mode))                                                          \
    X(fsync, int, (int fd))                                                                        \
    X(unlink, int, (const char* name))                                                             \
    X(unlinkat, int, (int directory, const char* name, int flags))                                 \
    X(renameat, int, (int old_directory, const char* old_name, int new_directory, const char* new_name)) \
    X(renameat2, int, (int old_directory, const char* old_name, int new_directory, const char* new_name, unsigned flags)) \
    X(readlinkat, ssize_t, (int directory, const char* name, char* target, size_t size))           \
    X(flock, int, (int fd, int operation))                                                         \
    X(fchown, int, (int fd, uid_t owner, gid_t group))                                             \
    X(flistxattr, ssize_t, (int fd, char* names, size_t size))                                     \
    X(fgetxattr, ssize_t, (int fd, const char* name, void* value, size_t size))                    \
    X(fsetxattr, int, (int fd, const char* name, const void* value, size_t size, int flags))       \
    X(fremovexattr, int, (int fd, const char* name))                                               \
    X(getrandom, ssize_t, (void* buffer, size_t count, unsigned flags))                            \
    X(sigaction, int, (int signal_number, const struct ::sigaction* action, struct ::sigaction* previous)) \
    X(rt_sigaction, long, (int signal_number, const void* action, void* previous, size_t mask_size)) \
    X(sigprocmask, int, (int how, const sigset_t* set, sigset_t* previous))                        \
    X(sigaltstack, int, (const stack_t* stack, stack_t* previous))                                 \
    X(raise, int, (int signal_number))                                                             \
    X(fcntl, int, (int fd, int command))                                                           \
    X(open, int, (const char* name, int flags))                                                    \
    X(dup2, int, (int fd, int new_fd))                                                             \
    X(readlink, ssize_t, (const char* name, char* target, size_t size))                            \
    X(gettid, pid_t, ())                                                                           \
    X(_exit, void, (int code))

// The type of each entry's routine: host_call_type::read_routine ...
namespace host_call_type {
// A declaration made of the list's tokens, which no parentheses may enclose.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define HOST_CALL_TYPE(name, result, parameters) using name##_routine = result(*) parameters;
HOST_CALLS(HOST_CALL_TYPE)
#undef HOST_CALL_TYPE
}  // namespace host_call_type

// Each entry's place in the table: host_call_read ...
enum HostCallId : uint8_t {
#define HOST_CALL_ID(name, result, parameters) host_call_##name,
    HOST_CALLS(HOST_CALL_ID)
#undef HOST_CALL_ID
        host_call_count
};

// Any routine; each entry holds one of its own type (host_call_type).
using HostRoutine = void (*)();

struct HostCall {
    const char* name;          // the C library's routine ("openat")
    HostRoutine current;       // called now
    const HostRoutine standard;  // the C library's, or a fixed-parameter wrapper of it
};

extern HostCall host_calls[host_call_count];

// The type of an entry's routine by its place: HostCallRoutine<host_call_read>.
template <HostCallId id>
struct HostCallType;
#define HOST_CALL_ID_TYPE(name, result, parameters) \
    template <>                                      \
    struct HostCallType<host_call_##name> {          \
        using routine = host_call_type::name##_routine; \
    };
HOST_CALLS(HOST_CALL_ID_TYPE)
#undef HOST_CALL_ID_TYPE
template <HostCallId id>
using HostCallRoutine = typename HostCallType<id>::routine;

// The current routine of an entry as its own type: HOST_CALL(read)(fd, ...).
template <HostCallId id>
inline HostCallRoutine<id> host_call_routine()
{
    return reinterpret_cast<HostCallRoutine<id>>(host_calls[id].current);
}
#define HOST_CALL(name) (host_call_routine<host_call_##name>())

// For tests.  From now on the entry id calls routine, of the entry's own
// type, in place of the one it called: replace_host_call<host_call_write>(
// my_write).
template <HostCallId id>
inline void replace_host_call(HostCallRoutine<id> routine)
{
    host_calls[id].current = reinterpret_cast<HostRoutine>(routine);
}
// The entry id calls its standard routine again.
inline void restore_host_call(HostCallId id) { host_calls[id].current = host_calls[id].standard; }
// Every entry calls its standard routine again.
inline void restore_host_calls()
{
    for (HostCall& call : host_calls)
        call.current = call.standard;
}


// The host layer over POSIX (Linux, glibc or musl, any processor that
// host_cpu.h has an entry for): the only file with system calls.
//
// Divisions: files; file identity and metadata; names relative to a
// directory; locks, owners and attributes; interrupts; the process
// (standard handles, command line, ending); faults and the floating-point
// unit.  Every system call goes through the table host_calls
// (host_calls.h), which comes first.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
// For renameat's and renameat2's declarations alone: nothing here uses a
// stream.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <ucontext.h>
#include <unistd.h>

#include "exceptions.h"
#include "host_calls.h"
#include "host_cpu.h"

// ========================================================= the table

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

// The exchange of two names.  A C library that declares renameat2 declares
// its flags with it (glibc); one that does not (musl before 1.2.5) gets the
// system call itself, with the kernel's flag, whose value is the same on
// every processor.
#if defined(RENAME_EXCHANGE)
constexpr unsigned exchange_flag = RENAME_EXCHANGE;
int standard_renameat2(int old_directory, const char* old_name, int new_directory, const char* new_name,
                       unsigned flags)
{
    return renameat2(old_directory, old_name, new_directory, new_name, flags);
}
#else
constexpr unsigned exchange_flag = 1u << 1;  // the kernel's RENAME_EXCHANGE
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

namespace {

uint32_t last_error() { return static_cast<uint32_t>(errno); }

int fd_of(uint32_t handle) { return static_cast<int>(handle); }

// Every open of a name, relative to a directory (AT_FDCWD: the current
// one): retried while a signal interrupts it (a FIFO's open waits for the
// other end), the new handle or the errno value.
uint32_t robust_open(int directory, const char* name, int flags, mode_t mode, uint32_t* handle)
{
    int fd;
    do
        fd = HOST_CALL(openat)(directory, name, flags, mode);
    while (fd < 0 && errno == EINTR);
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
    ssize_t n;
    do
        n = HOST_CALL(read)(fd_of(handle), buffer, count);
    while (n < 0 && errno == EINTR);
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
    ssize_t n;
    do
        n = HOST_CALL(pread)(fd_of(handle), buffer, count, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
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
    // A zero count still makes the call, so that a bad handle is reported.
    do {
        const ssize_t n = HOST_CALL(write)(fd_of(handle), from, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        if (n == 0 && count > 0)
            return EIO;
        from += n;
        count -= static_cast<uint32_t>(n);
    } while (count > 0);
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

uint32_t host_set_permissions(uint32_t handle, uint32_t permissions)
{
    return HOST_CALL(fchmod)(fd_of(handle), permissions) == 0 ? 0 : last_error();
}

uint32_t host_sync(uint32_t handle)
{
    return HOST_CALL(fsync)(fd_of(handle)) == 0 ? 0 : last_error();
}

// ================================== names relative to a directory

const uint32_t host_working_directory = static_cast<uint32_t>(AT_FDCWD);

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
    return HOST_CALL(renameat2)(fd, a, fd, b, exchange_flag) == 0 ? 0 : last_error();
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

// ================================== locks, owners and attributes

const char* const host_access_acl = "system.posix_acl_access";

const uint32_t host_error_would_block = EWOULDBLOCK;
const uint32_t host_error_no_locks = ENOLCK;
const uint32_t host_error_bad_handle = EBADF;
const uint32_t host_error_not_supported = EOPNOTSUPP;
const uint32_t host_error_not_implemented = ENOSYS;
const uint32_t host_error_not_permitted = EPERM;
const uint32_t host_error_access_denied = EACCES;
const uint32_t host_error_invalid = EINVAL;
const uint32_t host_error_no_data = ENODATA;
const uint32_t host_error_loop = ELOOP;
const uint32_t host_error_not_directory = ENOTDIR;
const uint32_t host_error_name_too_long = ENAMETOOLONG;
const uint32_t host_error_list_too_long = E2BIG;
const uint32_t host_error_range = ERANGE;

uint32_t host_lock(uint32_t handle, bool wait)
{
    // flock rather than a record lock: it needs no write access to the file.
    const int operation = wait ? LOCK_EX : LOCK_EX | LOCK_NB;
    int result;
    do
        result = HOST_CALL(flock)(fd_of(handle), operation);
    while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : last_error();
}

uint32_t host_set_owner(uint32_t handle, uint32_t owner, uint32_t group)
{
    return HOST_CALL(fchown)(fd_of(handle), static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0 ? 0 : last_error();
}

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

uint32_t host_random(void* buffer, size_t count)
{
    // Up to 256 bytes come in one piece.
    ssize_t got;
    do
        got = HOST_CALL(getrandom)(buffer, count, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return last_error();
    return static_cast<size_t>(got) == count ? 0 : EIO;
}

// ========================================================= interrupts

namespace {

HostInterruptHook interrupt_hook = nullptr;

// What the programs do with each signal, in one table:
//   signal_fault      a processor fault: the frame's handler (faults)
//   signal_interrupt  a signal whose default action ends the process: the
//                     hook runs, then the default action ends it
//   signal_ignored    ignored from the start
// Every signal that Linux has and that can be caught is in one of them,
// together with two ranges that are no constants: the real-time signals
// from the C library's SIGRTMIN on are interrupts, and those below it the
// library's own, ignored (host_ignore_library_signals).  SIGKILL and SIGSTOP
// cannot be caught; the rest keep their default actions (SIGCHLD, SIGWINCH,
// SIGURG, SIGCONT, the stop signals), which end nothing.
enum SignalUse : uint8_t { signal_fault, signal_interrupt, signal_ignored };

struct SignalRow {
    int number;
    SignalUse use;
};

constexpr SignalRow signal_table[] = {
    {SIGSEGV, signal_fault},
    {SIGBUS, signal_fault},
    {SIGFPE, signal_fault},
    {SIGILL, signal_fault},
    {SIGTRAP, signal_fault},
    {SIGHUP, signal_interrupt},
    {SIGINT, signal_interrupt},
    {SIGQUIT, signal_interrupt},
    {SIGPIPE, signal_interrupt},
    {SIGALRM, signal_interrupt},
    {SIGTERM, signal_interrupt},
    {SIGUSR1, signal_interrupt},
    {SIGUSR2, signal_interrupt},
    {SIGXCPU, signal_interrupt},
    {SIGVTALRM, signal_interrupt},
    {SIGPROF, signal_interrupt},
    {SIGIO, signal_interrupt},
    {SIGSYS, signal_interrupt},
    {SIGABRT, signal_interrupt},
// Not on every processor.
#if defined(SIGSTKFLT)
    {SIGSTKFLT, signal_interrupt},
#endif
#if defined(SIGPWR)
    {SIGPWR, signal_interrupt},
#endif
    // A write over the file-size limit then fails with EFBIG instead of
    // ending the process.
    {SIGXFSZ, signal_ignored},
};

// Calls act with each signal of that use, the real-time interrupts
// included.
template <typename Act>
void for_each_signal(SignalUse use, Act act)
{
    for (const SignalRow& row : signal_table) {
        if (row.use == use)
            act(row.number);
    }
    if (use == signal_interrupt) {
        for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
            act(signal_number);
    }
}

void run_default_action(int signal_number)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    HOST_CALL(sigaction)(signal_number, &action, nullptr);
    // An interrupt's signal is blocked while its handler runs and takes
    // effect once the handler returns; a fault's is not (SA_NODEFER) and
    // takes effect at once.
    (void)HOST_CALL(raise)(signal_number);
}

void on_interrupt(int signal_number)
{
    if (interrupt_hook)
        interrupt_hook();
    run_default_action(signal_number);
}

void interrupt_set(sigset_t* set)
{
    sigemptyset(set);
    for_each_signal(signal_interrupt, [set](int signal_number) { sigaddset(set, signal_number); });
}

void catch_interrupt(int signal_number, const struct sigaction& action)
{
    struct sigaction previous;
    if (HOST_CALL(sigaction)(signal_number, &action, &previous) != 0)
        return;
    if (previous.sa_handler == SIG_IGN)
        HOST_CALL(sigaction)(signal_number, &previous, nullptr);
}

// The kernel's real-time signals start at 32 on every processor; those
// below the C library's SIGRTMIN (32 and 33 with glibc, 32 to 34 with musl)
// belong to the library's threads, and its sigaction refuses them.  Their
// default action ends the process, and a process of one thread never gets
// them from the library.  One sent by another process is ignored, through
// the system call itself, with the kernel's own record for this processor
// (no handler, so no return trampoline is needed).
constexpr int kernel_first_realtime_signal = 32;

bool library_signals_ignored = false;

}  // namespace

void host_ignore_library_signals()
{
    if (library_signals_ignored)
        return;
    library_signals_ignored = true;
    host_cpu::KernelSigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.handler = reinterpret_cast<void*>(SIG_IGN);
    for (int signal_number = kernel_first_realtime_signal; signal_number < SIGRTMIN; ++signal_number)
        HOST_CALL(rt_sigaction)(signal_number, &ignore, nullptr, sizeof ignore.mask);
}

void host_catch_interrupts(HostInterruptHook hook)
{
    host_ignore_library_signals();
    interrupt_hook = hook;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    // One at a time: a second signal waits until the first has ended the
    // process.
    interrupt_set(&action.sa_mask);
    for_each_signal(signal_interrupt, [&action](int signal_number) { catch_interrupt(signal_number, action); });
}

namespace {

// The interrupts and the fault signals: one of these sent by another
// process ends the process as well, through the frame's ending or the hook.
// The code that runs while they are held makes no fault of its own (one
// would end the process at once, by the system's default action).
void held_set(sigset_t* set)
{
    interrupt_set(set);
    for_each_signal(signal_fault, [set](int signal_number) { sigaddset(set, signal_number); });
}

// The signals blocked before the hold: a signal that the caller of the
// program blocks stays blocked after the release.
sigset_t blocked_before_hold;

}  // namespace

void host_hold_interrupts()
{
    sigset_t set;
    held_set(&set);
    HOST_CALL(sigprocmask)(SIG_BLOCK, &set, &blocked_before_hold);
}

void host_release_interrupts() { HOST_CALL(sigprocmask)(SIG_SETMASK, &blocked_before_hold, nullptr); }

// ============================================================ process

void host_ignore_file_size_signal()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    for_each_signal(signal_ignored, [&action](int signal_number) { HOST_CALL(sigaction)(signal_number, &action, nullptr); });
}

void host_guard_std_handles()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (HOST_CALL(fcntl)(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The wrong way round: reading 1 and 2 or writing 0 fails with EBADF
        // as on a closed descriptor, but no file opened later gets the number.
        // Without waiting: a /dev/null that is a FIFO would wait for its
        // other end.
        int opened = HOST_CALL(open)("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
        // Without /dev/null: a descriptor that refers to no open file at
        // all, on which every read and write fails with EBADF.
        if (opened < 0)
            opened = HOST_CALL(open)("/", O_PATH);
        if (opened >= 0 && opened != fd) {
            HOST_CALL(dup2)(opened, fd);
            HOST_CALL(close)(opened);
        }
    }
}

size_t host_program_file(char* path, size_t size)
{
    const ssize_t length = HOST_CALL(readlink)("/proc/self/exe", path, size);
    return length < 0 || static_cast<size_t>(length) >= size ? 0 : static_cast<size_t>(length);
}

void host_write_error(const void* text, size_t length)
{
    // Retried as every other write is when a signal interrupts it; any other
    // failure leaves nothing else to tell it to.
    while (HOST_CALL(write)(2, text, length) < 0 && errno == EINTR) {
    }
}

void host_exit(int32_t code)
{
    HOST_CALL(_exit)(code);
    __builtin_unreachable();
}

uint32_t host_thread_id() { return static_cast<uint32_t>(HOST_CALL(gettid)()); }

extern "C" const char __executable_start[];

uintptr_t host_load_base() { return reinterpret_cast<uintptr_t>(__executable_start); }

// ============================================================= faults

namespace {

HostFaultHandler fault_handler = nullptr;
uintptr_t recorded_stack_top = 0;
alignas(16) char signal_stack[64 * 1024];

// An access just below the stack pointer (a push or a new frame) that
// faults is the stack running into its limit.
bool is_stack_overflow(uintptr_t address, uintptr_t stack_pointer)
{
    constexpr uintptr_t reach = uintptr_t{64} * 1024;
    return address < recorded_stack_top && address + reach >= stack_pointer;
}

uint32_t arithmetic_exception_of(int code)
{
    switch (code) {
    case FPE_INTDIV: return xcpt_integer_divide_by_zero;
    case FPE_INTOVF: return xcpt_integer_overflow;
    case FPE_FLTDIV: return xcpt_float_divide_by_zero;
    case FPE_FLTOVF: return xcpt_float_overflow;
    case FPE_FLTUND: return xcpt_float_underflow;
    case FPE_FLTRES: return xcpt_float_inexact_result;
    case FPE_FLTINV: return xcpt_float_invalid_operation;
    case FPE_FLTSUB: return xcpt_array_bounds_exceeded;
    default: return xcpt_illegal_instruction;  // an arithmetic fault of no row: 217
    }
}

// The exception code of a signal_fault.
uint32_t exception_of(int signal_number, const siginfo_t* info, uintptr_t stack_pointer)
{
    if (info->si_code <= 0)
        return xcpt_signal;  // sent by a process, not raised by the processor
    if (signal_number == SIGSEGV) {
        if (is_stack_overflow(reinterpret_cast<uintptr_t>(info->si_addr), stack_pointer))
            return xcpt_unable_to_grow_stack;
        return xcpt_access_violation;
    }
    if (signal_number == SIGBUS)
        return xcpt_access_violation;
    if (signal_number == SIGFPE)
        return arithmetic_exception_of(info->si_code);
    if (signal_number == SIGTRAP)
        return info->si_code == TRAP_TRACE ? xcpt_single_step : xcpt_breakpoint;
    // SIGILL.  (On x86 Linux delivers a privileged instruction as SIGSEGV.)
    if (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
        return xcpt_privileged_instruction;
    return xcpt_illegal_instruction;
}

// Declined: the system's default action at once, as for an interrupt (a
// breakpoint trap would not recur by itself, and the signal is not blocked
// here): what must not outlive the process goes first.
void decline_fault(int signal_number) { on_interrupt(signal_number); }

void on_fault(int signal_number, siginfo_t* info, void* context)
{
    const auto* uc = static_cast<const ucontext_t*>(context);
    const uintptr_t address = host_cpu::program_counter(uc, info, signal_number);
    const uint32_t code = exception_of(signal_number, info, host_cpu::stack_pointer(uc));
    if (fault_handler)
        fault_handler(code, address);
    decline_fault(signal_number);
}

}  // namespace

void host_install_fault_handler(HostFaultHandler handler)
{
    fault_handler = handler;
    stack_t alternate;
    memset(&alternate, 0, sizeof alternate);
    alternate.ss_sp = signal_stack;
    alternate.ss_size = sizeof signal_stack;
    HOST_CALL(sigaltstack)(&alternate, nullptr);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    // SA_NODEFER: a fault inside the handler (in an exit procedure that the
    // ending of an earlier fault runs) is delivered as well, whichever its
    // signal, nested further down the alternate stack; the frame's handler
    // declines a fault of the ending's own code, so nothing loops.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for_each_signal(signal_fault, [&action](int signal_number) { HOST_CALL(sigaction)(signal_number, &action, nullptr); });
}

void host_init_fpu() { (void)host_cpu::init_fpu(); }

bool host_integer_division_traps() { return host_cpu::integer_division_traps; }
bool host_float_traps() { return host_cpu::float_traps(); }
const char* host_cpu_name() { return host_cpu::cpu_name; }
void host_breakpoint() { host_cpu::breakpoint(); }
void host_illegal_instruction() { host_cpu::illegal_instruction(); }

#if defined(HOST_CPU_DIVISION_BY_ZERO_ROUTINES)
// The support library's division routines call these for a zero divisor
// (its own raise SIGFPE as if sent, which the frame would decline): the
// division by zero reaches the frame as the fault it is, at the division
// routine that found it.
namespace {
void division_by_zero_at(uintptr_t address)
{
    if (fault_handler)
        fault_handler(xcpt_integer_divide_by_zero, address);
    // Declined.  No processor fault is forced through here, so a SIGFPE
    // that the caller blocked would let raise return, and the division a
    // wrong quotient: it is unblocked first, and the run never goes on.
    sigset_t fpe;
    sigemptyset(&fpe);
    sigaddset(&fpe, SIGFPE);
    HOST_CALL(sigprocmask)(SIG_UNBLOCK, &fpe, nullptr);
    decline_fault(SIGFPE);
    HOST_CALL(_exit)(128 + SIGFPE);
    __builtin_unreachable();
}
}  // namespace

extern "C" {
__attribute__((noinline, used)) int __aeabi_idiv0(int)
{
    division_by_zero_at(host_cpu::code_address(__builtin_return_address(0)));
    return 0;
}
__attribute__((noinline, used)) long long __aeabi_ldiv0(long long)
{
    division_by_zero_at(host_cpu::code_address(__builtin_return_address(0)));
    return 0;
}
}
#endif

void host_note_stack(uintptr_t top) { recorded_stack_top = top; }

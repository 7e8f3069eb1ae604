// The host layer: the only code that calls the operating system.
//
// It stands in for the file, process and exception services that the frame
// and the text files were designed against.  Every routine returns 0 for
// success or the system's errno value as it comes; nothing here allocates,
// and everything that the ending and the fault report use is safe inside a
// signal handler.
#pragma once

#include <stdint.h>
#include <stddef.h>

// ---------------------------------------------------------------- files

uint32_t host_open_read(const char* name, uint32_t* handle);
// Creates the file, or empties an existing one, for writing only (mode
// 0666 before the umask), so that a FIFO waits for its reader as it does
// for a shell's redirection.
uint32_t host_create(const char* name, uint32_t* handle);
// The same without emptying: an existing file keeps its content, so that a
// caller can ask the descriptor what it opened before it empties it
// (host_empty).
uint32_t host_open_write(const char* name, uint32_t* handle);
// Empties the file open on handle.
uint32_t host_empty(uint32_t handle);
// Reads up to count bytes; *got = 0 at the end of the data, also for a pipe
// whose writer has gone.
uint32_t host_read(uint32_t handle, void* buffer, uint32_t count, uint32_t* got);
// Reads up to count bytes from offset on, leaving the handle's position
// as it was; *got = 0 at the end of the file.
uint32_t host_read_at(uint32_t handle, void* buffer, uint32_t count, uint64_t offset, uint32_t* got);
// Writes all count bytes, or fails: a short write is continued until every
// byte is out or the system reports an error.
uint32_t host_write(uint32_t handle, const void* buffer, uint32_t count);
uint32_t host_close(uint32_t handle);
// True for a regular file and when the query fails; false for a terminal,
// pipe, socket or device.
bool host_is_disk_file(uint32_t handle);
uint32_t host_delete(const char* name);
uint32_t host_rename(const char* old_name, const char* new_name);

// The system's text for an errno value; "Unknown error" for a number the
// system has no text for.  Never null.
const char* host_error_text(uint32_t code);

// ----------------------------------------------- file identity and kinds

struct HostFileId {
    uint64_t device;
    uint64_t inode;
};

enum HostFileKind : uint8_t {
    host_kind_regular,
    host_kind_other,  // a terminal or another character device, a socket
    host_kind_directory,
    host_kind_link,
    host_kind_fifo,
    host_kind_block_device,
};

// A moment as the file system records it.
struct HostTime {
    int64_t seconds;
    uint32_t nanoseconds;
};

inline bool host_same_time(const HostTime& a, const HostTime& b)
{
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

struct HostFileInfo {
    HostFileId id;
    HostFileKind kind;
    uint32_t permissions;  // the permission bits (07777)
    uint64_t links;
    uint32_t owner;
    uint32_t group;
    uint64_t device_number;  // of a device node: the device it stands for
    // What tells that the file was changed: its size, the time its data
    // were last modified, and the time its data or its inode (owner, mode,
    // links, attributes, a rename of it) were last changed.
    uint64_t size;
    HostTime modified;
    HostTime changed;
};

inline constexpr uint32_t host_set_user_id = 04000;
inline constexpr uint32_t host_set_group_id = 02000;

uint32_t host_info_of_handle(uint32_t handle, HostFileInfo* info);
// Follows symbolic links.
uint32_t host_info_of_name(const char* name, HostFileInfo* info);
// Devices that are no device of a file system, which only Windows gives:
// none, for a pipe or a character device, each handle of which is a file
// of its own (its number the handle's); and one that the system does not
// tell for a file it has open (wine, for a Unix file that the process
// inherited as a standard handle).  A file on a device not told is the
// file of the same number on any file system: taking two files for one
// only refuses a run, taking one file for two may let it write over
// what it reads.
inline constexpr uint64_t host_device_none = ~uint64_t{0};
inline constexpr uint64_t host_device_unknown = ~uint64_t{0} - 1;

inline bool host_same_file(const HostFileInfo& a, const HostFileInfo& b)
{
    if (a.id.inode != b.id.inode)
        return false;
    if (a.id.device == b.id.device)
        return true;
    const auto on_disk = [](uint64_t device) { return device != host_device_none; };
    return (a.id.device == host_device_unknown && on_disk(b.id.device)) ||
           (b.id.device == host_device_unknown && on_disk(a.id.device));
}

uint32_t host_set_permissions(uint32_t handle, uint32_t permissions);
uint32_t host_sync(uint32_t handle);

// Error numbers that callers need to tell apart.
extern const uint32_t host_error_no_such_file;  // ENOENT
extern const uint32_t host_error_exists;        // EEXIST
extern const uint32_t host_error_is_directory;  // EISDIR

// ---------------------------------------- names relative to a directory
//
// A directory handle is the base of every name below, so that a path is
// resolved once and each later step stays on the directory it found.  The
// names are single components (no slash).

// The base that stands for the current directory itself.
extern const uint32_t host_working_directory;

// Opens the directory name inside directory.  readable: open for reading,
// so that it can be flushed; otherwise only as a base for names, which
// needs no read permission.  follow: a symbolic link that name is, is
// followed by the system (also one of /proc's, whose text is no path);
// otherwise it is not followed.
uint32_t host_open_directory_at(uint32_t directory, const char* name, bool readable, bool follow,
                                uint32_t* handle);
// The file that name is, a symbolic link not followed.
uint32_t host_info_at(uint32_t directory, const char* name, HostFileInfo* info);
// The text of the symbolic link name: *length bytes, not terminated;
// ENAMETOOLONG when it does not fit in size - 1 bytes.
uint32_t host_read_link_at(uint32_t directory, const char* name, char* target, size_t size, size_t* length);
// Opens name for reading without following a symbolic link, without
// waiting for a writer on a FIFO and without becoming its terminal.
uint32_t host_open_read_at(uint32_t directory, const char* name, uint32_t* handle);
// Creates name for writing, mode 0600, only when nothing of that name
// exists (then host_error_exists); a symbolic link is never followed.
uint32_t host_create_new_at(uint32_t directory, const char* name, uint32_t* handle);
// Renames old_name to new_name within directory, replacing new_name.
uint32_t host_rename_at(uint32_t directory, const char* old_name, const char* new_name);
// Exchanges the files that the names a and b within directory lead to, in
// one step: both names exist throughout.  Where the system or the file
// system cannot do that, the failure is one of those that
// host_exchange_not_offered tells.
uint32_t host_exchange_at(uint32_t directory, const char* a, const char* b);
// Whether a failure of host_exchange_at means only that no exchange is
// offered here (EINVAL, ENOSYS, EOPNOTSUPP; EPERM, which a sandbox's
// system-call filter gives for a call it does not know): a rename may do.
bool host_exchange_not_offered(uint32_t code);
// Removes name from directory.  Safe inside a signal handler.
uint32_t host_delete_at(uint32_t directory, const char* name);

// ------------------------------------------- locks, owners, attributes

// An exclusive advisory lock on the open file, held until its last handle
// closes.  wait: until no one else holds one; otherwise
// host_error_would_block when someone does.
uint32_t host_lock(uint32_t handle, bool wait);
// host_keep_id leaves the owner or the group as it is.
inline constexpr uint32_t host_keep_id = 0xFFFFFFFF;
uint32_t host_set_owner(uint32_t handle, uint32_t owner, uint32_t group);

// Extended attributes (the access ACL is one of them).  The list holds
// zero-terminated names, *length bytes in all.  A size of 0 asks only for
// the length of a value.
uint32_t host_list_attributes(uint32_t handle, char* names, size_t size, size_t* length);
uint32_t host_get_attribute(uint32_t handle, const char* name, void* value, size_t size, size_t* length);
uint32_t host_set_attribute(uint32_t handle, const char* name, const void* value, size_t length);
uint32_t host_remove_attribute(uint32_t handle, const char* name);
// The largest list of names and the largest value.
inline constexpr size_t host_attribute_max = 65536;
// The attribute that holds a file's access ACL.
extern const char* const host_access_acl;

// count unpredictable bytes (at most 256).
uint32_t host_random(void* buffer, size_t count);

extern const uint32_t host_error_would_block;   // EWOULDBLOCK
extern const uint32_t host_error_no_locks;      // ENOLCK
extern const uint32_t host_error_bad_handle;    // EBADF
extern const uint32_t host_error_not_supported; // EOPNOTSUPP
extern const uint32_t host_error_not_implemented; // ENOSYS
extern const uint32_t host_error_not_permitted; // EPERM
extern const uint32_t host_error_access_denied; // EACCES
extern const uint32_t host_error_invalid;       // EINVAL
extern const uint32_t host_error_no_data;       // ENODATA: no such attribute
extern const uint32_t host_error_loop;          // ELOOP
extern const uint32_t host_error_not_directory; // ENOTDIR
extern const uint32_t host_error_name_too_long; // ENAMETOOLONG
// The list of attribute names is longer than one listing may return
// (E2BIG), or than the buffer (ERANGE).
extern const uint32_t host_error_list_too_long; // E2BIG
extern const uint32_t host_error_range;         // ERANGE

// ---------------------------------------------------------- interrupts

// Runs inside a signal handler: may use only what is safe there.
using HostInterruptHook = void (*)();

// From now on every signal whose default action ends the process (SIGHUP,
// SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, the
// real-time signals and the like; not the faults, which the frame handles,
// and not SIGKILL) first runs hook and then ends the process by the same
// signal with its default action.  A signal that is ignored stays ignored.
// The real-time signals below SIGRTMIN (32 and 33), which the C library
// keeps for its threads and lets no program catch, are ignored
// (host_ignore_library_signals, unless that has been done).
// The hook also runs when the frame leaves a fault signal to its default
// action (one sent by another process).
void host_catch_interrupts(HostInterruptHook hook);
// Holds those signals back, and the fault signals sent by another process,
// until host_release_interrupts, when one that came meanwhile takes effect
// (unless it was blocked before the hold: the release puts back the signals
// blocked before).  Holds are not nested.
void host_hold_interrupts();
void host_release_interrupts();

// Ignores the real-time signals below SIGRTMIN (32 and 33 with glibc, 32
// to 34 with musl), which the C library keeps for its threads and lets no
// program catch, and whose default action ends the process.  From the
// call on, one sent by another process does nothing.
void host_ignore_library_signals();

// -------------------------------------------------------- process

// A write beyond the file-size limit then fails with EFBIG instead of
// ending the process.
void host_ignore_file_size_signal();

// Called first: descriptors 0, 1 and 2 that are closed are reserved, so
// that no file opened later takes their number, with a descriptor on which
// every use still fails as on a closed one: /dev/null opened the wrong way
// round and without waiting, or, where /dev/null cannot be opened so (a
// chroot without /dev, a FIFO without a reader in its place), an O_PATH
// descriptor of "/", which fails every read and write.
void host_guard_std_handles();

// The path of the program file (not terminated): its length, at most
// size - 1, or 0 when the system does not tell it or it does not fit.
size_t host_program_file(char* path, size_t size);

// The program's arguments in UTF-8, as the entry point's argc and argv:
// where the system hands a program one text of UTF-16 (Windows), that text
// split by the rules that the system's C libraries split it by, in place of
// the entry point's; elsewhere those of the entry point, unchanged.
#if defined(_WIN32)
void host_arguments(int* argc, char*** argv);
#else
inline void host_arguments(int*, char***) {}
#endif

// Paths as this system writes them: whether a byte separates the names of
// a path, and the length of the root in front of a path's first name (0 for
// a relative path): "/" on POSIX; on Windows a backslash as well, "C:\",
// "\\server\share\", "\\?\C:\", the current drive's "\", and "C:" alone,
// which stands for the current directory of drive C ("C:x" is x there).
#if defined(_WIN32)
inline bool host_is_separator(char c) { return c == '/' || c == '\\'; }
size_t host_root_length(const char* path);
#else
inline bool host_is_separator(char c) { return c == '/'; }
inline size_t host_root_length(const char* path) { return path[0] == '/' ? 1 : 0; }
#endif

void host_write_error(const void* text, size_t length);
[[noreturn]] void host_exit(int32_t code);
uint32_t host_thread_id();
// The address at which the executable was loaded: code addresses minus this
// are the same in every run.
uintptr_t host_load_base();

// ---------------------------------------------------------- faults

// The frame's handler: receives the exception code of the fault and its
// address; returns only when it declines the fault, which then gets the
// system's default action at once.  A fault inside the handler reaches it
// again (nested on the same alternate stack), whatever its signal: the
// handler itself guards against a fault of its own code.
using HostFaultHandler = void (*)(uint32_t exception_code, uintptr_t address);

void host_install_fault_handler(HostFaultHandler handler);
// The floating-point unit as the frame wants it: round to nearest, and
// invalid operation, division by zero and overflow raise a fault where the
// processor can (on x86 the x87 control word 0x1332, SSE alike).
void host_init_fpu();

// What this processor can raise, for those who must tell a fault that did
// not come from one that cannot come: whether an integer division by zero
// faults (x86, s390x, mips64el; armhf through the runtime's own division
// routines), and whether the floating-point unit traps once host_init_fpu
// has run (asked without changing the caller's floating-point state).
bool host_integer_division_traps();
bool host_float_traps();
// The Debian name of the processor's architecture ("amd64", "s390x" ...).
const char* host_cpu_name();
// One instruction that raises a breakpoint fault (on s390x a process that
// no debugger traces gets an illegal instruction instead), and one that is
// no instruction at all.  For tests of the fault report.
void host_breakpoint();
void host_illegal_instruction();
// Stack bounds used to tell a stack overflow from any other access fault.
void host_note_stack(uintptr_t top);

// ------------------------------------------- the processor, at compile time

// HOST_VECTOR_CLONES, before a routine over the compiler's vector types
// (vector_size(16)): where the architecture's baseline lacks the vector
// unit that its processors mostly have, the routine is built twice, for the
// baseline and for that unit, and the loader picks the one the processor
// runs (GNU ifunc, a glibc service); elsewhere nothing.  i386: Debian's
// baseline is the i686 without SSE2, whose vectors the compiler takes apart
// into bytes and words.  The one fact of the processor that the code above
// the host layer needs while it is compiled: the others are host_cpu.h's,
// behind the routines above.
#if defined(__i386__) && !defined(__SSE2__) && defined(__GLIBC__)
#define HOST_VECTOR_CLONES __attribute__((target_clones("sse2", "default")))
#else
#define HOST_VECTOR_CLONES
#endif

// Whether the processor's general registers hold 64 bits, so that it counts
// the trailing zeros of a 64-bit word in its own instructions; with 32-bit
// registers the compiler calls its support library for that instead.
// (x32 and other 32-bit address models of 64-bit processors count as 64.)
#if defined(__LP64__) || defined(_WIN64) || defined(__x86_64__) || defined(__aarch64__) || \
    (defined(__riscv_xlen) && __riscv_xlen == 64) || defined(__mips64)
inline constexpr bool host_registers_64_bit = true;
#else
inline constexpr bool host_registers_64_bit = false;
#endif

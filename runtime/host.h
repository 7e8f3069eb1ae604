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
// Reads up to count bytes; *got = 0 at the end of the data, also for a pipe
// whose writer has gone.
uint32_t host_read(uint32_t handle, void* buffer, uint32_t count, uint32_t* got);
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

enum HostFileKind : uint8_t { host_kind_regular, host_kind_other };

struct HostFileInfo {
    HostFileId id;
    HostFileKind kind;
    uint32_t permissions;  // the permission bits (07777)
    uint64_t links;
};

uint32_t host_info_of_handle(uint32_t handle, HostFileInfo* info);
// Follows symbolic links.
uint32_t host_info_of_name(const char* name, HostFileInfo* info);
inline bool host_same_file(const HostFileInfo& a, const HostFileInfo& b)
{
    return a.id.device == b.id.device && a.id.inode == b.id.inode;
}

// The absolute path of the file open on handle, resolved through every link.
uint32_t host_path_of_handle(uint32_t handle, char* path, size_t size);

// Opens name for reading and writing without following a symbolic link and
// without blocking, creating it with mode 0600.  Nothing is emptied here.
uint32_t host_open_private(const char* name, uint32_t* handle);
// The same, but only when no file of that name exists yet (then
// host_error_exists).
uint32_t host_create_private(const char* name, uint32_t* handle);
uint32_t host_set_permissions(uint32_t handle, uint32_t permissions);
uint32_t host_empty(uint32_t handle);
uint32_t host_sync(uint32_t handle);
// Creates a new file from a template ending in XXXXXX (which is replaced)
// with mode 0600.
uint32_t host_make_unique(char* name_template, uint32_t* handle);
// Copies the whole content of from (read from its start) to to.
uint32_t host_copy(uint32_t from, uint32_t to);

// Error numbers that callers need to tell apart.
extern const uint32_t host_error_cross_device;  // EXDEV
extern const uint32_t host_error_no_such_file;  // ENOENT
extern const uint32_t host_error_exists;        // EEXIST

// -------------------------------------------------------- process

// Called first: descriptors 0, 1 and 2 that are closed are reserved, so
// that no file opened later takes their number, with a descriptor on which
// every use still fails as on a closed one: /dev/null opened the wrong way
// round and without waiting, or, where /dev/null cannot be opened so (a
// chroot without /dev, a FIFO without a reader in its place), an O_PATH
// descriptor of "/", which fails every read and write.
void host_guard_std_handles();

// Builds the command line from argv in a fixed buffer: the program file's
// path, a zero byte, the program name, a zero byte, the argument text, a zero
// byte.  Returns the command line (the program name's first byte) or null
// when the arguments do not fit.  An argument that the text cannot carry
// faithfully is reported through *bad_index and *bad_reason.
const uint8_t* host_command_line(int argc, char** argv, int* bad_index, const char** bad_reason);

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
// x87 control word 0x1332; SSE with invalid operation, division by zero and
// overflow unmasked.
void host_init_fpu();
// Stack bounds used to tell a stack overflow from any other access fault.
void host_note_stack(uintptr_t top);

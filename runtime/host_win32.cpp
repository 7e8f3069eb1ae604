// The host layer over Win32 (Windows x86-64, built with MinGW-w64): the
// only file with system calls in the Windows build.  No POSIX layer stands
// between it and the system: the C library is used for its floating-point
// control word alone.
//
// Divisions: handles, names and error numbers; files; file identity and
// metadata; names relative to a directory; locks and attributes;
// interrupts; the process (command line, standard handles, ending); faults
// and the floating-point unit.
//
// What the rest of the runtime sees is what host.h promises on every
// system:
//   - handles are numbers: 0, 1 and 2 stand for the standard handles of
//     the moment (GetStdHandle), every other number is a kernel handle's
//     value, which Windows keeps within 32 bits for every process;
//   - failures are errno values with the texts of the GNU C library (the
//     table below), so that a message and an exit code read alike on
//     Windows and Linux; the Windows error behind each is mapped once,
//     in errno_of;
//   - names are UTF-8; each call turns them into the system's UTF-16 and
//     into a full path with the \\?\ prefix, so that no path is held to
//     MAX_PATH;
//   - a directory handle is a directory opened without delete sharing,
//     so that its path, which the relative calls build on, cannot be
//     renamed or removed while the handle is open.
#include "host.h"

#include <windows.h>
#include <bcrypt.h>
#include <string.h>

#include "exceptions.h"
#include "host_cpu_windows.h"

namespace {

// ============================================ handles, names and errors

// The room for one path in UTF-16, the \\?\ prefix included.
constexpr size_t wide_max = 32768;

struct WidePath {
    wchar_t text[wide_max];
};

HANDLE handle_of(uint32_t handle)
{
    switch (handle) {
    case 0: return GetStdHandle(STD_INPUT_HANDLE);
    case 1: return GetStdHandle(STD_OUTPUT_HANDLE);
    case 2: return GetStdHandle(STD_ERROR_HANDLE);
    default:
        // Sign-extended, as Windows documents for a handle kept in 32 bits.
        return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(handle)));
    }
}

uint32_t number_of(HANDLE handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)); }

// The base that stands for the current directory: no kernel handle has a
// value that is not a multiple of 4.
constexpr uint32_t working_directory_number = 3;

// The errno values of the GNU C library (the same on every processor that
// Debian builds for), with its texts.
struct ErrorText {
    uint32_t code;
    const char* text;
};

constexpr ErrorText error_texts[] = {
    {1, "Operation not permitted"},
    {2, "No such file or directory"},
    {4, "Interrupted system call"},
    {5, "Input/output error"},
    {7, "Argument list too long"},
    {9, "Bad file descriptor"},
    {11, "Resource temporarily unavailable"},
    {12, "Cannot allocate memory"},
    {13, "Permission denied"},
    {16, "Device or resource busy"},
    {17, "File exists"},
    {18, "Invalid cross-device link"},
    {19, "No such device"},
    {20, "Not a directory"},
    {21, "Is a directory"},
    {22, "Invalid argument"},
    {24, "Too many open files"},
    {27, "File too large"},
    {28, "No space left on device"},
    {30, "Read-only file system"},
    {32, "Broken pipe"},
    {34, "Numerical result out of range"},
    {36, "File name too long"},
    {37, "No locks available"},
    {38, "Function not implemented"},
    {39, "Directory not empty"},
    {40, "Too many levels of symbolic links"},
    {61, "No data available"},
    {84, "Invalid or incomplete multibyte or wide character"},
    {95, "Operation not supported"},
};

constexpr uint32_t e_perm = 1, e_noent = 2, e_intr = 4, e_io = 5, e_2big = 7, e_badf = 9, e_again = 11,
                   e_nomem = 12, e_acces = 13, e_busy = 16, e_exist = 17, e_xdev = 18, e_nodev = 19,
                   e_notdir = 20, e_isdir = 21, e_inval = 22, e_mfile = 24, e_fbig = 27, e_nospc = 28,
                   e_rofs = 30, e_pipe = 32, e_range = 34, e_nametoolong = 36, e_nolck = 37, e_nosys = 38,
                   e_notempty = 39, e_loop = 40, e_nodata = 61, e_ilseq = 84, e_opnotsupp = 95;

// Each Windows error that the calls here give, and the errno value it
// means; any other is an input/output error.
struct ErrorRow {
    DWORD windows;
    uint32_t code;
};

constexpr ErrorRow error_map[] = {
    {ERROR_INVALID_FUNCTION, e_opnotsupp},
    {ERROR_FILE_NOT_FOUND, e_noent},
    {ERROR_PATH_NOT_FOUND, e_noent},
    {ERROR_TOO_MANY_OPEN_FILES, e_mfile},
    {ERROR_ACCESS_DENIED, e_acces},
    {ERROR_INVALID_HANDLE, e_badf},
    {ERROR_NOT_ENOUGH_MEMORY, e_nomem},
    {ERROR_OUTOFMEMORY, e_nomem},
    {ERROR_INVALID_DRIVE, e_noent},
    {ERROR_NOT_SAME_DEVICE, e_xdev},
    {ERROR_WRITE_PROTECT, e_rofs},
    {ERROR_BAD_UNIT, e_nodev},
    {ERROR_NOT_READY, e_nodev},
    {ERROR_SHARING_VIOLATION, e_busy},
    {ERROR_LOCK_VIOLATION, e_again},
    {ERROR_HANDLE_DISK_FULL, e_nospc},
    {ERROR_NOT_SUPPORTED, e_opnotsupp},
    {ERROR_BAD_NETPATH, e_noent},
    {ERROR_DEV_NOT_EXIST, e_nodev},
    {ERROR_BAD_NET_NAME, e_noent},
    {ERROR_FILE_EXISTS, e_exist},
    {ERROR_INVALID_PARAMETER, e_inval},
    {ERROR_BROKEN_PIPE, e_pipe},
    {ERROR_DISK_FULL, e_nospc},
    {ERROR_CALL_NOT_IMPLEMENTED, e_nosys},
    {ERROR_INSUFFICIENT_BUFFER, e_range},
    {ERROR_INVALID_NAME, e_noent},
    {ERROR_NEGATIVE_SEEK, e_inval},
    {ERROR_DIR_NOT_EMPTY, e_notempty},
    {ERROR_ALREADY_EXISTS, e_exist},
    {ERROR_FILENAME_EXCED_RANGE, e_nametoolong},
    {ERROR_FILE_TOO_LARGE, e_fbig},
    {ERROR_NO_DATA, e_pipe},
    {ERROR_PIPE_NOT_CONNECTED, e_pipe},  // wine's, for a pipe whose reader has gone
    {ERROR_DIRECTORY, e_notdir},
    {ERROR_OPERATION_ABORTED, e_intr},
    {ERROR_NO_UNICODE_TRANSLATION, e_ilseq},
    {ERROR_PRIVILEGE_NOT_HELD, e_perm},
    {ERROR_CANT_RESOLVE_FILENAME, e_loop},
    {ERROR_NOT_A_REPARSE_POINT, e_inval},
    {ERROR_INVALID_REPARSE_DATA, e_inval},
    {ERROR_NOT_LOCKED, e_nolck},
};

uint32_t errno_of(DWORD windows)
{
    for (const ErrorRow& row : error_map) {
        if (row.windows == windows)
            return row.code;
    }
    return e_io;
}

uint32_t last_error() { return errno_of(GetLastError()); }

// The UTF-16 of a UTF-8 name, terminated, in room characters.
uint32_t widen(const char* name, wchar_t* wide, size_t room)
{
    if (name[0] == 0) {
        wide[0] = 0;
        return 0;
    }
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, static_cast<int>(room));
    if (n > 0)
        return 0;
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? e_nametoolong : e_ilseq;
}

bool starts_with(const wchar_t* text, const wchar_t* prefix)
{
    for (; *prefix; ++prefix, ++text) {
        if (*text != *prefix)
            return false;
    }
    return true;
}

size_t wide_length(const wchar_t* text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

// name as a full path with the \\?\ prefix (\\?\UNC\ for a share), which
// lifts the limit of MAX_PATH; a device name (NUL, CON, \\.\pipe\...)
// stays as the system writes it.
uint32_t full_path(const char* name, WidePath& path)
{
    WidePath given;
    uint32_t code = widen(name, given.text, wide_max);
    if (code != 0)
        return code;
    if (given.text[0] == 0)
        return e_noent;
    if (starts_with(given.text, L"\\\\?\\") || starts_with(given.text, L"\\\\.\\")) {
        memcpy(path.text, given.text, (wide_length(given.text) + 1) * sizeof(wchar_t));
        return 0;
    }
    constexpr size_t prefix_room = 8;  // \\?\UNC\ at most
    const DWORD n = GetFullPathNameW(given.text, static_cast<DWORD>(wide_max - prefix_room), path.text + prefix_room,
                                     nullptr);
    if (n == 0)
        return last_error();
    if (n >= wide_max - prefix_room)
        return e_nametoolong;
    wchar_t* full = path.text + prefix_room;
    if (starts_with(full, L"\\\\.\\")) {
        memmove(path.text, full, (n + 1) * sizeof(wchar_t));
    } else if (starts_with(full, L"\\\\")) {
        memcpy(path.text, L"\\\\?\\UNC", 7 * sizeof(wchar_t));
        memmove(path.text + 7, full + 1, n * sizeof(wchar_t));  // from the second backslash on
    } else {
        memcpy(path.text, L"\\\\?\\", 4 * sizeof(wchar_t));
        memmove(path.text + 4, full, (n + 1) * sizeof(wchar_t));
    }
    return 0;
}

// The entry of a table of handles (directory_paths, held_files,
// made_files) that is in use for handle, or null.
template <typename Entry, size_t size>
Entry* entry_of(Entry (&table)[size], uint32_t handle)
{
    for (Entry& entry : table) {
        if (entry.in_use && entry.handle == handle)
            return &entry;
    }
    return nullptr;
}

// Keeps path for handle in a free entry of a table of handles with their
// paths (directory_paths, made_files); a full table keeps nothing, and the
// handle is then reached as any other.
template <typename Entry, size_t size>
void keep_path(Entry (&table)[size], uint32_t handle, const WidePath& path)
{
    for (Entry& entry : table) {
        if (!entry.in_use) {
            entry.handle = handle;
            entry.in_use = true;
            memcpy(entry.path.text, path.text, (wide_length(path.text) + 1) * sizeof(wchar_t));
            return;
        }
    }
}

// The directories that host_open_directory_at opened, with the full path
// they were opened by: where the system cannot tell an open directory's
// path (wine's GetFinalPathNameByHandleW fails beyond MAX_PATH), the path
// it was opened by still leads to it, since an open directory without
// delete sharing can be neither renamed nor removed, nor any directory
// above it.
struct DirectoryPath {
    uint32_t handle;
    bool in_use;
    WidePath path;
};
DirectoryPath directory_paths[6];

// Whether name has a root (host_root_length), which the system resolves
// on its own: "C:\", "\", a share, and "C:" alone, which stands for the
// current directory of drive C.
bool is_absolute(const char* name) { return host_root_length(name) != 0; }

// name within directory: the directory's own full path (as the system
// tells it for the open handle), a backslash and the name; "." is the
// directory itself and ".." its parent.  An absolute name and the current
// directory's names are resolved as full paths.
uint32_t path_at(uint32_t directory, const char* name, WidePath& path)
{
    if (directory == working_directory_number || is_absolute(name))
        return full_path(name, path);
    DWORD n = GetFinalPathNameByHandleW(handle_of(directory), path.text, static_cast<DWORD>(wide_max),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= wide_max) {
        const DWORD error = GetLastError();
        const DirectoryPath* known = entry_of(directory_paths, directory);
        if (!known)
            return n == 0 ? errno_of(error) : e_nametoolong;
        n = static_cast<DWORD>(wide_length(known->path.text));
        memcpy(path.text, known->path.text, (n + 1) * sizeof(wchar_t));
    }
    size_t length = n;
    if (strcmp(name, ".") == 0)
        return 0;
    if (strcmp(name, "..") == 0) {
        // Not above the root: \\?\C:\ keeps its backslash.
        size_t cut = length;
        while (cut > 0 && path.text[cut - 1] != L'\\')
            --cut;
        if (cut > 7 || (cut > 0 && !starts_with(path.text, L"\\\\?\\")))
            --cut;
        if (cut > 0 && cut < length && path.text[cut - 1] == L':')
            ++cut;
        path.text[cut] = 0;
        return 0;
    }
    if (length > 0 && path.text[length - 1] != L'\\')
        path.text[length++] = L'\\';
    const uint32_t code = widen(name, path.text + length, wide_max - length);
    if (code != 0)
        return code;
    for (wchar_t* p = path.text + length; *p; ++p) {
        if (*p == L'/')
            *p = L'\\';
    }
    return 0;
}

// UTF-16 to UTF-8 into size bytes: the length, 0 when it does not fit.
size_t narrow(const wchar_t* wide, size_t length, char* text, size_t size)
{
    if (length == 0)
        return 0;
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text, static_cast<int>(size),
                                      nullptr, nullptr);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// ------------------------------------------------ originals held open
//
// The files that host_open_read_at opened, with their identity: where the
// system has no rename that replaces a file that is open (a classic
// rename, as on wine, FAT and Windows before 10), the rename that replaces
// one of them closes it first (host_rename_at), and its host_close later
// closes nothing.
struct HeldFile {
    uint32_t handle;
    HostFileId id;
    bool in_use;
    bool closed;
};
HeldFile held_files[8];

// The files that host_create_new_at made, with the full path they were
// made under: host_rename_at moves such a file through the handle it was
// made with, so that what takes the new name is the file written, not
// whatever its old name leads to by then (another process may rename it
// away and put a file of its own there: the file is open with delete
// sharing).
struct MadeFile {
    uint32_t handle;
    bool in_use;
    WidePath path;
};
MadeFile made_files[2];

bool same_text(const wchar_t* a, const wchar_t* b)
{
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// ------------------------------------------------ names just checked
//
// What host_info_at found last for each of a few names (the commit asks
// of two at a time, the original's and the work file's): an operation on
// a name that the caller has just checked (host_delete_at, the rename that
// closes a held original first) acts on the file that was checked, the
// name opened once and its identity compared through that handle, instead
// of reaching the name again and taking whatever it leads to by then.
// A rename or a removal of a name forgets it.
struct CheckedName {
    uint32_t directory;
    bool in_use;
    HostFileId id;
    char name[256];
};
CheckedName checked_names[4];
size_t next_checked = 0;

CheckedName* checked_entry(uint32_t directory, const char* name)
{
    for (CheckedName& entry : checked_names) {
        if (entry.in_use && entry.directory == directory && strcmp(entry.name, name) == 0)
            return &entry;
    }
    return nullptr;
}

void note_checked(uint32_t directory, const char* name, const HostFileId& id)
{
    if (strlen(name) >= sizeof CheckedName::name)
        return;
    CheckedName* entry = checked_entry(directory, name);
    if (!entry) {
        entry = &checked_names[next_checked];
        next_checked = (next_checked + 1) % (sizeof checked_names / sizeof checked_names[0]);
    }
    entry->directory = directory;
    entry->in_use = true;
    entry->id = id;
    memcpy(entry->name, name, strlen(name) + 1);
}

void forget_checked(uint32_t directory, const char* name)
{
    if (CheckedName* entry = checked_entry(directory, name))
        entry->in_use = false;
}

// Whether path begins with a drive letter and its colon ("C:").
bool has_drive(const char* path)
{
    return ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':';
}

// Past count names from at on, each with the separator after it.
const char* past_names(const char* at, int count)
{
    for (int names = 0; *at && names < count; ++names) {
        while (*at && !host_is_separator(*at))
            ++at;
        if (host_is_separator(*at))
            ++at;
    }
    return at;
}

// The root of a drive: "C:\", or "C:" alone, drive-relative, which the
// system resolves against that drive's current directory, as the root of
// what follows (so that "C:x\s.rc" is the file s.rc in the directory x
// there, and its neighbours are made there too).
size_t drive_root_length(const char* path) { return 2 + (host_is_separator(path[2]) ? 1 : 0); }

}  // namespace

size_t host_root_length(const char* path)
{
    // \\?\C:\ and \\?\UNC\server\share\ (the prefix that lifts MAX_PATH).
    if (host_is_separator(path[0]) && host_is_separator(path[1]) && (path[2] == '?' || path[2] == '.') &&
        host_is_separator(path[3])) {
        const char* rest = path + 4;
        if (has_drive(rest))
            return 4 + drive_root_length(rest);
        if (strncmp(rest, "UNC", 3) == 0 && host_is_separator(rest[3]))
            rest += 4;
        return static_cast<size_t>(past_names(rest, 2) - path);
    }
    // \\server\share\ .
    if (host_is_separator(path[0]) && host_is_separator(path[1]))
        return static_cast<size_t>(past_names(path + 2, 2) - path);
    if (host_is_separator(path[0]))
        return 1;
    if (has_drive(path))
        return drive_root_length(path);
    return 0;
}

// ================================================================ files

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the path names a directory (for the failure of an open that the
// system gives as "access denied").
bool names_directory(const WidePath& path)
{
    const DWORD attributes = GetFileAttributesW(path.text);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The failure of a read or a write: the system refuses one that the
// handle was not opened for with "access denied", which is a bad handle
// for that use, as on POSIX.
uint32_t transfer_error(DWORD error) { return error == ERROR_ACCESS_DENIED ? e_badf : errno_of(error); }

// The type of the file open on h, or the failure of the query (0 when it
// did not fail): FILE_TYPE_UNKNOWN is both a type of its own and the
// answer of a failed query, which only the last error tells apart, so it
// is cleared first.
struct HandleType {
    DWORD type;
    DWORD error;
};

HandleType type_of(HANDLE h)
{
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(h);
    return {type, type == FILE_TYPE_UNKNOWN ? GetLastError() : NO_ERROR};
}

uint32_t open_file(const char* name, DWORD access, DWORD disposition, uint32_t* handle)
{
    WidePath path;
    const uint32_t code = full_path(name, path);
    if (code != 0)
        return code;
    HANDLE h = CreateFileW(path.text, access, share_all, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED && names_directory(path))
            return e_isdir;
        return errno_of(error);
    }
    *handle = number_of(h);
    return 0;
}

}  // namespace

uint32_t host_open_read(const char* name, uint32_t* handle)
{
    return open_file(name, GENERIC_READ, OPEN_EXISTING, handle);
}

uint32_t host_create(const char* name, uint32_t* handle)
{
    // Not CREATE_ALWAYS, which refuses an existing hidden file: opened,
    // then emptied where it is a file on disk.
    const uint32_t code = open_file(name, GENERIC_WRITE, OPEN_ALWAYS, handle);
    if (code != 0)
        return code;
    const HandleType type = type_of(handle_of(*handle));
    uint32_t emptied = 0;
    if (type.error != NO_ERROR)
        emptied = errno_of(type.error);  // not known to be empty
    else if (type.type == FILE_TYPE_DISK)
        emptied = host_empty(*handle);
    if (emptied != 0)
        host_close(*handle);
    return emptied;
}

uint32_t host_open_write(const char* name, uint32_t* handle)
{
    return open_file(name, GENERIC_WRITE, OPEN_ALWAYS, handle);
}

uint32_t host_empty(uint32_t handle)
{
    HANDLE h = handle_of(handle);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
        return last_error();
    return 0;
}

uint32_t host_read(uint32_t handle, void* buffer, uint32_t count, uint32_t* got)
{
    DWORD n = 0;
    if (!ReadFile(handle_of(handle), buffer, count, &n, nullptr)) {
        *got = 0;
        const DWORD error = GetLastError();
        // A pipe whose writer has gone ends its data.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
            return 0;
        return transfer_error(error);
    }
    *got = n;
    return 0;
}

uint32_t host_read_at(uint32_t handle, void* buffer, uint32_t count, uint64_t offset, uint32_t* got)
{
    HANDLE h = handle_of(handle);
    *got = 0;
    // A read at an offset moves a synchronous handle's position: put back.
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(h, zero, &position, FILE_CURRENT))
        return last_error();
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    uint32_t code = 0;
    if (!ReadFile(h, buffer, count, &n, &at)) {
        const DWORD error = GetLastError();
        n = 0;
        if (error != ERROR_HANDLE_EOF)
            code = transfer_error(error);
    }
    // A position not put back fails the read: the next sequential read
    // would take other bytes.
    if (!SetFilePointerEx(h, position, nullptr, FILE_BEGIN) && code == 0)
        code = last_error();
    *got = code == 0 ? n : 0;
    return code;
}

namespace {

// ------------------------------------------------------------ consoles
//
// A console shows the bytes written to it as characters of its own code
// page (437 or 850, not UTF-8): standard output and standard error go to a
// console as UTF-16 through WriteConsoleW instead, so that it shows every
// character of the program's UTF-8 as it is.  The text goes in pieces that
// each end at a character's end; a character that a write cuts (the text
// layer writes out its buffer when full) waits for the rest of its bytes
// from the next write.  A piece that is no UTF-8 goes out as its bytes.

struct ConsoleStream {
    HANDLE asked;  // the handle that console answers for
    bool known;
    bool console;
    uint8_t cut_count;  // the bytes of a character that the last write cut
    char cut[4];
};
ConsoleStream console_output{};
ConsoleStream console_error{};

// Whether h, the stream's standard handle of the moment, is a console.
bool is_console(ConsoleStream& stream, HANDLE h)
{
    if (!stream.known || stream.asked != h) {
        DWORD mode = 0;
        stream.console = h != nullptr && GetConsoleMode(h, &mode);
        stream.asked = h;
        stream.known = true;
    }
    return stream.console;
}

// The bytes of the UTF-8 character that begins with lead (1 for a byte
// that begins none, which the conversion refuses).
size_t character_length(uint8_t lead)
{
    return lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xC0 && lead < 0xE0 ? 2 : 1;
}

// How many of the last bytes of text begin a character that goes on
// beyond it.
size_t cut_at_end(const char* text, size_t length)
{
    for (size_t back = 1; back <= 3 && back <= length; ++back) {
        const auto byte = static_cast<uint8_t>(text[length - back]);
        if ((byte & 0xC0) != 0x80)
            return character_length(byte) > back ? back : 0;
    }
    return 0;
}

uint32_t write_bytes(HANDLE h, const char* from, size_t count)
{
    // A zero count still makes the call, so that a bad handle is reported.
    do {
        DWORD n = 0;
        if (!WriteFile(h, from, static_cast<DWORD>(count), &n, nullptr))
            return transfer_error(GetLastError());
        if (n == 0 && count > 0)
            return e_io;
        from += n;
        count -= n;
    } while (count > 0);
    return 0;
}

// The piece as characters, or as its bytes where it is no UTF-8.  Every
// unit that WriteConsoleW takes short of the whole is written again.
constexpr size_t console_piece = 1024;
uint32_t write_console_piece(HANDLE h, const char* text, size_t length)
{
    wchar_t wide[console_piece];
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(length), wide,
                                      static_cast<int>(console_piece));
    if (n <= 0)
        return write_bytes(h, text, length);
    const wchar_t* from = wide;
    DWORD left = static_cast<DWORD>(n);
    while (left > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(h, from, left, &written, nullptr))
            return transfer_error(GetLastError());
        if (written == 0)
            return e_io;
        from += written;
        left -= written;
    }
    return 0;
}

uint32_t write_console(ConsoleStream& stream, HANDLE h, const char* text, size_t length)
{
    if (stream.cut_count > 0) {
        // The character that the last write cut, completed from this one.
        const size_t wanted = character_length(static_cast<uint8_t>(stream.cut[0]));
        while (stream.cut_count < wanted && length > 0 && (static_cast<uint8_t>(*text) & 0xC0) == 0x80) {
            stream.cut[stream.cut_count++] = *text++;
            --length;
        }
        if (stream.cut_count < wanted && length == 0)
            return 0;
        const size_t count = stream.cut_count;
        stream.cut_count = 0;
        const uint32_t code = write_console_piece(h, stream.cut, count);
        if (code != 0)
            return code;
    }
    const size_t cut = cut_at_end(text, length);
    length -= cut;
    while (length > 0) {
        size_t n = length < console_piece ? length : console_piece;
        if (n < length && cut_at_end(text, n) < n)
            n -= cut_at_end(text, n);
        const uint32_t code = write_console_piece(h, text, n);
        if (code != 0)
            return code;
        text += n;
        length -= n;
    }
    memcpy(stream.cut, text, cut);
    stream.cut_count = static_cast<uint8_t>(cut);
    return 0;
}

// A character still cut when the process ends goes out as its bytes.
void write_cut_characters()
{
    ConsoleStream* const streams[] = {&console_output, &console_error};
    for (ConsoleStream* stream : streams) {
        if (stream->cut_count > 0) {
            (void)write_bytes(stream->asked, stream->cut, stream->cut_count);
            stream->cut_count = 0;
        }
    }
}

}  // namespace

uint32_t host_write(uint32_t handle, const void* buffer, uint32_t count)
{
    HANDLE h = handle_of(handle);
    const char* from = static_cast<const char*>(buffer);
    ConsoleStream* stream = handle == 1 ? &console_output : handle == 2 ? &console_error : nullptr;
    if (stream && count > 0 && is_console(*stream, h))
        return write_console(*stream, h, from, count);
    return write_bytes(h, from, count);
}

uint32_t host_close(uint32_t handle)
{
    if (DirectoryPath* entry = entry_of(directory_paths, handle))
        entry->in_use = false;
    if (MadeFile* made = entry_of(made_files, handle))
        made->in_use = false;
    if (HeldFile* held = entry_of(held_files, handle)) {
        held->in_use = false;
        if (held->closed)
            return 0;
    }
    if (handle <= 2) {
        HANDLE h = handle_of(handle);
        SetStdHandle(handle == 0 ? STD_INPUT_HANDLE : handle == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, nullptr);
        return CloseHandle(h) ? 0 : last_error();
    }
    return CloseHandle(handle_of(handle)) ? 0 : last_error();
}

bool host_is_disk_file(uint32_t handle)
{
    HANDLE h = handle_of(handle);
    const HandleType type = type_of(h);
    if (type.error != NO_ERROR)
        return true;
    if (type.type != FILE_TYPE_DISK)
        return false;
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
        return true;
    return !standard.Directory;
}

uint32_t host_delete(const char* name)
{
    WidePath path;
    const uint32_t code = full_path(name, path);
    if (code != 0)
        return code;
    if (DeleteFileW(path.text))
        return 0;
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED && names_directory(path) ? e_isdir : errno_of(error);
}

uint32_t host_rename(const char* old_name, const char* new_name)
{
    WidePath from;
    WidePath to;
    uint32_t code = full_path(old_name, from);
    if (code == 0)
        code = full_path(new_name, to);
    if (code != 0)
        return code;
    return MoveFileExW(from.text, to.text, MOVEFILE_REPLACE_EXISTING) ? 0 : last_error();
}

const char* host_error_text(uint32_t code)
{
    for (const ErrorText& row : error_texts) {
        if (row.code == code)
            return row.text;
    }
    return "Unknown error";
}

// ============================================ identity and metadata

const uint32_t host_error_no_such_file = e_noent;
const uint32_t host_error_is_directory = e_isdir;
const uint32_t host_error_exists = e_exist;

namespace {

// A moment in the system's ticks (100 ns since 1601) as the seconds and
// nanoseconds since 1970.
HostTime time_of(LARGE_INTEGER ticks)
{
    constexpr int64_t ticks_1601_to_1970 = 116444736000000000;
    constexpr int64_t per_second = 10000000;
    const int64_t since = ticks.QuadPart - ticks_1601_to_1970;
    int64_t seconds = since / per_second;
    int64_t rest = since % per_second;
    if (rest < 0) {
        rest += per_second;
        --seconds;
    }
    return {seconds, static_cast<uint32_t>(rest * 100)};
}

// Pipes and character devices have no identity on disk: each handle is a
// file of its own.
constexpr uint64_t no_volume = host_device_none;

// The file's identity: its volume's serial number and its file number.
// GetFileInformationByHandleEx first: wine's GetFileInformationByHandle
// fails on a standard handle inherited from the parent that is a file.
//
// A volume serial number of 0 is what wine gives a handle of a Unix file
// that the process inherited (a redirection of the shell's), whose volume
// it cannot tell (its GetVolumeInformationByHandleW fails there too); the
// same file opened by a name has the serial number of the drive the name
// is on, which is not the one of every other drive wine maps the same Unix
// file system to.  Such a volume is not told (host_device_unknown), and
// the file number decides alone.  A volume of Windows has a serial number.
uint64_t volume_of(DWORD64 serial) { return serial != 0 ? serial : host_device_unknown; }

bool identity_of(HANDLE h, HostFileId* id)
{
    FILE_ID_INFO identity{};
    if (GetFileInformationByHandleEx(h, FileIdInfo, &identity, sizeof identity)) {
        uint64_t low = 0;
        uint64_t high = 0;
        memcpy(&low, identity.FileId.Identifier, 8);
        memcpy(&high, identity.FileId.Identifier + 8, 8);
        id->device = volume_of(identity.VolumeSerialNumber);
        id->inode = low ^ high;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(h, &information)) {
        id->device = volume_of(information.dwVolumeSerialNumber);
        id->inode = (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
        return true;
    }
    return false;
}

bool is_link_tag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

uint32_t info_of(HANDLE h, uint32_t number, HostFileInfo* info)
{
    memset(info, 0, sizeof *info);
    const HandleType type = type_of(h);
    if (type.error != NO_ERROR)
        return errno_of(type.error);
    if (type.type != FILE_TYPE_DISK) {
        info->kind = type.type == FILE_TYPE_PIPE ? host_kind_fifo : host_kind_other;
        info->id = {no_volume, number};
        info->permissions = 0666;
        info->links = 1;
        return 0;
    }
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
        return last_error();
    if (!identity_of(h, &info->id))
        return last_error();
    info->kind = standard.Directory ? host_kind_directory : host_kind_regular;
    if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && is_link_tag(tag.ReparseTag))
            info->kind = host_kind_link;
    }
    // The read-only attribute is the one permission a file has here.
    info->permissions = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (standard.Directory)
        info->permissions |= 0111;
    info->links = standard.NumberOfLinks;
    info->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    info->modified = time_of(basic.LastWriteTime);
    info->changed = time_of(basic.ChangeTime);
    return 0;
}

// What name is, opened only to be asked (which no sharing mode refuses).
uint32_t info_of_path(const WidePath& path, bool follow, HostFileInfo* info)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileW(path.text, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    const uint32_t code = info_of(h, number_of(h), info);
    CloseHandle(h);
    return code;
}

}  // namespace

uint32_t host_info_of_handle(uint32_t handle, HostFileInfo* info)
{
    if (HeldFile* held = entry_of(held_files, handle); held && held->closed)
        return e_badf;
    return info_of(handle_of(handle), handle, info);
}

uint32_t host_info_of_name(const char* name, HostFileInfo* info)
{
    WidePath path;
    const uint32_t code = full_path(name, path);
    return code != 0 ? code : info_of_path(path, true, info);
}

uint32_t host_set_permissions(uint32_t handle, uint32_t permissions)
{
    HANDLE h = handle_of(handle);
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return last_error();
    DWORD attributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if ((permissions & 0222) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    // Zero times and attributes are left as they are.
    FILE_BASIC_INFO change{};
    change.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change) ? 0 : last_error();
}

uint32_t host_sync(uint32_t handle)
{
    HANDLE h = handle_of(handle);
    FILE_STANDARD_INFO standard{};
    if (type_of(h).type != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) || !standard.Directory)
        return FlushFileBuffers(h) ? 0 : last_error();
    // A directory's entries (a rename into it) go to disk with a flush of
    // the directory itself, which the system does only through a handle
    // that may change it: the directory handles here are opened to be
    // read, so it is opened again for adding files, the right that the
    // caller has used there.  Where that is refused, or the file system
    // flushes no directory, the failure is told: the caller warns that
    // the result may not survive a power loss.
    HANDLE writer = ReOpenFile(h, FILE_ADD_FILE | SYNCHRONIZE, share_all, FILE_FLAG_BACKUP_SEMANTICS);
    if (writer == INVALID_HANDLE_VALUE)
        return last_error();
    const BOOL flushed = FlushFileBuffers(writer);
    const uint32_t code = flushed ? 0 : last_error();
    CloseHandle(writer);
    return code;
}

// ================================== names relative to a directory

const uint32_t host_working_directory = working_directory_number;

uint32_t host_open_directory_at(uint32_t directory, const char* name, bool, bool follow, uint32_t* handle)
{
    WidePath path;
    uint32_t code = path_at(directory, name, path);
    if (code != 0)
        return code;
    // Without delete sharing: the directory keeps its path while it is open.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileW(path.text, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    HostFileInfo info;
    code = info_of(h, number_of(h), &info);
    if (code == 0 && info.kind != host_kind_directory)
        code = info.kind == host_kind_link ? e_loop : e_notdir;
    if (code != 0) {
        CloseHandle(h);
        return code;
    }
    *handle = number_of(h);
    keep_path(directory_paths, *handle, path);
    return 0;
}

uint32_t host_info_at(uint32_t directory, const char* name, HostFileInfo* info)
{
    WidePath path;
    uint32_t code = path_at(directory, name, path);
    if (code == 0)
        code = info_of_path(path, false, info);
    if (code == 0)
        note_checked(directory, name, info->id);
    else
        forget_checked(directory, name);
    return code;
}

namespace {

// The reparse data of a symbolic link or a junction, as the system keeps
// it: the names are UTF-16 within path_buffer, at byte offsets.
struct ReparseData {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
};
constexpr size_t symlink_flags_size = 4;  // a symbolic link's flags, which a junction has not

}  // namespace

uint32_t host_read_link_at(uint32_t directory, const char* name, char* target, size_t size, size_t* length)
{
    WidePath path;
    uint32_t code = path_at(directory, name, path);
    if (code != 0)
        return code;
    HANDLE h = CreateFileW(path.text, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    alignas(8) static uint8_t data[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    DWORD got = 0;
    const BOOL read = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, sizeof data, &got, nullptr);
    code = read ? 0 : last_error();
    CloseHandle(h);
    if (code != 0)
        return code;
    ReparseData header;
    if (got < sizeof header)
        return e_inval;
    memcpy(&header, data, sizeof header);
    if (!is_link_tag(header.tag))
        return e_inval;
    const size_t names_at = sizeof header + (header.tag == IO_REPARSE_TAG_SYMLINK ? symlink_flags_size : 0);
    // The name a user gave, else the system's (\??\C:\...) without its prefix.
    size_t offset = header.print_offset;
    size_t bytes = header.print_length;
    if (bytes == 0) {
        offset = header.substitute_offset;
        bytes = header.substitute_length;
    }
    if (names_at + offset + bytes > got)
        return e_inval;
    const auto* wide = reinterpret_cast<const wchar_t*>(data + names_at + offset);
    size_t count = bytes / sizeof(wchar_t);
    if (header.print_length == 0 && count >= 4 && wide[0] == L'\\' && wide[1] == L'?' && wide[2] == L'?' &&
        wide[3] == L'\\') {
        wide += 4;
        count -= 4;
    }
    if (count == 0) {
        *length = 0;
        return 0;
    }
    const size_t n = narrow(wide, count, target, size - 1);
    if (n == 0)
        return e_nametoolong;
    *length = n;
    return 0;
}

uint32_t host_open_read_at(uint32_t directory, const char* name, uint32_t* handle)
{
    WidePath path;
    uint32_t code = path_at(directory, name, path);
    if (code != 0)
        return code;
    // Others may read it, and rename or remove its name, but no one may
    // open it for writing while it is open here; one who has it open for
    // writing already makes this open fail (a sharing violation).
    HANDLE h = CreateFileW(path.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED && names_directory(path) ? e_isdir : errno_of(error);
    }
    HostFileInfo info;
    code = info_of(h, number_of(h), &info);
    if (code == 0 && info.kind == host_kind_link)
        code = e_loop;
    if (code != 0) {
        CloseHandle(h);
        return code;
    }
    *handle = number_of(h);
    for (HeldFile& held : held_files) {
        if (!held.in_use) {
            held = HeldFile{*handle, info.id, true, false};
            break;
        }
    }
    return 0;
}

uint32_t host_create_new_at(uint32_t directory, const char* name, uint32_t* handle)
{
    WidePath path;
    const uint32_t code = path_at(directory, name, path);
    if (code != 0)
        return code;
    // Its security descriptor and attributes are set through this handle
    // (host_set_attribute); its name moves through another one
    // (host_rename_at), which delete sharing lets open.
    HANDLE h = CreateFileW(path.text,
                           GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    *handle = number_of(h);
    keep_path(directory_paths, *handle, path);
    return 0;
}

namespace {

// The rename info of FileRenameInfoEx: flags where the classic record has
// its ReplaceIfExists byte.
struct RenameRecord {
    DWORD flags;
    HANDLE root;
    DWORD name_bytes;
    wchar_t name[wide_max];
};
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;
constexpr DWORD rename_ignore_read_only = 0x40;
// The class's number (Windows 10 1709), which the headers give only to a
// build for that version and later.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Whether a failure of the rename with POSIX semantics means only that the
// system or the file system has none (an unknown class or flag).
bool posix_rename_not_offered(DWORD error)
{
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Closes the originals held open here that name, within directory, was
// found to be when the caller checked it (checked_names), or else that its
// path to leads to now (held_files).
void close_held_at(uint32_t directory, const char* name, const WidePath& to)
{
    HostFileInfo target{};
    if (const CheckedName* checked = checked_entry(directory, name))
        target.id = checked->id;
    else if (info_of_path(to, false, &target) != 0)
        return;
    for (HeldFile& held : held_files) {
        HostFileInfo held_info{};
        held_info.id = held.id;
        if (held.in_use && !held.closed && host_same_file(held_info, target)) {
            CloseHandle(handle_of(held.handle));
            held.closed = true;
        }
    }
}

}  // namespace

uint32_t host_rename_at(uint32_t directory, const char* old_name, const char* new_name)
{
    static WidePath from;
    static WidePath to;
    static RenameRecord record;
    uint32_t code = path_at(directory, old_name, from);
    if (code == 0)
        code = path_at(directory, new_name, to);
    if (code != 0)
        return code;
    // A file made here moves through the handle it was made with; any
    // other is opened by its name for the move.
    const MadeFile* made = nullptr;
    for (const MadeFile& entry : made_files) {
        if (entry.in_use && same_text(entry.path.text, from.text))
            made = &entry;
    }
    HANDLE h = made ? handle_of(made->handle)
                    : CreateFileW(from.text, DELETE | SYNCHRONIZE, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    // The name is the system's own form of the full path.
    const size_t length = wide_length(to.text);
    record.root = nullptr;
    memcpy(record.name, to.text, (length + 1) * sizeof(wchar_t));
    if (starts_with(record.name, L"\\\\?\\"))
        record.name[1] = L'?';  // \??\: the system's name of the same path
    record.name_bytes = static_cast<DWORD>(length * sizeof(wchar_t));
    const DWORD record_size = static_cast<DWORD>(offsetof(RenameRecord, name) + (length + 1) * sizeof(wchar_t));
    // In one step, where the system has it (Windows 10 1709 and later, on
    // NTFS): the POSIX-semantics rename replaces the target also while it
    // is open (with delete sharing, as the original is here), and a
    // read-only one.
    record.flags = rename_replace_if_exists | rename_posix_semantics | rename_ignore_read_only;
    BOOL renamed = SetFileInformationByHandle(h, file_rename_info_ex, &record, record_size);
    DWORD error = renamed ? NO_ERROR : GetLastError();
    if (!renamed && posix_rename_not_offered(error)) {
        // A classic rename, which refuses a target that is open: the
        // original that this process holds open under the target name is
        // closed first.  Another process that opens it in the moment
        // between makes the rename fail, and the target stays as it was.
        close_held_at(directory, new_name, to);
        record.flags = rename_replace_if_exists;  // the classic record's ReplaceIfExists
        renamed = SetFileInformationByHandle(h, FileRenameInfo, &record, record_size);
        error = renamed ? NO_ERROR : GetLastError();
    }
    if (!made)
        CloseHandle(h);
    forget_checked(directory, old_name);
    forget_checked(directory, new_name);
    return renamed ? 0 : errno_of(error);
}

uint32_t host_exchange_at(uint32_t, const char*, const char*)
{
    // Windows has no exchange of two names.
    return e_nosys;
}

bool host_exchange_not_offered(uint32_t code)
{
    return code == e_inval || code == e_nosys || code == e_opnotsupp || code == e_perm;
}

namespace {

// FILE_DISPOSITION_INFO_EX (Windows 10 1709 and later): the flags where
// the classic record has its DeleteFile byte.
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_posix_semantics = 0x2;
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Deletes the file open on h (with DELETE access): its name goes at once
// where the system has the POSIX semantics (also while others have it
// open), else when its last handle closes.
bool delete_by_handle(HANDLE h)
{
    DWORD flags = disposition_delete | disposition_posix_semantics;
    if (SetFileInformationByHandle(h, file_disposition_info_ex, &flags, sizeof flags))
        return true;
    if (!posix_rename_not_offered(GetLastError()))
        return false;
    FILE_DISPOSITION_INFO classic{};
    classic.DeleteFile = TRUE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic);
}

}  // namespace

uint32_t host_delete_at(uint32_t directory, const char* name)
{
    WidePath path;
    uint32_t code = path_at(directory, name, path);
    if (code != 0)
        return code;
    // The name itself, a link not followed; no directory (as DeleteFileW,
    // which refuses one: access denied).
    HANDLE h = CreateFileW(path.text, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    // Where the caller has just checked the name, only the file it found
    // goes: another that has taken the name since is left (the name leads
    // to nothing of the caller's).
    if (const CheckedName* checked = checked_entry(directory, name)) {
        HostFileInfo now{};
        HostFileInfo expected{};
        expected.id = checked->id;
        code = identity_of(h, &now.id) ? 0 : last_error();
        if (code == 0 && !host_same_file(now, expected))
            code = e_noent;
    }
    if (code == 0 && !delete_by_handle(h))
        code = last_error();
    CloseHandle(h);
    forget_checked(directory, name);
    return code;
}

// ================================== locks, owners and attributes

// The attribute names of a file here: its discretionary ACL and its owner,
// as a self-relative security descriptor, and the attributes that say how
// the file is shown and kept (hidden, system, archive, not indexed), four
// bytes in the processor's order.  The read-only attribute goes with the
// permission bits.
const char* const host_access_acl = "win32.dacl";

namespace {

constexpr char attributes_name[] = "win32.attributes";
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A file system without security descriptors (FAT) answers with these.
uint32_t security_error(DWORD error)
{
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ? e_opnotsupp : errno_of(error);
}

// The owner that the security descriptor names, onto the file open on h,
// where the process may give it: a process may make a file's owner only
// its user, a group of its token that may own files, or anyone with the
// restore privilege.  One that it may not give is left, as cp leaves the
// owner on POSIX when not run by root.  The handle is opened again for
// the right to change the owner, which the file's ACL may not give.
uint32_t give_owner(HANDLE h, PSECURITY_DESCRIPTOR security)
{
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(security, &owner, &defaulted) || !owner)
        return 0;
    alignas(8) uint8_t current[256];
    DWORD needed = 0;
    PSID now = nullptr;
    if (GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, current, sizeof current, &needed) &&
        GetSecurityDescriptorOwner(current, &now, &defaulted) && now && EqualSid(now, owner))
        return 0;
    const auto left = [](DWORD error) {
        return error == ERROR_INVALID_OWNER || error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD
                   ? 0
                   : security_error(error);
    };
    HANDLE writer = ReOpenFile(h, WRITE_OWNER, share_all, 0);
    if (writer == INVALID_HANDLE_VALUE)
        return left(GetLastError());
    const BOOL given = SetKernelObjectSecurity(writer, OWNER_SECURITY_INFORMATION, security);
    const DWORD error = given ? NO_ERROR : GetLastError();
    CloseHandle(writer);
    return given ? 0 : left(error);
}

// The lock is one byte far beyond any file's end, which keeps another
// process's reads and writes of the file free (a lock on Windows bars
// them in its range) and still meets every other lock of this layer.
constexpr DWORD lock_offset_low = 0xFFFFFFFE;
constexpr DWORD lock_offset_high = 0x7FFFFFFF;

}  // namespace

const uint32_t host_error_would_block = e_again;
const uint32_t host_error_no_locks = e_nolck;
const uint32_t host_error_bad_handle = e_badf;
const uint32_t host_error_not_supported = e_opnotsupp;
const uint32_t host_error_not_implemented = e_nosys;
const uint32_t host_error_not_permitted = e_perm;
const uint32_t host_error_access_denied = e_acces;
const uint32_t host_error_invalid = e_inval;
const uint32_t host_error_no_data = e_nodata;
const uint32_t host_error_loop = e_loop;
const uint32_t host_error_not_directory = e_notdir;
const uint32_t host_error_name_too_long = e_nametoolong;
const uint32_t host_error_list_too_long = e_2big;
const uint32_t host_error_range = e_range;

uint32_t host_lock(uint32_t handle, bool wait)
{
    OVERLAPPED at{};
    at.Offset = lock_offset_low;
    at.OffsetHigh = lock_offset_high;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(handle_of(handle), flags, 0, 1, 0, &at))
        return 0;
    const DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? e_again : errno_of(error);
}

uint32_t host_set_owner(uint32_t, uint32_t, uint32_t)
{
    // A file's owner is a part of its security descriptor here, which a new
    // file takes from its maker; every file has owner and group 0 in
    // HostFileInfo, so nothing asks for another.  The original's owner
    // goes with its ACL (host_set_attribute).
    return 0;
}

uint32_t host_list_attributes(uint32_t, char* names, size_t size, size_t* length)
{
    constexpr char list[] = "win32.dacl\0win32.attributes";
    *length = sizeof list;
    if (size == 0)
        return 0;
    if (size < sizeof list)
        return e_range;
    memcpy(names, list, sizeof list);
    return 0;
}

uint32_t host_get_attribute(uint32_t handle, const char* name, void* value, size_t size, size_t* length)
{
    HANDLE h = handle_of(handle);
    if (strcmp(name, host_access_acl) == 0) {
        DWORD needed = 0;
        if (GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    static_cast<PSECURITY_DESCRIPTOR>(value),
                                    static_cast<DWORD>(size), &needed)) {
            *length = GetSecurityDescriptorLength(static_cast<PSECURITY_DESCRIPTOR>(value));
            return 0;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_INSUFFICIENT_BUFFER) {
            *length = needed;
            return size == 0 ? 0 : e_range;
        }
        return security_error(error);
    }
    if (strcmp(name, attributes_name) == 0) {
        FILE_BASIC_INFO basic{};
        if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
            return last_error();
        const DWORD attributes = basic.FileAttributes & kept_attributes;
        *length = sizeof attributes;
        if (size == 0)
            return 0;
        if (size < sizeof attributes)
            return e_range;
        memcpy(value, &attributes, sizeof attributes);
        return 0;
    }
    return e_nodata;
}

uint32_t host_set_attribute(uint32_t handle, const char* name, const void* value, size_t length)
{
    HANDLE h = handle_of(handle);
    if (strcmp(name, host_access_acl) == 0) {
        // A copy as it is, inherited entries and protection included.  The
        // owner first, while the ACL is still the one the file was made
        // with, which gives its maker every right.
        const auto security = const_cast<void*>(value);
        if (length == 0 || !IsValidSecurityDescriptor(security))
            return e_inval;
        const uint32_t code = give_owner(h, security);
        if (code != 0)
            return code;
        return SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, security) ? 0 : security_error(GetLastError());
    }
    if (strcmp(name, attributes_name) == 0) {
        DWORD wanted = 0;
        if (length != sizeof wanted)
            return e_inval;
        memcpy(&wanted, value, sizeof wanted);
        FILE_BASIC_INFO basic{};
        if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
            return last_error();
        const DWORD attributes = (basic.FileAttributes & ~kept_attributes) | (wanted & kept_attributes);
        FILE_BASIC_INFO change{};
        change.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
        return SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change) ? 0 : last_error();
    }
    return e_opnotsupp;
}

uint32_t host_remove_attribute(uint32_t, const char* name)
{
    // A file always has both; nothing else can be set.
    return strcmp(name, host_access_acl) == 0 || strcmp(name, attributes_name) == 0 ? e_opnotsupp : e_nodata;
}

uint32_t host_random(void* buffer, size_t count)
{
    const NTSTATUS status = BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(count),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return status >= 0 ? 0 : e_io;
}

// ========================================================= interrupts
//
// Ctrl-C, Ctrl-Break and the closing of the console window reach the
// process as console events, each on a thread of its own that the system
// starts for it, while the main thread goes on.  The code above expects
// what a signal does on POSIX: the program stops while the hook runs, and
// an event that comes while the interrupts are held waits for their
// release.  So the event's thread, unless the interrupts are held, stops
// the main thread (SuspendThread) before it runs the hook, and then lets
// the system's own handler end the process; while they are held, it only
// records the event, and the release, on the main thread, runs the hook
// and ends the process as the system's handler would.  (A main thread
// stopped inside a call of the system that holds one of the process's
// locks, the heap's, keeps it while the hook runs, whose calls may then
// wait for it: the price of stopping the program, as a signal handler on
// POSIX may use only what is safe there.)

namespace {

HostInterruptHook interrupt_hook = nullptr;
HANDLE main_thread = nullptr;
// Over the three below: whether the interrupts are held, whether an event
// came meanwhile, and whether the process is ending by an event (the main
// thread stopped or stopping).
SRWLOCK interrupt_lock = SRWLOCK_INIT;
bool interrupts_held = false;
bool event_waiting = false;
bool ending_by_event = false;

// For a thread that the process's ending by an event ends.
[[noreturn]] void wait_for_the_ending()
{
    for (;;)
        Sleep(INFINITE);
}

// What the system's handler ends the process with for every event.
constexpr UINT event_exit_code = static_cast<UINT>(STATUS_CONTROL_C_EXIT);

BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    AcquireSRWLockExclusive(&interrupt_lock);
    if (ending_by_event || interrupts_held) {
        // Another event's thread ends the process, or the release will.
        event_waiting = true;
        ReleaseSRWLockExclusive(&interrupt_lock);
        wait_for_the_ending();
    }
    ending_by_event = true;
    ReleaseSRWLockExclusive(&interrupt_lock);
    if (main_thread)
        SuspendThread(main_thread);
    if (interrupt_hook)
        interrupt_hook();
    // The next handler, the system's own, ends the process as it would
    // have (exit code 0xC000013A).
    return FALSE;
}

}  // namespace

void host_catch_interrupts(HostInterruptHook hook)
{
    interrupt_hook = hook;
    if (!main_thread)
        main_thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetCurrentThreadId());
    // Ctrl-C that the parent turned off (CREATE_NEW_PROCESS_GROUP, or
    // SetConsoleCtrlHandler(NULL, TRUE)) reaches no handler: it stays off.
    // Not checked, as the POSIX host does not check its sigaction: the
    // call fails only when the system cannot allocate its entry, and then
    // each event keeps the system's own handling, which ends the process
    // (without the hook), as a signal keeps its default action.
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

void host_hold_interrupts()
{
    AcquireSRWLockExclusive(&interrupt_lock);
    if (ending_by_event) {
        // The event's thread is stopping this one to run the hook.
        ReleaseSRWLockExclusive(&interrupt_lock);
        wait_for_the_ending();
    }
    interrupts_held = true;
    ReleaseSRWLockExclusive(&interrupt_lock);
}

void host_release_interrupts()
{
    AcquireSRWLockExclusive(&interrupt_lock);
    interrupts_held = false;
    const bool end = event_waiting && !ending_by_event;
    if (end)
        ending_by_event = true;
    ReleaseSRWLockExclusive(&interrupt_lock);
    if (!end)
        return;
    if (interrupt_hook)
        interrupt_hook();
    ExitProcess(event_exit_code);
}

// Windows has no signals that the C library keeps for itself.
void host_ignore_library_signals() {}

// ============================================================ process

// A write beyond a limit fails here anyway.
void host_ignore_file_size_signal() {}

// A standard handle that the process did not get is a null handle, on
// which every use fails as on a closed one; no file opened later takes its
// number, since 0, 1 and 2 always ask GetStdHandle.
void host_guard_std_handles() {}

size_t host_program_file(char* path, size_t size)
{
    static wchar_t wide[wide_max];
    const DWORD n = GetModuleFileNameW(nullptr, wide, static_cast<DWORD>(wide_max));
    if (n == 0 || n >= wide_max)
        return 0;
    const wchar_t* from = wide;
    DWORD count = n;
    if (starts_with(wide, L"\\\\?\\") && !starts_with(wide, L"\\\\?\\UNC\\")) {
        from += 4;
        count -= 4;
    }
    const size_t length = narrow(from, count, path, size - 1);
    return length < size ? length : 0;
}

namespace {

// The arguments in UTF-8: the text of the command line and the pointers
// into it, as argv is (argv[argc] null).
constexpr size_t argument_text_max = 3 * wide_max + 1;
constexpr size_t arguments_max = wide_max / 2 + 2;
char argument_text[argument_text_max];
char* argument_list[arguments_max];

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

// The command line split as Microsoft's C libraries split it: the program
// name up to a blank, or within double quotes; then arguments separated by
// blanks (space, tab), where double quotes group, 2n backslashes before a
// double quote are n backslashes and the quote groups, 2n+1 are n and a
// literal quote, two double quotes inside a group are one literal quote,
// and backslashes before anything else are themselves.
void host_arguments(int* argc, char*** argv)
{
    static wchar_t piece[wide_max];
    const wchar_t* line = GetCommandLineW();
    size_t text_at = 0;
    int count = 0;
    bool full = false;
    // One argument (in piece) onto the list, in UTF-8.
    auto take = [&](size_t length) {
        if (full || count + 1 >= static_cast<int>(arguments_max)) {
            full = true;
            return;
        }
        const size_t n = narrow(piece, length, argument_text + text_at, argument_text_max - text_at - 1);
        if (length > 0 && n == 0) {
            full = true;
            return;
        }
        argument_list[count++] = argument_text + text_at;
        text_at += n;
        argument_text[text_at++] = 0;
    };
    size_t at = 0;
    size_t n = 0;
    // The program name: no backslash rule.
    if (line[at] == L'"') {
        ++at;
        while (line[at] && line[at] != L'"' && n < wide_max)
            piece[n++] = line[at++];
        if (line[at] == L'"')
            ++at;
    } else {
        while (line[at] && !is_blank(line[at]) && n < wide_max)
            piece[n++] = line[at++];
    }
    take(n);
    for (;;) {
        while (is_blank(line[at]))
            ++at;
        if (!line[at])
            break;
        n = 0;
        bool quoted = false;
        while (line[at] && (quoted || !is_blank(line[at])) && n < wide_max) {
            size_t backslashes = 0;
            while (line[at] == L'\\') {
                ++backslashes;
                ++at;
            }
            if (line[at] == L'"') {
                for (size_t i = 0; i < backslashes / 2 && n < wide_max; ++i)
                    piece[n++] = L'\\';
                if (backslashes % 2 == 1) {
                    if (n < wide_max)
                        piece[n++] = L'"';
                    ++at;
                } else if (quoted && line[at + 1] == L'"') {
                    if (n < wide_max)
                        piece[n++] = L'"';
                    at += 2;
                } else {
                    quoted = !quoted;
                    ++at;
                }
                continue;
            }
            for (size_t i = 0; i < backslashes && n < wide_max; ++i)
                piece[n++] = L'\\';
            if (line[at] && (quoted || !is_blank(line[at])) && n < wide_max)
                piece[n++] = line[at++];
        }
        take(n);
    }
    if (full)
        return;  // the entry point's own arguments, then
    argument_list[count] = nullptr;
    *argc = count;
    *argv = argument_list;
}

void host_write_error(const void* text, size_t length)
{
    // Nothing to tell of a failure here.
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    const char* from = static_cast<const char*>(text);
    if (length > 0 && is_console(console_error, h))
        (void)write_console(console_error, h, from, length);
    else if (length > 0)
        (void)write_bytes(h, from, length);
}

void host_exit(int32_t code)
{
    write_cut_characters();
    ExitProcess(static_cast<UINT>(code));
}

uint32_t host_thread_id() { return GetCurrentThreadId(); }

extern "C" IMAGE_DOS_HEADER __ImageBase;

uintptr_t host_load_base() { return reinterpret_cast<uintptr_t>(&__ImageBase); }

// ============================================================= faults

namespace {

HostFaultHandler fault_handler = nullptr;

// Each Windows exception code that is a fault of the program, and the
// frame's code for it (exceptions.h).  Only the access violation and the
// breakpoint have the same number in both; C0000094, an integer division
// by zero here, is the frame's denormal operand.  Every other code (a
// debugger's, a C++ exception, a guard page that the system grows the
// stack through) is left to the system.
struct FaultRow {
    DWORD windows;
    uint32_t code;
};

constexpr FaultRow fault_table[] = {
    {EXCEPTION_ACCESS_VIOLATION, xcpt_access_violation},
    {EXCEPTION_IN_PAGE_ERROR, xcpt_access_violation},
    {EXCEPTION_DATATYPE_MISALIGNMENT, xcpt_access_violation},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, xcpt_array_bounds_exceeded},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, xcpt_integer_divide_by_zero},
    {EXCEPTION_INT_OVERFLOW, xcpt_integer_overflow},
    {EXCEPTION_FLT_DENORMAL_OPERAND, xcpt_float_denormal_operand},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, xcpt_float_divide_by_zero},
    {EXCEPTION_FLT_INEXACT_RESULT, xcpt_float_inexact_result},
    {EXCEPTION_FLT_INVALID_OPERATION, xcpt_float_invalid_operation},
    {EXCEPTION_FLT_OVERFLOW, xcpt_float_overflow},
    {EXCEPTION_FLT_STACK_CHECK, xcpt_float_stack_check},
    {EXCEPTION_FLT_UNDERFLOW, xcpt_float_underflow},
    {STATUS_FLOAT_MULTIPLE_FAULTS, xcpt_float_invalid_operation},
    {STATUS_FLOAT_MULTIPLE_TRAPS, xcpt_float_invalid_operation},
    {EXCEPTION_PRIV_INSTRUCTION, xcpt_privileged_instruction},
    {EXCEPTION_ILLEGAL_INSTRUCTION, xcpt_illegal_instruction},
    {EXCEPTION_STACK_OVERFLOW, xcpt_unable_to_grow_stack},
    {EXCEPTION_BREAKPOINT, xcpt_breakpoint},
    {EXCEPTION_SINGLE_STEP, xcpt_single_step},
};

// The stack's reserved region, from the thread's own limits.
ULONG_PTR stack_low = 0;
ULONG_PTR stack_high = 0;

// An access just below the stack pointer that faults (the guard page spent
// by an earlier overflow) is the stack running into its limit as well.
bool is_stack_overflow(uintptr_t address, uintptr_t stack_pointer)
{
    constexpr uintptr_t reach = uintptr_t{64} * 1024;
    return address >= stack_low && address < stack_high && address + reach >= stack_pointer;
}

// The stack probe of every frame larger than a page (libgcc's): its
// pushes of rcx and rax lie between the stack pointer at the fault and the
// return address into the routine whose frame it probes.
extern "C" void ___chkstk_ms();
constexpr uintptr_t probe_size = 64;
constexpr uintptr_t probe_pushes = 16;

// Where the fault is reported: where the processor raised it, but for a
// stack overflow in the probe, the routine that called the probe, which is
// the one whose frame did not fit.
uintptr_t fault_address(const EXCEPTION_RECORD* record, const CONTEXT* context, uint32_t code)
{
    const auto address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
    const auto probe = reinterpret_cast<uintptr_t>(&___chkstk_ms);
    if (code == xcpt_unable_to_grow_stack && address >= probe && address < probe + probe_size) {
        uintptr_t return_address = 0;
        memcpy(&return_address, reinterpret_cast<const void*>(host_cpu::stack_pointer(context) + probe_pushes),
               sizeof return_address);
        // The call's own address (the return address is the next
        // instruction, which may already be another line's).
        return return_address - 1;
    }
    return address;
}

// The stack that the ending of a stack overflow runs on: the thread's own
// has a page or two left, which wine spends on its dispatch alone (its
// SetThreadStackGuarantee reserves nothing).
alignas(16) char overflow_stack[128 * 1024];

[[noreturn]] void end_stack_overflow(uint32_t code, uintptr_t address)
{
    if (fault_handler)
        fault_handler(code, address);
    // Declined: the process ends as the system ends it for an overflow.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(EXCEPTION_STACK_OVERFLOW));
    for (;;) {
    }
}

// Goes on at end_stack_overflow(code, address), on overflow_stack, as if
// called there: 16-byte aligned behind the return address, the four
// registers' home area above it.
LONG continue_on_overflow_stack(CONTEXT* context, uint32_t code, uintptr_t address)
{
    const uintptr_t top = (reinterpret_cast<uintptr_t>(overflow_stack) + sizeof overflow_stack) & ~uintptr_t{15};
    context->Rsp = top - 32 - 8;
    context->Rip = reinterpret_cast<DWORD64>(&end_stack_overflow);
    context->Rcx = code;
    context->Rdx = address;
    return EXCEPTION_CONTINUE_EXECUTION;
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* pointers)
{
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    uint32_t code = 0;
    bool fault = false;
    for (const FaultRow& row : fault_table) {
        if (row.windows == record->ExceptionCode) {
            code = row.code;
            fault = true;
            break;
        }
    }
    if (!fault)
        return EXCEPTION_CONTINUE_SEARCH;
    if (code == xcpt_access_violation && record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
        record->NumberParameters >= 2 &&
        is_stack_overflow(static_cast<uintptr_t>(record->ExceptionInformation[1]),
                          host_cpu::stack_pointer(pointers->ContextRecord)))
        code = xcpt_unable_to_grow_stack;
    const uintptr_t address = fault_address(record, pointers->ContextRecord, code);
    if (code == xcpt_unable_to_grow_stack)
        return continue_on_overflow_stack(pointers->ContextRecord, code, address);
    if (fault_handler)
        fault_handler(code, address);
    // Declined: the system's own handling (the process ends with the code).
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void host_install_fault_handler(HostFaultHandler handler)
{
    fault_handler = handler;
    // Neither is checked, as the POSIX host checks neither sigaltstack nor
    // sigaction: a failure cannot let the program run on past a fault.
    // Without the guarantee the ending of an overflow still runs, on
    // overflow_stack (wine's guarantee reserves nothing anyway); without
    // the handler, which the system fails to add only when it cannot
    // allocate its entry, each fault keeps the system's own handling,
    // which ends the process with the fault's code, without the report.
    ULONG guarantee = 64 * 1024;
    (void)SetThreadStackGuarantee(&guarantee);
    (void)AddVectoredExceptionHandler(1, on_exception);
}

void host_init_fpu() { (void)host_cpu::init_fpu(); }

bool host_integer_division_traps() { return host_cpu::integer_division_traps; }
bool host_float_traps() { return host_cpu::float_traps(); }
const char* host_cpu_name() { return host_cpu::cpu_name; }
void host_breakpoint() { host_cpu::breakpoint(); }
void host_illegal_instruction() { host_cpu::illegal_instruction(); }

void host_note_stack(uintptr_t)
{
    // The frame's top is its own; the limits of the whole stack are the
    // thread's.
    GetCurrentThreadStackLimits(&stack_low, &stack_high);
}

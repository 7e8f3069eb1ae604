// Text files, their life: binding a record to a name, opening it (the open
// procedures, the output that must not be the input), closing it, the
// standard files, where a failure's number goes, and the questions of
// which file a record is.  Reading lives in text_read.cpp, writing in
// text_write.cpp.
#include "text.h"

#include <string.h>

#include "host.h"

TextFile std_input;
TextFile std_output;

namespace {

using text_detail::store_layer_number;
using text_detail::store_system_code;

void copy_name(char* to, const Str255& name)
{
    const void* zero = memchr(name.data, 0, name.len);
    const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - name.data) : name.len;
    memcpy(to, name.data, n);
    to[n] = 0;
}

}  // namespace

// ------------------------------------------------------------- failures

// Every failure goes to io_result through these two, so that the number's
// origin is known to whoever tells it.
__attribute__((noinline)) void text_detail::store_system_code(uint32_t code)
{
    io_result = code;
    io_result_from_layer = false;
}

void text_detail::store_layer_number(uint32_t number)
{
    io_result = number;
    io_result_from_layer = true;
}

// -------------------------------------------------------------- binding

void assign_text(TextFile& file, const Str255& name)
{
    file.handle = 0;
    file.mode = mode_closed;
    file.buffer_size = text_buffer_size;
    file.buffer_pos = 0;
    file.buffer_end = 0;
    file.buffer_ptr = file.buffer;
    file.open_proc = default_open;
    file.transfer_proc = nullptr;
    file.flush_proc = nullptr;
    file.close_proc = nullptr;
    file.discarded = 0;
    file.lone_carriage_return = false;
    file.line_ends[0] = 0;
    file.line_ends[1] = 0;
    // The line-end map reads the whole buffer, also the bytes that no
    // refill has put there yet: they are zeros, never undefined.
    memset(file.buffer, 0, sizeof file.buffer);
    copy_name(file.file_name, name);
}

// -------------------------------------------------------------- opening

namespace {

// What reset_text and rewrite_text share: a file open in either mode is
// closed first; a record that was never bound is refused.  False when the
// opening cannot begin (io_not_assigned stored).
bool begin_opening(TextFile& file, uint32_t target_mode)
{
    if (file.mode == mode_input || file.mode == mode_output) {
        close_text(file);
    } else if (file.mode != mode_closed) {
        store_layer_number(io_not_assigned);
        return false;
    }
    file.mode = target_mode;
    file.buffer_pos = 0;
    file.buffer_end = 0;
    return true;
}

// The end of an opening: a failure is stored and leaves the record closed.
void end_opening(TextFile& file, uint32_t code)
{
    if (code != 0) {
        store_system_code(code);
        file.mode = mode_closed;
    }
}

void open_text(TextFile& file, uint32_t target_mode)
{
    if (begin_opening(file, target_mode))
        end_opening(file, file.open_proc(file));
}

}  // namespace

void reset_text(TextFile& file) { open_text(file, mode_input); }

void rewrite_text(TextFile& file) { open_text(file, mode_output); }

bool rewrite_text_unless_input(TextFile& file, const HostFileInfo& input)
{
    if (!begin_opening(file, mode_output))
        return false;
    const bool named = file.file_name[0] != 0;
    uint32_t handle = 1;
    if (named) {
        const uint32_t code = host_open_write(file.file_name, &handle);
        if (code != 0) {
            end_opening(file, code);
            return false;
        }
    }
    // A failure is told of the stream the handle is (file_label).
    file.handle = handle;
    HostFileInfo output;
    bool same = false;
    uint32_t code = 0;
    // An unnamed output that is no file of such a kind cannot change what
    // is read: it is not asked.
    if (named || may_be_written_while_read(input))
        code = same_file_as(file, input, &output, &same);
    if (code == 0 && !same && named && output.kind == host_kind_regular)
        code = host_empty(handle);
    if (code != 0 || same) {
        if (named)
            host_close(handle);
        // A refusal is no failed opening: the record stays closed and
        // io_result 0, for the caller to refuse the run in its own words.
        file.mode = mode_closed;
        end_opening(file, code);
        return same;
    }
    attach_handle(file, handle);
    return false;
}

// ---------------------------------------------------- the slot routines

uint32_t default_open(TextFile& file)
{
    const bool input = file.mode == mode_input;
    uint32_t handle;
    if (file.file_name[0] == 0) {
        handle = input ? 0 : 1;
    } else {
        const uint32_t code = input ? host_open_read(file.file_name, &handle)
                                    : host_create(file.file_name, &handle);
        if (code != 0)
            return code;
    }
    attach_handle(file, handle);
    return 0;
}

void attach_handle(TextFile& file, uint32_t handle)
{
    file.handle = handle;
    file.close_proc = close_handle;
    if (file.mode == mode_input) {
        file.transfer_proc = read_buffer;
        file.flush_proc = nullptr;
    } else {
        // Flushed at each line end: whatever is not a disk file (a
        // terminal, a pipe), and standard output whatever it is, so that
        // its lines and the messages on standard error keep their order in
        // one file ("program >log 2>&1").
        const bool disk = host_is_disk_file(handle);
        file.transfer_proc = write_buffer;
        file.flush_proc = (!disk || file.file_name[0] == 0) ? write_buffer : nullptr;
    }
}

uint32_t close_handle(TextFile& file)
{
    if (file.handle <= 2)
        return 0;
    return host_close(file.handle);
}

// -------------------------------------------------------------- closing

void close_text(TextFile& file)
{
    if (file.mode == mode_input) {
        const uint32_t code = file.close_proc(file);
        file.mode = mode_closed;
        if (code != 0)
            store_system_code(code);
    } else if (file.mode == mode_output) {
        const uint32_t written = file.transfer_proc(file);
        const uint32_t closed = file.close_proc(file);
        file.mode = mode_closed;
        if (written != 0)
            store_system_code(written);
        if (closed != 0)
            store_system_code(closed);
    } else {
        store_layer_number(io_not_open);
    }
}

// ------------------------------------------------- erasing and renaming

void erase_file(TextFile& file)
{
    const uint32_t code = host_delete(file.file_name);
    if (code != 0)
        store_system_code(code);
}

void rename_file(TextFile& file, const Str255& new_name)
{
    char name[str_max + 1];
    copy_name(name, new_name);
    const uint32_t code = host_rename(file.file_name, name);
    if (code != 0) {
        store_system_code(code);
        return;
    }
    memcpy(file.file_name, name, strlen(name) + 1);
}

// -------------------------------------------------------- which file

uint32_t text_handle_info(const TextFile& file, HostFileInfo* info) { return host_info_of_handle(file.handle, info); }

uint32_t text_name_info(const TextFile& file, HostFileInfo* info) { return host_info_of_name(file.file_name, info); }

uint32_t same_file_as(const TextFile& file, const HostFileInfo& other, HostFileInfo* info, bool* same)
{
    *same = false;
    const uint32_t code = host_info_of_handle(file.handle, info);
    if (code != 0)
        return code;
    *same = may_be_written_while_read(other) &&
            (host_same_file(other, *info) || (other.kind == host_kind_block_device &&
                                              info->kind == host_kind_block_device &&
                                              other.device_number == info->device_number));
    return 0;
}

uint32_t same_file_as_std_error(const HostFileInfo& other, bool* same)
{
    *same = false;
    HostFileInfo error;
    const uint32_t code = host_info_of_handle(2, &error);
    if (code != 0)
        return code;
    *same = host_same_file(error, other);
    return 0;
}

bool may_be_written_while_read(const HostFileInfo& other)
{
    return other.kind == host_kind_regular || other.kind == host_kind_fifo || other.kind == host_kind_block_device;
}

// ------------------------------------------------------- standard files

void open_std_files()
{
    Str255 empty;
    str_clear(empty);
    assign_text(std_input, empty);
    reset_text(std_input);
    assign_text(std_output, empty);
    rewrite_text(std_output);
}

uint32_t std_output_lost = 0;

void close_std_files()
{
    close_text(std_input);
    // The outcome of writing out std_output's waiting bytes, apart from any
    // earlier failure; io_result ends as close_text alone would leave it.
    const bool waiting = std_output.mode == mode_output && std_output.buffer_pos != 0;
    const uint32_t earlier = io_result;
    const bool earlier_from_layer = io_result_from_layer;
    io_result = 0;
    close_text(std_output);
    if (waiting)
        std_output_lost = io_result;
    if (io_result == 0) {
        io_result = earlier;
        io_result_from_layer = earlier_from_layer;
    }
}

// Text files over the host layer's handles.
#include "text.h"

#include <string.h>

#include "host.h"

TextFile std_input;
TextFile std_output;

namespace {

using text_detail::carriage_return;
using text_detail::copy_run;
using text_detail::ctrl_z;
using text_detail::line_feed;
using text_detail::next_line_end;
using text_detail::store_system_code;

// Every failure goes to io_result through this or store_system_code, so
// that the number's origin is known to whoever tells it.
void store_layer_number(uint32_t number)
{
    io_result = number;
    io_result_from_layer = true;
}

void copy_name(char* to, const Str255& name)
{
    const void* zero = memchr(name.data, 0, name.len);
    const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - name.data) : name.len;
    memcpy(to, name.data, n);
    to[n] = 0;
}

}  // namespace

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
    copy_name(file.file_name, name);
}

// -------------------------------------------------------------- opening

namespace {

void open_text(TextFile& file, uint32_t target_mode)
{
    if (file.mode == mode_input || file.mode == mode_output) {
        close_text(file);
    } else if (file.mode != mode_closed) {
        store_layer_number(io_not_assigned);
        return;
    }
    file.mode = target_mode;
    file.buffer_pos = 0;
    file.buffer_end = 0;
    const uint32_t code = file.open_proc(file);
    if (code != 0) {
        store_system_code(code);
        file.mode = mode_closed;
    }
}

}  // namespace

void reset_text(TextFile& file) { open_text(file, mode_input); }

void rewrite_text(TextFile& file) { open_text(file, mode_output); }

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
        const bool disk = host_is_disk_file(handle);
        file.transfer_proc = write_buffer;
        file.flush_proc = (!disk || file.file_name[0] == 0) ? write_buffer : nullptr;
    }
}

uint32_t read_buffer(TextFile& file)
{
    uint32_t got = 0;
    const uint32_t code = host_read(file.handle, file.buffer_ptr, file.buffer_size, &got);
    file.buffer_end = got;
    file.buffer_pos = 0;
    return code;
}

uint32_t write_buffer(TextFile& file)
{
    const uint32_t n = file.buffer_pos;
    file.buffer_pos = 0;
    return host_write(file.handle, file.buffer_ptr, n);
}

uint32_t close_handle(TextFile& file)
{
    if (file.handle <= 2)
        return 0;
    return host_close(file.handle);
}

// ------------------------------------------------------- the input loop

namespace {

// Steps 1 and 2 of the input loop: false when the operation is skipped.
bool input_allowed(const TextFile& file)
{
    if (io_result != 0)
        return false;
    if (file.mode != mode_input) {
        store_layer_number(io_not_input);
        return false;
    }
    return true;
}

// Sixteen bytes and two 64-bit words, in the compiler's vector types: the
// operations on them become vector instructions where the machine has
// them, word instructions where it has not.  Element k of a vector is the
// k-th in memory on every machine.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef uint64_t Words2 __attribute__((vector_size(16)));

// Marks in file.line_ends every line feed, carriage return and Ctrl-Z among
// the buffer's data, in one pass over the buffer after each refill, so that
// the scanning steps find the next one with a shift instead of a search.
//
// The whole buffer, sixteen bytes at a time; bits behind the data are
// cleared at the end.  A line feed (0x0A) and a Ctrl-Z (0x1A) are the only
// bytes that become 0x1A with bit 4 set, so two comparisons find all three
// kinds.  The marks then go from a byte each to a bit each without an
// instruction that gathers them, which not every machine has: each half of
// the buffer is eight groups of eight bytes, byte i of group g marks bit g
// of byte i of a word, and that word, an 8 x 8 bit matrix, transposed holds
// group g in its byte g: bit k of it marks byte k of the half.
void map_line_ends(TextFile& file)
{
    static_assert(text_buffer_size == 128, "the map holds one bit per byte of the buffer");
    static_assert((line_feed | 0x10) == ctrl_z && (ctrl_z | 0x10) == ctrl_z);
    const uint8_t* const buffer = file.buffer_ptr;
    // Block b of a half (sixteen bytes: the groups 2b and 2b + 1) marks bit
    // 2b in its first eight bytes and bit 2b + 1 in its last eight.
    static constexpr Bytes16 group_bit[4] = {
        {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2},
        {4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8},
        {16, 16, 16, 16, 16, 16, 16, 16, 32, 32, 32, 32, 32, 32, 32, 32},
        {64, 64, 64, 64, 64, 64, 64, 64, 128, 128, 128, 128, 128, 128, 128, 128},
    };
    Words2 gathered[2];
    for (size_t half = 0; half < 2; ++half) {
        Bytes16 marks = {};
        for (size_t block = 0; block < 4; ++block) {
            Bytes16 v;
            memcpy(&v, buffer + 64 * half + 16 * block, 16);
            const Bytes16 hit = (Bytes16)(((v | 0x10) == ctrl_z) | (v == carriage_return));
            marks |= hit & group_bit[block];
        }
        memcpy(&gathered[half], &marks, 16);
    }
    // Word h: half h's marks, the first eight bytes' and the last eight's.
    Words2 words = __builtin_shufflevector(gathered[0], gathered[1], 0, 2) |
                   __builtin_shufflevector(gathered[0], gathered[1], 1, 3);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    {
        // Byte i of a word is to be the one of value 2^(8i), the i-th in
        // memory where the machine is little-endian: here turned round.
        Bytes16 bytes;
        memcpy(&bytes, &words, 16);
        bytes = __builtin_shufflevector(bytes, bytes, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
        memcpy(&words, &bytes, 16);
    }
#endif
    // Transposed: the 8 x 8 bit matrix in each word, byte i bit j to byte
    // j bit i (bit k of a word is the one of value 2^k), in three rounds
    // that exchange the corners of 2 x 2, 4 x 4 and 8 x 8 blocks.
    Words2 t = (words ^ (words >> 7)) & 0x00AA00AA00AA00AAu;
    words = (words ^ t) ^ (t << 7);
    t = (words ^ (words >> 14)) & 0x0000CCCC0000CCCCu;
    words = (words ^ t) ^ (t << 14);
    t = (words ^ (words >> 28)) & 0x00000000F0F0F0F0u;
    words = (words ^ t) ^ (t << 28);
    uint64_t map[2] = {words[0], words[1]};
    const uint32_t end = file.buffer_end;
    if (end < 64) {
        map[0] &= (uint64_t{1} << end) - 1;
        map[1] = 0;
    } else if (end < 128) {
        map[1] &= (uint64_t{1} << (end - 64)) - 1;
    }
    file.line_ends[0] = map[0];
    file.line_ends[1] = map[1];
}

// Step 3: refills an exhausted buffer; false at the end of the data (also
// after a failed read).
bool input_available(TextFile& file)
{
    if (file.buffer_pos != file.buffer_end)
        return true;
    const uint32_t code = file.transfer_proc(file);
    if (code != 0)
        store_system_code(code);
    map_line_ends(file);
    return file.buffer_pos != file.buffer_end;
}

// read_line, step 1: the line's bytes up to a line feed or Ctrl-Z (left
// unread) or until capacity bytes have been consumed; the first `stored`
// bytes, none of them a carriage return, have been consumed and stored
// already.  A carriage return is consumed and not stored; the byte behind
// it tells whether it was the first of a line end or a lone one.  Runs of
// ordinary bytes are found in the line-end map and copied as a whole.
// Returns true when the last byte consumed was a carriage return whose
// follower has not been seen yet (it lies behind the buffer): the
// line-end step then looks at it.
bool read_characters(TextFile& file, Str255& destination, uint32_t capacity, uint32_t stored)
{
    bool follower_unseen = false;
    if (input_allowed(file)) {
        uint32_t consumed = stored;
        while (consumed < capacity && input_available(file)) {
            const uint8_t* buffer = file.buffer_ptr;
            uint32_t pos = file.buffer_pos;
            if (follower_unseen) {
                follower_unseen = false;
                if (buffer[pos] != line_feed)
                    file.lone_carriage_return = true;
            }
            uint32_t stop = file.buffer_end;
            if (stop - pos > capacity - consumed)
                stop = pos + (capacity - consumed);
            bool finished = false;
            while (pos < stop) {
                const uint32_t line_end = next_line_end(file, pos);
                const uint32_t run = (line_end < stop ? line_end : stop) - pos;
                copy_run(destination.data + stored, buffer + pos, run);
                stored += run;
                consumed += run;
                pos += run;
                if (pos == stop)
                    break;
                if (buffer[pos] != carriage_return) {
                    finished = true;  // a line feed or a Ctrl-Z
                    break;
                }
                ++pos;
                ++consumed;
                if (pos == file.buffer_end)
                    follower_unseen = true;
                else if (buffer[pos] != line_feed)
                    file.lone_carriage_return = true;
            }
            file.buffer_pos = pos;
            if (finished)
                break;
        }
    }
    destination.len = static_cast<uint8_t>(stored);
    return follower_unseen;
}

// read_line, step 2: discards up to and including the line end.
// follower_unseen: step 1 ended on a carriage return whose follower is the
// first byte here.
void read_line_end(TextFile& file, bool follower_unseen)
{
    // Most often the line end is a line feed right here.
    if (!follower_unseen && io_result == 0 && file.mode == mode_input &&
        file.buffer_pos < file.buffer_end && file.buffer_ptr[file.buffer_pos] == line_feed) {
        ++file.buffer_pos;
        return;
    }
    if (!input_allowed(file))
        return;
    bool after_carriage_return = false;
    while (input_available(file)) {
        const uint8_t byte = file.buffer_ptr[file.buffer_pos];
        if (follower_unseen) {
            follower_unseen = false;
            if (byte != line_feed)
                file.lone_carriage_return = true;
        }
        if (after_carriage_return) {
            if (byte == line_feed)
                ++file.buffer_pos;
            else
                file.lone_carriage_return = true;
            return;
        }
        if (byte == ctrl_z)
            break;
        ++file.buffer_pos;
        if (byte == line_feed)
            return;
        if (byte == carriage_return)
            after_carriage_return = true;
        else
            ++file.discarded;
    }
    // The end of the data or a Ctrl-Z: a carriage return right before it
    // has no line feed behind it.
    if (after_carriage_return || follower_unseen)
        file.lone_carriage_return = true;
}

// read_line's two steps, each a run of the input loop, for the lines that
// the shortcuts of read_rest_of_line and read_line_across_refill do not take.
__attribute__((noinline)) void read_line_general(TextFile& file, Str255& destination, uint32_t capacity, uint32_t stored)
{
    const bool follower_unseen = read_characters(file, destination, capacity, stored);
    read_line_end(file, follower_unseen);
}

}  // namespace

// Every line that the inline common case (read_rest_of_line) does not take.
// Most often here: a line that runs on past the buffer's data, which hold
// no line end of it and less than the capacity.  Step 1 takes them and
// refills, once; at the end of the data its loop ends and step 2 looks
// once more; else the line most often ends early in the new data, which
// read_rest_of_line takes.  Kept small, so that this common case costs
// little more than a line within the buffer.
__attribute__((noinline)) void text_detail::read_line_across_refill(TextFile& file, Str255& destination, uint32_t capacity)
{
    const uint32_t pos = file.buffer_pos;
    const uint32_t end = file.buffer_end;
    if (io_result != 0 || file.mode != mode_input || pos >= end || end - pos >= capacity ||
        next_line_end(file, pos) < end) {
        read_line_general(file, destination, capacity, 0);
        return;
    }
    const uint32_t stored = end - pos;
    copy_run(destination.data, file.buffer_ptr + pos, stored);
    file.buffer_pos = end;
    if (!input_available(file)) {
        destination.len = static_cast<uint8_t>(stored);
        read_line_end(file, false);
        return;
    }
    if (!read_rest_of_line(file, destination, stored, capacity))
        read_line_general(file, destination, capacity, stored);
}

// at_eof after a refill, or skipped.
__attribute__((noinline)) bool text_detail::at_eof_in_loop(TextFile& file)
{
    if (!input_allowed(file))
        return true;
    if (!input_available(file))
        return true;
    return file.buffer_ptr[file.buffer_pos] == ctrl_z;
}

bool read_past_eof_mark(TextFile& file)
{
    if (file.mode != mode_input || file.buffer_pos == file.buffer_end)
        return false;
    if (file.buffer_ptr[file.buffer_pos] != ctrl_z)
        return false;
    ++file.buffer_pos;
    if (file.buffer_pos != file.buffer_end)
        return true;
    if (io_result != 0)
        return false;
    // Reading on would take bytes from whoever reads the standard input
    // after this program, wait for the writer of a pipe, FIFO or terminal,
    // or consume a device's data: only the program's own regular file is
    // read further.  A file that cannot be asked is not read.
    if (file.file_name[0] == 0)
        return false;
    HostFileInfo info;
    if (host_info_of_handle(file.handle, &info) != 0 || info.kind != host_kind_regular)
        return false;
    return input_available(file);
}

// -------------------------------------------------------------- writing

// The common writing step for bytes that do not fit without filling the
// buffer, or blanks (source null): piece by piece, each full buffer passed
// to transfer_proc at once.  Most often the bytes fill the buffer once and
// the rest fits in the next: one piece, one transfer, the rest.
__attribute__((noinline)) void text_detail::write_in_pieces(TextFile& file, const uint8_t* source, uint32_t count)
{
    const uint32_t size = file.buffer_size;
    uint8_t* const buffer = file.buffer_ptr;
    uint32_t pos = file.buffer_pos;
    while (count > 0) {
        const uint32_t room = size - pos;
        const uint32_t n = count < room ? count : room;
        if (source) {
            copy_run(buffer + pos, source, n);
            source += n;
        } else {
            memset(buffer + pos, ' ', n);
        }
        pos += n;
        count -= n;
        file.buffer_pos = pos;
        if (pos == size) {
            const uint32_t code = file.transfer_proc(file);
            if (code != 0) {
                // The step ends here: a later piece written behind the lost
                // one would land where that one belongs.
                store_system_code(code);
                return;
            }
            pos = file.buffer_pos;
        }
    }
}

// A write that is skipped: a failure is pending, or the file is not open
// for output, which becomes the failure.
__attribute__((noinline)) void text_detail::skipped_write()
{
    if (io_result == 0)
        store_layer_number(io_not_output);
}

__attribute__((noinline)) void text_detail::store_system_code(uint32_t code)
{
    io_result = code;
    io_result_from_layer = false;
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

// ---------------------------------------------------- byte order mark

namespace {
constexpr uint8_t byte_order_mark[3] = {0xEF, 0xBB, 0xBF};
}

bool take_byte_order_mark(Str255& line)
{
    if (line.len < 3 || memcmp(line.data, byte_order_mark, 3) != 0)
        return false;
    str_move(line.data, line.data + 3, line.len - 3u);
    line.len = static_cast<uint8_t>(line.len - 3);
    return true;
}

void write_byte_order_mark(TextFile& file)
{
    Str255 mark;
    str_assign(mark, byte_order_mark, 3);
    write_str(file, mark, 0);
}

// -------------------------------------------------------- which file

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

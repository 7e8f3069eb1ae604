// Text files, reading: the refill of the buffer and its line-end map,
// read_line's whole algorithm behind the inline common case of text.h,
// at_eof, the look past the end-of-file mark, and the byte order mark
// taken off a first line.  One record's life (binding, opening, closing)
// lives in text_open.cpp, writing in text_write.cpp.
#include "text.h"

#include <string.h>

#include "host.h"

using text_detail::carriage_return;
using text_detail::copy_run;
using text_detail::ctrl_z;
using text_detail::line_feed;
using text_detail::next_line_end;
using text_detail::store_layer_number;
using text_detail::store_system_code;

// ------------------------------------------------------------ the refill

uint32_t read_buffer(TextFile& file)
{
    uint32_t got = 0;
    const uint32_t code = host_read(file.handle, file.buffer_ptr, file.buffer_size, &got);
    file.buffer_end = got;
    file.buffer_pos = 0;
    return code;
}

namespace {

// Sixteen bytes and two 64-bit words, in the compiler's vector types: the
// operations on them become vector instructions where the machine has
// them, word instructions where it has not.  Element k of a vector is the
// k-th in memory on every machine.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef uint64_t Words2 __attribute__((vector_size(16)));

}  // namespace

// Marks in file.line_ends every line feed, carriage return and Ctrl-Z among
// the buffer's data, in one pass over the buffer after each refill, so that
// the scanning steps find the next one with a shift instead of a search.
//
// The whole buffer, sixteen bytes at a time, whatever part of it the
// refill filled: the bits behind the data mark whatever bytes an earlier
// refill left there, and every reader stops at buffer_end.  A line feed
// (0x0A) and a Ctrl-Z (0x1A) are the only bytes that become 0x1A with bit 4
// set, so two comparisons find all three kinds.  The marks then go from a byte each to a bit each without an
// instruction that gathers them, which not every machine has: each half of
// the buffer is eight groups of eight bytes, byte i of group g marks bit g
// of byte i of a word, and that word, an 8 x 8 bit matrix, transposed holds
// group g in its byte g: bit k of it marks byte k of the half.  Built for
// SSE2 too where the baseline has no vectors (HOST_VECTOR_CLONES: i386).
HOST_VECTOR_CLONES void text_detail::map_line_ends(TextFile& file)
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
    file.line_ends[0] = words[0];
    file.line_ends[1] = words[1];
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

// Step 3: refills an exhausted buffer; false at the end of the data (also
// after a failed read).
bool input_available(TextFile& file)
{
    if (file.buffer_pos != file.buffer_end)
        return true;
    const uint32_t code = file.transfer_proc(file);
    if (code != 0)
        store_system_code(code);
    text_detail::map_line_ends(file);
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

// --------------------------------------------- read_line and at_eof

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

// ---------------------------------------------------- byte order mark

bool take_byte_order_mark(Str255& line)
{
    if (line.len < 3 || memcmp(line.data, text_detail::byte_order_mark, 3) != 0)
        return false;
    str_move(line.data, line.data + 3, line.len - 3u);
    line.len = static_cast<uint8_t>(line.len - 3);
    return true;
}

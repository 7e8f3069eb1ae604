// Text files: a buffered record bound to a name and opened for line input or
// line output over a system handle.  No operation stops the program or
// returns a status: a failure goes to io_result, and while io_result is
// non-zero every data transfer does nothing.
//
// This is the one header of the text files.  Their code lies in three
// files by subject: text_open.cpp (binding, opening and closing, the
// standard files, which file a record is), text_read.cpp (the refill with
// its line-end map, read_line, at_eof) and text_write.cpp (the writing
// step, the write-out of the buffer); the common cases of the line
// operations are inline at the end of this header.
#pragma once

#include <stdint.h>
#include <string.h>

#include "host.h"
#include "io_result.h"
#include "str255.h"

inline constexpr uint32_t mode_closed = 0xA55AD7B0;
inline constexpr uint32_t mode_input = 0xA55AD7B1;
inline constexpr uint32_t mode_output = 0xA55AD7B2;

inline constexpr uint32_t text_buffer_size = 128;
inline constexpr uint32_t text_name_size = 260;

struct TextFile;
// Every routine in a slot returns 0 or the system's code.
using TextProc = uint32_t (*)(TextFile&);

struct TextFile {
    uint32_t handle;
    uint32_t mode;
    uint32_t buffer_size;
    uint32_t buffer_pos;   // input: next unread byte; output: bytes waiting
    uint32_t buffer_end;   // input: valid bytes
    uint8_t* buffer_ptr;
    TextProc open_proc;
    TextProc transfer_proc;
    TextProc flush_proc;
    TextProc close_proc;
    char file_name[text_name_size];
    uint8_t buffer[text_buffer_size];
    // Bytes other than the line end that the latest read_line discarded
    // behind a line cut at its capacity.
    uint32_t discarded;
    // Whether the latest read_line consumed a carriage return that no line
    // feed follows: one dropped inside the line, or one that ended the line
    // in the discarded rest (also one right before a Ctrl-Z or the end of
    // the data).  Such a byte is not in the line that read_line gave.
    bool lone_carriage_return;
    // Bit k (of 128, in two words) set: buffer[k] is a line feed, a
    // carriage return or a Ctrl-Z.  Made by the input loop at each refill
    // (text_detail::map_line_ends) for the whole buffer: the bits from
    // buffer_end on mark what an earlier refill left there, and are never
    // looked at.
    uint64_t line_ends[2];
};

extern TextFile std_input;
extern TextFile std_output;

void assign_text(TextFile& file, const Str255& name);
void reset_text(TextFile& file);
void rewrite_text(TextFile& file);
void close_text(TextFile& file);

// rewrite_text for a program that writes what it reads from the file that
// input describes (what text_handle_info told of the open input), so that
// emptying or writing the output must never reach the input.  In place of
// the record's open_proc:
// - a named output is opened for writing without being emptied, and its
//   own descriptor (not its name, which could be pointed at the input in
//   between) is asked whether it is the input (same_file_as);
// - it is emptied only when that answer is no and it is a regular file;
// - an unnamed output is standard output, asked only when the input is of
//   a kind that writing could change (may_be_written_while_read);
// - true: the output is the input.  A refusal, not a failure: the record is
//   left closed, nothing was emptied or written, io_result is 0 and the
//   caller refuses the run in its own words;
// - false: the record is open for output as rewrite_text leaves it, or the
//   opening failed (io_result, the record closed).  An output that cannot
//   be asked what it is might be the input: that failure is the host's
//   code, and a named output so asked is closed again.
// A program that converts its input into its output (check.h):
//     reset_text(in);                                     check(in);
//     check_host(text_handle_info(in, &info), file_label(in));
//     if (rewrite_text_unless_input(out, info))
//         refuse(file_label(in), 0, "input and output are the same file");
//     check(out);
[[nodiscard]] bool rewrite_text_unless_input(TextFile& file, const HostFileInfo& input);

// capacity is clamped to 0 .. 255, the room of a Str255.
inline void read_line(TextFile& file, Str255& destination, int capacity);
inline bool at_eof(TextFile& file);
// After at_eof has answered true: steps over the Ctrl-Z at which the input
// stopped and answers whether more bytes follow it; meant for the end of a
// run only.
// Bytes already in the buffer answer at once.  Beyond the buffer it reads
// ahead (up to 128 bytes) only in a regular file opened by name, which no
// one else reads through this program's handle; standard input, a pipe, a
// FIFO, a terminal or a device is never read past the mark, so for them
// only the bytes read together with the mark count.
bool read_past_eof_mark(TextFile& file);

inline void write_str(TextFile& file, const Str255& text, int32_t width);
inline void write_char(TextFile& file, uint8_t character, int32_t width);
inline void write_line_end(TextFile& file);
// write_str(file, text, 0), then write_line_end(file): a whole output line.
// After a failed write of the text the line end is not written.
inline void write_line(TextFile& file, const Str255& text);
inline void finish_write(TextFile& file);

void erase_file(TextFile& file);
void rename_file(TextFile& file, const Str255& new_name);

// The UTF-8 byte order mark that an editor may put in front of a file.
// take_byte_order_mark takes it off the front of line (a file's first):
// true when it was there.  write_byte_order_mark writes it, as write_str
// does.
bool take_byte_order_mark(Str255& line);
void write_byte_order_mark(TextFile& file);

// Whether a file of other's kind can be the file that a program writes
// while it reads it, so that writing changes what is still to be read: a
// regular file, a FIFO or a block device.  A terminal or another character
// device is read and written as a stream, which is no harm (an interactive
// run has both standard streams on one terminal).
bool may_be_written_while_read(const HostFileInfo& other);

// Whether file, open on its handle, is the file that other describes, when
// may_be_written_while_read(other): the same device and inode, or two nodes
// of one block device.  What a program asks before it writes where it
// reads.  *info is what the host tells of the handle.  Returns 0, or the
// host's code with *same false: a file that cannot be asked what it is
// might be the other one, and the caller stops.
uint32_t same_file_as(const TextFile& file, const HostFileInfo& other, HostFileInfo* info, bool* same);

// Whether standard error (handle 2, where the messages go) is the file
// that other describes: the same device and inode.  Returns 0, or the
// host's code with *same false.
uint32_t same_file_as_std_error(const HostFileInfo& other, bool* same);

// What the host tells of the file open on the record's handle, and of the
// file that the record's name leads to (symbolic links followed), whether
// the record is open or not.  0 or the host's code.
uint32_t text_handle_info(const TextFile& file, HostFileInfo* info);
uint32_t text_name_info(const TextFile& file, HostFileInfo* info);

// Opens std_input for reading and std_output for writing; the frame makes
// close_std_files its first exit procedure.
void open_std_files();
// Closes std_input, then std_output.  When std_output held bytes that could
// not be written out, their failure is left in std_output_lost for the
// frame's closeout (a write-out of nothing loses nothing and is not
// counted, like a close of a standard output that was never written to).
void close_std_files();
extern uint32_t std_output_lost;

// The routines that binding and opening put in the slots.
uint32_t default_open(TextFile& file);
// default_open's last steps, for a program's own open_proc: handle, just
// opened for the record's mode, goes into the record with the slots that
// default_open gives such a handle.
void attach_handle(TextFile& file, uint32_t handle);
uint32_t read_buffer(TextFile& file);
uint32_t write_buffer(TextFile& file);
uint32_t close_handle(TextFile& file);

// ------------------------------------------------ the common cases, inline
//
// Each line operation runs once per line, so its common case is inline
// here: a line that lies whole in the buffer, an end-of-file question the
// buffer answers, bytes that fit in the buffer.  Everything else is the
// operation's whole algorithm in text_read.cpp or text_write.cpp, which the common case would
// have come to as well.
//
// TEXT_LINE_LOOP goes before the program's routine that holds its line
// loop, where these common cases are inlined: that routine is then built
// as the line-end map is (HOST_VECTOR_CLONES), twice where the
// architecture's baseline lacks the vector unit that its processors
// mostly have (i386: its copies move sixteen bytes at a time instead of
// four), and once elsewhere.
#define TEXT_LINE_LOOP HOST_VECTOR_CLONES

namespace text_detail {

inline constexpr uint8_t line_feed = 0x0A;
inline constexpr uint8_t carriage_return = 0x0D;
inline constexpr uint8_t ctrl_z = 0x1A;
inline constexpr uint8_t byte_order_mark[3] = {0xEF, 0xBB, 0xBF};

// Fills file.line_ends for the whole buffer (see TextFile); the input loop
// calls it after each refill.  In text_read.cpp, and nowhere else.
void map_line_ends(TextFile& file);

// Copies n bytes, n below 16, in at most two overlapping moves of one size.
[[gnu::always_inline]] inline void copy_short(uint8_t* to, const uint8_t* from, uint32_t n)
{
    if (n >= 8) {
        uint64_t head, tail;
        memcpy(&head, from, 8);
        memcpy(&tail, from + n - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + n - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
        const uint8_t first = from[0], middle = from[n / 2], last = from[n - 1];
        to[0] = first;
        to[n / 2] = middle;
        to[n - 1] = last;
    }
}

// Copies sixteen bytes from one range to another that it does not overlap:
// one move where the processor has sixteen-byte registers, moves of its
// widest register elsewhere (no copy through the stack).
[[gnu::always_inline]] inline void copy_16(uint8_t* to, const uint8_t* from)
{
    memcpy(to, from, 16);
}

// Copies a run of n bytes between a line and a buffer: sixteen at a time,
// the last sixteen overlapping those before, so that no byte outside either
// range is touched; a short run in at most two moves.
[[gnu::always_inline]] inline void copy_run(uint8_t* to, const uint8_t* from, uint32_t n)
{
    if (n < 16) {
        copy_short(to, from, n);
        return;
    }
    for (uint32_t i = 0; i < n - 16; i += 16)
        copy_16(to + i, from + i);
    copy_16(to + n - 16, from + n - 16);
}

// The number of trailing zero bits of a word that is not 0, by the
// compiler's own count (the runtime uses nothing of the C++ library, which
// a musl build lacks); in two halves where the processor's registers hold
// 32 bits, which spares a call into the compiler's support library.
[[gnu::always_inline]] inline uint32_t trailing_zeros(uint64_t word)
{
    if constexpr (host_registers_64_bit) {
        return static_cast<uint32_t>(__builtin_ctzll(word));
    } else {
        const uint32_t low = static_cast<uint32_t>(word);
        return low != 0 ? static_cast<uint32_t>(__builtin_ctz(low))
                        : 32 + static_cast<uint32_t>(__builtin_ctz(static_cast<uint32_t>(word >> 32)));
    }
}

// The place of the first line feed, carriage return or Ctrl-Z at or after
// pos (below 128) in the buffer's data, or 128 when there is none.
[[gnu::always_inline]] inline uint32_t next_line_end(const TextFile& file, uint32_t pos)
{
    if (pos < 64) {
        const uint64_t low = file.line_ends[0] >> pos;
        if (low != 0)
            return pos + trailing_zeros(low);
        const uint64_t high = file.line_ends[1];
        return high != 0 ? 64 + trailing_zeros(high) : text_buffer_size;
    }
    const uint64_t high = file.line_ends[1] >> (pos - 64);
    return high != 0 ? pos + trailing_zeros(high) : text_buffer_size;
}

// read_line when the rest of the line lies in the buffer and ends there with
// a line feed or a carriage return and a line feed, within the capacity
// that the stored bytes before it leave: its end is looked up, its bytes
// are copied behind them in one step, and both of read_line's steps are
// done.  This is what the two steps do with such a line.  False when the
// line is any other case; then nothing more has been consumed.
[[gnu::always_inline]] inline bool read_rest_of_line(TextFile& file, Str255& destination, uint32_t stored, uint32_t capacity)
{
    if (io_result != 0 || file.mode != mode_input)
        return false;
    const uint8_t* const buffer = file.buffer_ptr;
    const uint32_t pos = file.buffer_pos;
    const uint32_t end = file.buffer_end;
    if (pos >= end)
        return false;
    const uint32_t at = next_line_end(file, pos);
    // A line feed, or a carriage return that is consumed within the capacity.
    if (at >= end || stored + (at - pos) >= capacity)
        return false;
    uint32_t next;
    if (buffer[at] == line_feed)
        next = at + 1;
    else if (buffer[at] == carriage_return && at + 1 < end && buffer[at + 1] == line_feed)
        next = at + 2;
    else
        return false;
    copy_run(destination.data + stored, buffer + pos, at - pos);
    destination.len = static_cast<uint8_t>(stored + (at - pos));
    file.buffer_pos = next;
    return true;
}

// The whole operations, in text_read.cpp and text_write.cpp.
void read_line_across_refill(TextFile& file, Str255& destination, uint32_t capacity);
bool at_eof_in_loop(TextFile& file);
void write_in_pieces(TextFile& file, const uint8_t* source, uint32_t count);
void skipped_write();
// Every system code goes to io_result through this, marked as the system's,
// and every number of the layer's own (io_not_open ...) through
// store_layer_number, marked as the layer's.
void store_system_code(uint32_t code);
void store_layer_number(uint32_t number);

// Passes the buffer to flush_proc, which the caller has seen is set.
[[gnu::always_inline]] inline void run_flush(TextFile& file)
{
    const uint32_t code = file.flush_proc(file);
    if (code != 0) [[unlikely]]
        store_system_code(code);
}

// The common writing step: count bytes from source, or blanks when source is
// null.  False when skipped (a failure pending, or the file not open for
// output, which is stored).  Bytes that fit without filling the buffer are
// copied in one step, anything else goes piece by piece.
[[gnu::always_inline]] inline bool write_bytes(TextFile& file, const uint8_t* source, uint32_t count)
{
    if (io_result != 0 || file.mode != mode_output) [[unlikely]] {
        skipped_write();
        return false;
    }
    const uint32_t pos = file.buffer_pos;
    if (source && count < file.buffer_size - pos) {
        copy_run(file.buffer_ptr + pos, source, count);
        file.buffer_pos = pos + count;
    } else {
        write_in_pieces(file, source, count);
    }
    return true;
}

}  // namespace text_detail

[[gnu::always_inline]] inline void read_line(TextFile& file, Str255& destination, int capacity)
{
    file.discarded = 0;
    file.lone_carriage_return = false;
    const uint32_t room = capacity < 0 ? 0 : capacity > str_max ? str_max : static_cast<uint32_t>(capacity);
    if (!text_detail::read_rest_of_line(file, destination, 0, room))
        text_detail::read_line_across_refill(file, destination, room);
}

[[gnu::always_inline]] inline bool at_eof(TextFile& file)
{
    // Most often nothing is pending and there is a byte to look at.
    if (io_result == 0 && file.mode == mode_input && file.buffer_pos < file.buffer_end)
        return file.buffer_ptr[file.buffer_pos] == text_detail::ctrl_z;
    return text_detail::at_eof_in_loop(file);
}

[[gnu::always_inline]] inline void write_str(TextFile& file, const Str255& text, int32_t width)
{
    const int64_t fill = static_cast<int64_t>(width) - text.len;
    if (fill > 0)
        text_detail::write_bytes(file, nullptr, static_cast<uint32_t>(fill));
    if (text.len > 0)
        text_detail::write_bytes(file, text.data, text.len);
}

[[gnu::always_inline]] inline void write_char(TextFile& file, uint8_t character, int32_t width)
{
    const int64_t fill = static_cast<int64_t>(width) - 1;
    if (fill > 0)
        text_detail::write_bytes(file, nullptr, static_cast<uint32_t>(fill));
    text_detail::write_bytes(file, &character, 1);
}

[[gnu::always_inline]] inline void write_line_end(TextFile& file)
{
    static constexpr uint8_t line_end[2] = {text_detail::carriage_return, text_detail::line_feed};
    if (text_detail::write_bytes(file, line_end, 2) && file.flush_proc)
        text_detail::run_flush(file);
}

[[gnu::always_inline]] inline void write_line(TextFile& file, const Str255& text)
{
    // Most often the text and the line end fit without filling the buffer:
    // one copy, the two bytes behind it, the flush of a stream.
    const uint32_t pos = file.buffer_pos;
    const uint32_t n = text.len;
    if (io_result == 0 && file.mode == mode_output && n + 2 < file.buffer_size - pos) {
        uint8_t* const to = file.buffer_ptr + pos;
        text_detail::copy_run(to, text.data, n);
        to[n] = text_detail::carriage_return;
        to[n + 1] = text_detail::line_feed;
        file.buffer_pos = pos + n + 2;
        if (file.flush_proc)
            text_detail::run_flush(file);
        return;
    }
    write_str(file, text, 0);
    write_line_end(file);
}

[[gnu::always_inline]] inline void finish_write(TextFile& file)
{
    if (io_result == 0 && file.flush_proc)
        text_detail::run_flush(file);
}


// Text files: a buffered record bound to a name and opened for line input or
// line output over a system handle.  No operation stops the program or
// returns a status: a failure goes to io_result, and while io_result is
// non-zero every data transfer does nothing.
#pragma once

#include <stdint.h>

#include "frame.h"
#include "str255.h"

inline constexpr uint32_t mode_closed = 0xA55AD7B0;
inline constexpr uint32_t mode_input = 0xA55AD7B1;
inline constexpr uint32_t mode_output = 0xA55AD7B2;

inline constexpr uint32_t text_buffer_size = 128;
inline constexpr uint32_t text_name_size = 260;

// The layer's own io_result numbers.
inline constexpr uint32_t io_not_assigned = 102;
inline constexpr uint32_t io_not_open = 103;
inline constexpr uint32_t io_not_input = 104;
inline constexpr uint32_t io_not_output = 105;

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
    // carriage return or a Ctrl-Z.  Made by the input loop at each refill,
    // for the bytes that the refill put in the buffer.
    uint64_t line_ends[2];
};

extern TextFile std_input;
extern TextFile std_output;

void assign_text(TextFile& file, const Str255& name);
void reset_text(TextFile& file);
void rewrite_text(TextFile& file);
void close_text(TextFile& file);

// capacity is clamped to 0 .. 255, the room of a Str255.
void read_line(TextFile& file, Str255& destination, int capacity);
bool at_eof(TextFile& file);
// After at_eof has answered true: whether the input stopped at a Ctrl-Z that
// more bytes follow.  Steps over the Ctrl-Z; meant for the end of a run only.
// Bytes already in the buffer answer at once.  Beyond the buffer it reads
// ahead (up to 128 bytes) only in a regular file opened by name, which no
// one else reads through this program's handle; standard input, a pipe, a
// FIFO, a terminal or a device is never read past the mark, so for them
// only the bytes read together with the mark count.
bool data_after_eof_mark(TextFile& file);

void write_str(TextFile& file, const Str255& text, int32_t width);
void write_char(TextFile& file, uint8_t character, int32_t width);
void write_line_end(TextFile& file);
void finish_write(TextFile& file);

void erase_file(TextFile& file);
void rename_file(TextFile& file, const Str255& new_name);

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

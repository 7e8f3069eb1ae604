// Text files, writing: the write-out of the buffer (the transfer and flush
// slots' routine), the writing step behind the inline common case of
// text.h for bytes that fill the buffer, and the byte order mark.  One
// record's life (binding, opening, closing) lives in text_open.cpp,
// reading in text_read.cpp.
#include "text.h"

#include <string.h>

#include "host.h"

uint32_t write_buffer(TextFile& file)
{
    const uint32_t n = file.buffer_pos;
    file.buffer_pos = 0;
    return host_write(file.handle, file.buffer_ptr, n);
}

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

void write_byte_order_mark(TextFile& file)
{
    Str255 mark;
    str_assign(mark, text_detail::byte_order_mark, 3);
    write_str(file, mark, 0);
}

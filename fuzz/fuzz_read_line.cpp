// read_line and at_eof over arbitrary bytes delivered through a real
// descriptor: a pipe whose writer has gone, or a memfd, opened by name
// (/proc/self/fd/N) or as standard input.  The layer reads through its
// 128-byte buffer; the model (support/line_model.h) reads the whole input
// at once, so any disagreement at a refill boundary shows.
//
// Input: the content, then (taken from the end) a capacity byte, a flags
// byte, with flag 8 a chunk byte and with flag 16 a failure byte.  Flags:
// 1 = standard input, 2 = memfd instead of a pipe, 4 = read lines without
// asking at_eof first, 8 = the pipe is fed in chunks of 1 to 255 bytes, one
// chunk before each system read, so that reads come back short and a line
// end falls anywhere, 16 = one system read fails (not with 8): the lines
// are then those of the bytes that came before it, and the failure stays
// pending, with no further system read.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "support/line_model.h"
#include "text.h"

namespace {

constexpr size_t content_max = 60000;  // below a pipe's capacity

TextFile file;
size_t reads = 0;
size_t delivered = 0;  // bytes that the successful reads brought
size_t failing_read = 0;  // 0: none
constexpr uint32_t failure_code = 5;  // EIO

// The pipe's writer while the content is fed in chunks: the bytes still to
// come, the size of the next chunk.
struct Feeder {
    int fd = -1;
    const char* next = nullptr;
    size_t left = 0;
    uint8_t chunk = 0;
} feeder;

void feed()
{
    if (feeder.fd < 0)
        return;
    if (feeder.left == 0) {
        close(feeder.fd);  // the writer has gone
        feeder.fd = -1;
        return;
    }
    const size_t n = std::min<size_t>(feeder.left, feeder.chunk);
    FUZZ_CHECK(write(feeder.fd, feeder.next, n) == static_cast<ssize_t>(n));
    feeder.next += n;
    feeder.left -= n;
    feeder.chunk = static_cast<uint8_t>(feeder.chunk * 5 + 3) | 1;  // the next size
}

// The refill, counted; the layer may only ask for it with the buffer used up.
uint32_t counted_read(TextFile& f)
{
    FUZZ_CHECK(f.buffer_pos == f.buffer_end);
    FUZZ_CHECK(io_result == 0);  // no transfer while a failure is pending
    ++reads;
    if (reads == failing_read) {
        // As read_buffer leaves a failed read: nothing in the buffer.
        f.buffer_pos = f.buffer_end = 0;
        return failure_code;
    }
    feed();
    const uint32_t code = read_buffer(f);
    delivered += f.buffer_end;
    return code;
}

// A descriptor from which the content can be read to its end.
int deliver(const std::string& content, bool memfd, bool chunked, uint8_t chunk)
{
    if (memfd) {
        const int fd = memfd_create("fuzz_read_line", MFD_CLOEXEC);
        FUZZ_CHECK(fd >= 0);
        FUZZ_CHECK(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
        FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);  // for standard input, which shares the offset
        return fd;
    }
    int ends[2];
    FUZZ_CHECK(pipe2(ends, O_CLOEXEC) == 0);
    if (chunked) {
        feeder = {ends[1], content.data(), content.size(), static_cast<uint8_t>(chunk | 1)};
        return ends[0];
    }
    FUZZ_CHECK(write(ends[1], content.data(), content.size()) == static_cast<ssize_t>(content.size()));
    close(ends[1]);  // the writer has gone: end of data after the content
    return ends[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const uint8_t capacity_byte = provider.ConsumeIntegral<uint8_t>();
    const uint8_t flags = provider.ConsumeIntegral<uint8_t>();
    const bool chunked = flags & 8;
    const uint8_t chunk = chunked ? provider.ConsumeIntegral<uint8_t>() : 0;
    const bool failing = (flags & 16) && !chunked;
    failing_read = failing ? 1 + provider.ConsumeIntegral<uint8_t>() % 64 : 0;
    std::string content = provider.ConsumeRemainingBytesAsString();
    if (content.size() > content_max)
        content.resize(content_max);
    const size_t capacity = capacity_byte == 0 ? 255 : capacity_byte;
    const bool standard_input = flags & 1;
    const bool memfd = (flags & 2) && !chunked;
    const bool without_at_eof = flags & 4;

    const int fd = deliver(content, memfd, chunked, chunk);
    int saved_input = -1;
    Str255 name;
    if (standard_input) {
        saved_input = dup(0);
        FUZZ_CHECK(dup2(fd, 0) == 0);
        str_clear(name);
    } else {
        str_assign_cstr(name, ("/proc/self/fd/" + std::to_string(fd)).c_str());
    }

    io_result = 0;
    reads = 0;
    delivered = 0;
    assign_text(file, name);
    reset_text(file);
    FUZZ_CHECK(io_result == 0);
    FUZZ_CHECK(!standard_input || file.handle == 0);
    file.transfer_proc = counted_read;

    // A failed read ends the data where it happens: after the full reads
    // before it.
    const std::string seen =
        failing ? content.substr(0, std::min(content.size(), (failing_read - 1) * text_buffer_size)) : content;
    auto no_error = [failing] { return io_result == 0 || (failing && io_result == failure_code); };
    LineModel model{seen};
    Str255 line;
    size_t lines = 0;
    for (;;) {
        if (without_at_eof) {
            if (model.at_eof())
                break;
        } else {
            const bool end = at_eof(file);
            FUZZ_CHECK(no_error());
            FUZZ_CHECK(end == model.at_eof());
            if (end)
                break;
        }
        line.len = 0xEE;
        read_line(file, line, static_cast<int>(capacity));
        size_t discarded = 0;
        bool lone_carriage_return = false;
        const std::string expected = model.read_line(capacity, discarded, lone_carriage_return);
        FUZZ_CHECK(no_error());
        FUZZ_CHECK(line.len <= capacity && line.len <= str_max);
        FUZZ_CHECK(str(line) == expected);
        FUZZ_CHECK((file.discarded != 0) == (discarded != 0));
        // A failed read leaves the byte behind a carriage return unseen.
        FUZZ_CHECK(io_result != 0 || file.lone_carriage_return == lone_carriage_return);
        ++lines;
        FUZZ_CHECK(lines <= content.size());
    }
    // One system read per 128 bytes; at the end of the data the last line's
    // two steps and at_eof each look once more.  Chunks of the pipe's
    // writer may come back one read each.
    if (!chunked)
        FUZZ_CHECK(reads <= content.size() / text_buffer_size + 4);
    // Past the end every line is empty, without an error.
    read_line(file, line, static_cast<int>(capacity));
    FUZZ_CHECK(no_error() && line.len == 0);
    FUZZ_CHECK(at_eof(file) && no_error());
    // Past the mark only a regular file opened by name is read on; for
    // standard input and a pipe only the bytes read with the mark count.
    const bool reads_on = memfd && !standard_input;
    const size_t known = reads_on ? seen.size() : delivered;
    FUZZ_CHECK(read_past_eof_mark(file) == model.read_past_eof_mark(known));
    FUZZ_CHECK(no_error());

    close_text(file);
    FUZZ_CHECK(no_error());
    if (standard_input) {
        dup2(saved_input, 0);
        close(saved_input);
    }
    close(fd);
    if (feeder.fd >= 0)
        close(feeder.fd);
    feeder.fd = -1;
    return 0;
}

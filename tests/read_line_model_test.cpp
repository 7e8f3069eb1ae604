// read_line, at_eof and read_past_eof_mark against the plain model of the
// line rules (support/line_model.h), which the fuzz target fuzz_read_line
// checks them against too; here over a fixed sweep that every build runs:
// a line that starts at every offset of the 128-byte buffer, of lengths
// around the buffer's ends and the capacity, with each kind of line end
// that the model knows behind it, from a regular file and from a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/line_model.h"
#include "support/str.h"
#include "text.h"

namespace {

// A descriptor from which bytes can be read to their end: a memfd, which
// is a regular file, or a pipe whose writer has gone.
int holding(const std::string& bytes, bool pipe_not_file)
{
    int fd = -1;
    if (pipe_not_file) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return -1;
        fd = ends[0];
        if (write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            fd = -1;
        close(ends[1]);
        return fd;
    }
    fd = memfd_create("read_line_model", MFD_CLOEXEC);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        return -1;
    return fd;
}

// Reads bytes to their end through the text files and through the model,
// asking at_eof before each line as a program does; "" when the two agree
// throughout, otherwise where they first part.
std::string disagreement(const std::string& bytes, bool from_pipe, int capacity)
{
    const int fd = holding(bytes, from_pipe);
    if (fd < 0)
        return "no descriptor holds the bytes";
    io_result = 0;
    TextFile file;
    assign_text(file, s255("/proc/self/fd/" + std::to_string(fd)));
    reset_text(file);
    LineModel model{bytes};
    std::string where;
    for (int number = 1; where.empty(); ++number) {
        const std::string line_label = "line " + std::to_string(number) + ": ";
        const bool end = at_eof(file);
        if (end != model.at_eof()) {
            where = line_label + "at_eof " + std::to_string(end);
            break;
        }
        if (end)
            break;
        Str255 line;
        line.len = 0xEE;
        read_line(file, line, capacity);
        size_t discarded = 0;
        bool lone_carriage_return = false;
        const std::string expected = model.read_line(static_cast<size_t>(capacity), discarded, lone_carriage_return);
        if (str(line) != expected)
            where = line_label + "'" + str(line) + "', not '" + expected + "'";
        else if (file.discarded != discarded)
            where = line_label + std::to_string(file.discarded) + " bytes discarded, not " + std::to_string(discarded);
        else if (file.lone_carriage_return != lone_carriage_return)
            where = line_label + "lone carriage return " + std::to_string(file.lone_carriage_return);
        else if (io_result != 0)
            where = line_label + "io_result " + std::to_string(io_result);
    }
    if (where.empty()) {
        // Past the end every line is empty.
        Str255 line;
        read_line(file, line, capacity);
        if (line.len != 0 || !at_eof(file) || io_result != 0)
            where = "past the end";
    }
    if (where.empty()) {
        // Past a Ctrl-Z a regular file opened by name is read on; of a pipe
        // only the bytes read together with the mark count: up to the end
        // of its 128 bytes, since the pipe holds all of them at once.
        const size_t read_with_mark = (model.pos / text_buffer_size + 1) * text_buffer_size;
        const size_t known = from_pipe ? std::min(bytes.size(), read_with_mark) : bytes.size();
        if (read_past_eof_mark(file) != model.read_past_eof_mark(known) || io_result != 0)
            where = "read_past_eof_mark";
    }
    close_text(file);
    close(fd);
    io_result = 0;
    return where;
}

std::string visible(const std::string& bytes)
{
    std::string shown;
    for (const char c : bytes) {
        const auto byte = static_cast<uint8_t>(c);
        shown += byte == 0x0A ? std::string("\\n") : byte == 0x0D ? std::string("\\r")
                 : byte == 0x1A ? std::string("^Z") : std::string(1, c);
    }
    return shown;
}

TEST(ReadLineModel, LineAtEveryOffsetOfTheBufferWithEachLineEnd)
{
    // What ends the line, and what follows it.
    const std::string next = "next\r\n";
    const std::string ends[] = {
        "\n" + next,         // a line feed
        "\r\n" + next,       // a carriage return and a line feed
        "\r" + next,         // a lone carriage return: dropped inside the line, an end in the discarded rest
        "\x1a" "after",      // a Ctrl-Z with bytes behind it
        "\x1a",              // a Ctrl-Z as the last byte
        "",                  // the end of the data
        "\r",                // a carriage return at the end of the data
        "\r\x1a" "after",    // a carriage return before a Ctrl-Z
    };
    size_t cases = 0;
    for (size_t offset = 0; offset < text_buffer_size; ++offset) {
        // The line starts at offset: behind a first line that fills the
        // bytes before it.
        const std::string lead = offset == 0 ? "" : std::string(offset - 1, 'p') + "\n";
        std::set<size_t> lengths = {0, 1, 2, 15, 16, 17, 126, 127, 128, 129, 200, 254, 255, 256, 383};
        for (const size_t around : {127u, 128u, 129u, 255u, 256u, 257u})
            lengths.insert(around - offset);
        for (const size_t length : lengths) {
            std::string line;
            for (size_t i = 0; i < length; ++i)
                line += static_cast<char>(i % 3 == 2 ? 0x80 + i % 100 : 'a' + i % 26);
            for (const std::string& end : ends) {
                const std::string bytes = lead + line + end;
                for (const bool from_pipe : {false, true}) {
                    for (const int capacity : {255, 10}) {
                        ASSERT_EQ(disagreement(bytes, from_pipe, capacity), "")
                            << "offset " << offset << ", " << length << " bytes, then '" << visible(end) << "', "
                            << (from_pipe ? "pipe" : "file") << ", capacity " << capacity;
                        ++cases;
                    }
                }
            }
        }
    }
    EXPECT_GT(cases, 40000u);
}

}  // namespace

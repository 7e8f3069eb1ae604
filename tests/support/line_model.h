// The line rules of read_line, at_eof and read_past_eof_mark, on the whole
// input at once: the plain model against which the text files' buffered
// reading is checked (tests/read_line_model_test.cpp, and the fuzz target
// fuzz/fuzz_read_line.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct LineModel {
    static constexpr uint8_t line_feed = 0x0A;
    static constexpr uint8_t carriage_return = 0x0D;
    static constexpr uint8_t ctrl_z = 0x1A;

    const std::string& bytes;
    size_t pos = 0;

    int at(size_t i) const { return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : -1; }

    bool at_eof() const { return at(pos) == -1 || at(pos) == ctrl_z; }

    // The line, the number of bytes other than the line end dropped behind
    // it, and whether a carriage return without a line feed right behind it
    // was consumed.
    std::string read_line(size_t capacity, size_t& discarded, bool& lone_carriage_return)
    {
        std::string line;
        size_t consumed = 0;
        lone_carriage_return = false;
        while (consumed < capacity && at(pos) != -1 && at(pos) != line_feed && at(pos) != ctrl_z) {
            if (at(pos) != carriage_return)
                line += bytes[pos];
            else if (at(pos + 1) != line_feed)
                lone_carriage_return = true;
            ++pos;
            ++consumed;
        }
        discarded = 0;
        for (;;) {
            const int byte = at(pos);
            if (byte == -1 || byte == ctrl_z)
                break;
            ++pos;
            if (byte == line_feed)
                break;
            if (byte == carriage_return) {
                if (at(pos) == line_feed)
                    ++pos;
                else
                    lone_carriage_return = true;
                break;
            }
            ++discarded;
        }
        return line;
    }

    // At the end: a Ctrl-Z with bytes behind it among the first known bytes
    // (those read so far, or all of them where reading on is allowed).
    bool read_past_eof_mark(size_t known) const { return at(pos) == ctrl_z && pos + 1 < known; }
};

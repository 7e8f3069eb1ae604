// The text-file layer on real files, pipes, /dev/full and closed descriptors.
#include <gtest/gtest.h>

#include "support/str.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host.h"
#include "message.h"
#include "support/run.h"
#include "support/scratch.h"
#include "text.h"

namespace {

class TextFiles : public ScratchDirTest {
protected:
    void SetUp() override
    {
        io_result = 0;
        ScratchDirTest::SetUp();
    }
    void TearDown() override
    {
        io_result = 0;
        ScratchDirTest::TearDown();
    }
};

std::vector<std::string> read_lines(TextFile& f)
{
    std::vector<std::string> lines;
    while (!at_eof(f)) {
        Str255 line;
        read_line(f, line, 255);
        lines.push_back(str(line));
    }
    return lines;
}

// The bytes delivered through a pipe whose writer has gone, as a named file.
std::string pipe_holding(const std::string& bytes, int* read_end)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    *read_end = fds[0];
    return "/proc/self/fd/" + std::to_string(fds[0]);
}

struct LineCase {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
};

std::vector<LineCase> line_cases()
{
    const std::string a255(255, 'a');
    return {
        {"empty input", "", {}},
        {"last line without its end", "abc\r\ndef", {"abc", "def"}},
        {"lone CR inside a line is dropped", "a\rb\n", {"ab"}},
        {"LF then CR: the CR is dropped at the next line's start", "a\n\rb\n", {"a", "b"}},
        {"CR ending one buffer, LF starting the next", std::string(127, 'x') + "\r\nnext\n",
         {std::string(127, 'x'), "next"}},
        {"300-byte line: first 255 bytes, the rest discarded", std::string(300, 'a') + "\r\nnext\r\n",
         {a255, "next"}},
        {"exactly 255 bytes", a255 + "\r\nn\r\n", {a255, "n"}},
        {"254 bytes: the CR uses up the capacity", std::string(254, 'b') + "\r\nn\r\n",
         {std::string(254, 'b'), "n"}},
        {"lone CR in the discarded rest ends the line", std::string(260, 'a') + "bb\rcc\n", {a255, "cc"}},
        {"Ctrl-Z ends the input", std::string("ab\x1a" "cd\r\n"), {"ab"}},
        {"blank and empty lines", "\n  \n\r\n", {"", "  ", ""}},
    };
}

TEST_F(TextFiles, LinesFromAFileAndFromAPipeFollowTheLineRules)
{
    for (const LineCase& c : line_cases()) {
        write_file(path("in"), c.bytes);
        TextFile f;
        assign_text(f, s255(path("in")));
        reset_text(f);
        EXPECT_EQ(read_lines(f), c.lines) << c.what << " (file)";
        close_text(f);

        int fd;
        assign_text(f, s255(pipe_holding(c.bytes, &fd)));
        reset_text(f);
        EXPECT_EQ(read_lines(f), c.lines) << c.what << " (pipe)";
        close_text(f);
        close(fd);
        EXPECT_EQ(io_result, 0u) << c.what;
    }
}

TEST_F(TextFiles, AfterTheEndReadsAreEmptyWithoutAnError)
{
    write_file(path("in"), std::string("ab\x1a" "cd\r\n"));
    TextFile f;
    assign_text(f, s255(path("in")));
    reset_text(f);
    Str255 line;
    read_line(f, line, 255);
    EXPECT_EQ(str(line), "ab");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(at_eof(f));
        read_line(f, line, 255);
        EXPECT_EQ(line.len, 0);
    }
    EXPECT_EQ(io_result, 0u);
    close_text(f);
}

TEST_F(TextFiles, TellsWhatTheReadingDropped)
{
    // Per line: the bytes discarded behind a cut, and whether a carriage
    // return without a line feed behind it was dropped or ended the line.
    struct Case { std::string bytes; std::vector<uint32_t> discarded; std::vector<bool> lone; bool after_mark; };
    const std::string x127(127, 'x');
    const Case cases[] = {
        {std::string(255, 'a') + "\r\n" + std::string(254, 'b') + "\r\n", {0, 0}, {false, false}, false},
        {std::string(300, 'a') + "\r\nx\n", {45, 0}, {false, false}, false},
        {std::string(258, 'a') + "\rb", {3, 0}, {true, false}, false},
        {std::string("ab\x1a"), {0}, {false}, false},                   // a final Ctrl-Z only
        {std::string("ab\x1a" "c"), {0}, {false}, true},
        {std::string(127, 'a') + "\x1a" + "z", {0}, {false}, true},    // the Ctrl-Z ends a buffer
        {"a\rb\nc\r\n", {0, 0}, {true, false}, false},
        {"a\r\rb\n", {0}, {true}, false},                              // CR CR LF
        {"a\r\nb\r", {0, 0}, {false, true}, false},                    // CR at the end of the data
        {std::string("ab\r\x1a"), {0}, {true}, false},                  // CR before the Ctrl-Z
        {x127 + "\r\ny\n", {0, 0}, {false, false}, false},              // CR ends a buffer, LF begins the next
        {x127 + "\ry\n", {0}, {true}, false},                           // ... and a byte other than LF
        {std::string(254, 'b') + "\rx\n", {1}, {true}, false},          // the CR uses up the capacity
        {std::string(254, 'b') + "\r\nz\n", {0, 0}, {false, false}, false},
    };
    for (const Case& c : cases) {
        write_file(path("in"), c.bytes);
        TextFile f;
        assign_text(f, s255(path("in")));
        reset_text(f);
        std::vector<uint32_t> discarded;
        std::vector<bool> lone;
        while (!at_eof(f)) {
            Str255 line;
            read_line(f, line, 255);
            discarded.push_back(f.discarded);
            lone.push_back(f.lone_carriage_return);
        }
        EXPECT_EQ(discarded, c.discarded) << c.bytes.size();
        EXPECT_EQ(lone, c.lone) << c.bytes.size();
        EXPECT_EQ(read_past_eof_mark(f), c.after_mark);
        close_text(f);
    }
}

// Each kind of line end at every place of the first buffer and of the next
// (a file is read 128 bytes at a time), behind bytes that differ from a
// line end by a bit: the line ends there and nowhere before.
TEST_F(TextFiles, LineEndIsFoundAtEveryPlaceOfTheBuffer)
{
    const std::string near_misses = std::string("\x0b\x0e\x1b\x1d\x2a\x8d\x9a\x4a\x09\x0f\x18\x5a\x00x", 14);
    struct Kind { std::string end; bool lone; bool after_mark; };
    const Kind kinds[] = {{"\n", false, false}, {"\r\n", false, false}, {"\r", true, false}, {"\x1a", false, true}};
    const std::string first_buffer = std::string(127, 'p') + "\n";
    for (const bool second : {false, true}) {
        for (uint32_t place = 0; place < 128; ++place) {
            std::string lead;
            for (uint32_t i = 0; i < place; ++i)
                lead += near_misses[(i + place) % near_misses.size()];
            for (const Kind& kind : kinds) {
                write_file(path("in"), (second ? first_buffer : "") + lead + kind.end + "z\n");
                TextFile f;
                assign_text(f, s255(path("in")));
                reset_text(f);
                Str255 line;
                if (second)
                    read_line(f, line, 255);
                read_line(f, line, 255);
                // A lone carriage return is dropped from the line, which goes on.
                EXPECT_EQ(str(line), kind.lone ? lead + "z" : lead) << second << " " << place << " " << kind.end.size();
                EXPECT_EQ(f.lone_carriage_return, kind.lone) << second << " " << place;
                const bool last = kind.lone || kind.after_mark;
                EXPECT_EQ(read_lines(f), last ? std::vector<std::string>{} : std::vector<std::string>{"z"}) << place;
                EXPECT_EQ(read_past_eof_mark(f), kind.after_mark) << place;
                close_text(f);
                ASSERT_EQ(io_result, 0u);
            }
        }
    }
}

// A capacity beyond the room of a Str255 is the room of a Str255.
TEST_F(TextFiles, CapacityIsClampedToTheString)
{
    write_file(path("in"), std::string(300, 'a') + "\nb\n");
    TextFile f;
    assign_text(f, s255(path("in")));
    reset_text(f);
    struct { Str255 line; uint8_t guard[64]; } area;
    memset(area.guard, 0x55, sizeof area.guard);
    read_line(f, area.line, 300);
    EXPECT_EQ(area.line.len, 255);
    EXPECT_EQ(f.discarded, 45u);
    for (uint8_t byte : area.guard)
        ASSERT_EQ(byte, 0x55);
    read_line(f, area.line, -5);
    EXPECT_EQ(area.line.len, 0);
    EXPECT_TRUE(at_eof(f));
    close_text(f);
}

// write_char goes through the same writing step as write_str: a full buffer
// is written out at once, never overrun.
TEST_F(TextFiles, ManyCharactersWithoutAFlushAreWrittenPer128Bytes)
{
    TextFile f;
    assign_text(f, s255(path("out")));
    rewrite_text(f);
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        const auto c = static_cast<uint8_t>('A' + i % 26);
        write_char(f, c, i % 7 == 0 ? 3 : 0);
        if (i % 7 == 0)
            expected += "  ";
        expected += static_cast<char>(c);
        ASSERT_LT(f.buffer_pos, f.buffer_size);
    }
    EXPECT_EQ(read_file(path("out")).size(), expected.size() / 128 * 128);
    close_text(f);
    EXPECT_EQ(io_result, 0u);
    EXPECT_EQ(read_file(path("out")), expected);
}

TEST_F(TextFiles, FieldWidthsPutBlanksInFront)
{
    TextFile f;
    assign_text(f, s255(path("out")));
    rewrite_text(f);
    for (int32_t width : {5, 2, 0, -3}) {
        write_str(f, s255("ab"), width);
        write_line_end(f);
    }
    for (int32_t width : {3, 1, 0}) {
        write_char(f, 'c', width);
        write_line_end(f);
    }
    close_text(f);
    EXPECT_EQ(read_file(path("out")), "   ab\r\nab\r\nab\r\nab\r\n  c\r\nc\r\nc\r\n");
    EXPECT_EQ(io_result, 0u);
}

// When the written bytes reach the file: a disk file opened by name gets
// them per 128 bytes and at closing; a pipe also at the end of every output
// sequence (a line end, finish_write).  The same steps on each, with the
// bytes that have arrived after each step.
TEST_F(TextFiles, BytesReachTheFileAsItsKindWants)
{
    struct Case { bool pipe; std::vector<size_t> arrived; };
    const Case cases[] = {
        {false, {0, 0, 0, 128, 128, 153}},
        {true, {0, 102, 102, 102, 153, 153}},
    };
    for (const Case& c : cases) {
        int fds[2] = {-1, -1};
        std::string name = path("out");
        if (c.pipe) {
            ASSERT_EQ(pipe(fds), 0);
            ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);  // what is not there yet never comes
            name = "/proc/self/fd/" + std::to_string(fds[1]);
        }
        std::string arrived;
        auto arrived_size = [&] {
            if (!c.pipe)
                return read_file(name).size();
            char got[256];
            for (ssize_t n; (n = read(fds[0], got, sizeof got)) > 0;)
                arrived.append(got, static_cast<size_t>(n));
            return arrived.size();
        };
        TextFile f;
        assign_text(f, s255(name));
        rewrite_text(f);
        std::vector<size_t> sizes;
        write_str(f, s255(std::string(100, 'x')), 0);
        sizes.push_back(arrived_size());
        write_line_end(f);
        sizes.push_back(arrived_size());
        write_char(f, '.', 0);
        sizes.push_back(arrived_size());
        write_str(f, s255(std::string(50, 'y')), 0);
        sizes.push_back(arrived_size());
        finish_write(f);
        sizes.push_back(arrived_size());
        close_text(f);
        sizes.push_back(arrived_size());
        EXPECT_EQ(sizes, c.arrived) << (c.pipe ? "pipe" : "disk file");
        EXPECT_EQ(io_result, 0u);
        if (c.pipe) {
            EXPECT_EQ(arrived, std::string(100, 'x') + "\r\n." + std::string(50, 'y'));
            close(fds[0]);
            close(fds[1]);
        }
    }
}

TEST_F(TextFiles, WholeLineIsTheTextThenTheLineEnd)
{
    // write_line against write_str and write_line_end, from places in the
    // buffer around the point where the line and its end stop fitting: the
    // same bytes reach the disk at the same moments.
    const uint32_t places[] = {0, 1, 60, 110, 123, 124, 125, 126, 127};
    const size_t lengths[] = {0, 1, 2, 15, 16, 17, 100, 125, 126, 127, 128, 200, 254, 255};
    for (uint32_t place : places) {
        for (size_t length : lengths) {
            TextFile whole, parts;
            assign_text(whole, s255(path("whole")));
            assign_text(parts, s255(path("parts")));
            rewrite_text(whole);
            rewrite_text(parts);
            const Str255 lead = s255(std::string(place, '-'));
            write_str(whole, lead, 0);
            write_str(parts, lead, 0);
            std::string text(length, 'x');
            for (size_t i = 0; i < length; ++i)
                text[i] = static_cast<char>('a' + i % 26);
            write_line(whole, s255(text));
            write_str(parts, s255(text), 0);
            write_line_end(parts);
            EXPECT_EQ(read_file(path("whole")), read_file(path("parts"))) << place << " " << length;
            EXPECT_EQ(whole.buffer_pos, parts.buffer_pos) << place << " " << length;
            close_text(whole);
            close_text(parts);
            ASSERT_EQ(io_result, 0u);
            EXPECT_EQ(read_file(path("whole")), std::string(place, '-') + text + "\r\n") << place << " " << length;
        }
    }
}

TEST_F(TextFiles, DevFullFailsAtTheLineEndAndTheErrorIsPending)
{
    TextFile f;
    assign_text(f, s255("/dev/full"));
    rewrite_text(f);
    write_str(f, s255("x"), 0);
    EXPECT_EQ(io_result, 0u);
    write_line_end(f);
    EXPECT_EQ(io_result, static_cast<uint32_t>(ENOSPC));

    // Pending: reading does nothing, closing still acts.
    write_file(path("in"), "line\n");
    TextFile in;
    assign_text(in, s255(path("in")));
    reset_text(in);
    EXPECT_EQ(in.mode, mode_input);
    EXPECT_TRUE(at_eof(in));
    Str255 line;
    read_line(in, line, 255);
    EXPECT_EQ(line.len, 0);
    close_text(in);
    close_text(f);
    EXPECT_EQ(f.mode, mode_closed);
}

TEST_F(TextFiles, MissingInputLeavesTheOutputCreatedAndEmpty)
{
    TextFile in, out;
    assign_text(in, s255(path("missing")));
    reset_text(in);
    EXPECT_EQ(io_result, static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(in.mode, mode_closed);
    assign_text(out, s255(path("out")));
    rewrite_text(out);
    EXPECT_EQ(out.mode, mode_output);
    write_str(out, s255("dropped"), 0);
    write_line_end(out);
    EXPECT_TRUE(at_eof(in));
    close_text(out);
    EXPECT_TRUE(file_exists(path("out")));
    EXPECT_EQ(read_file(path("out")), "");
}

TEST_F(TextFiles, LayerNumbersForMisuse)
{
    TextFile f;
    memset(&f, 0, sizeof f);  // never bound
    reset_text(f);
    EXPECT_EQ(io_result, io_not_assigned);
    io_result = 0;
    close_text(f);
    EXPECT_EQ(io_result, io_not_open);

    io_result = 0;
    assign_text(f, s255(path("out")));
    write_str(f, s255(""), 0);  // no step at all, even on a closed file
    EXPECT_EQ(io_result, 0u);
    write_line_end(f);
    EXPECT_EQ(io_result, io_not_output);

    io_result = 0;
    rewrite_text(f);
    EXPECT_TRUE(at_eof(f));
    EXPECT_EQ(io_result, io_not_input);
    io_result = 0;
    Str255 line;
    read_line(f, line, 255);
    EXPECT_EQ(io_result, io_not_input);
    io_result = 0;
    close_text(f);
    close_text(f);
    EXPECT_EQ(io_result, io_not_open);
}

// The layer's own numbers are told as its own; the same numbers from the
// system (102 to 105 are ENETRESET to ENOBUFS on most processors, other
// failures on mips) as the system's.
TEST_F(TextFiles, MessagesKnowWhereANumberCameFrom)
{
    TextFile f;
    assign_text(f, s255(path("out")));
    write_line_end(f);
    EXPECT_STREQ(io_error_text(io_result, io_result_from_layer), "file not open for output");
    io_result = 0;
    at_eof(f);
    EXPECT_STREQ(io_error_text(io_result, io_result_from_layer), "file not open for input");
    close_text(f);  // a later failure replaces the number and its origin
    EXPECT_STREQ(io_error_text(io_result, io_result_from_layer), "file not open");

    write_file(path("in"), "x");
    assign_text(f, s255(path("in")));
    reset_text(f);
    close(static_cast<int>(f.handle));
    io_result = 0;
    EXPECT_TRUE(at_eof(f));  // the read fails: EBADF, a system code
    EXPECT_EQ(io_result, static_cast<uint32_t>(EBADF));
    EXPECT_FALSE(io_result_from_layer);
    EXPECT_STREQ(io_error_text(io_not_input, false), host_error_text(io_not_input));
    EXPECT_STREQ(io_error_text(io_not_input, true), "file not open for input");
    close_text(f);
}

TEST_F(TextFiles, RewritingAnOpenFileWritesItOutAndStartsEmpty)
{
    TextFile f;
    assign_text(f, s255(path("out")));
    rewrite_text(f);
    write_str(f, s255("first"), 0);
    rewrite_text(f);
    EXPECT_EQ(read_file(path("out")), "");
    write_str(f, s255("second"), 0);
    close_text(f);
    EXPECT_EQ(read_file(path("out")), "second");
    EXPECT_EQ(io_result, 0u);
}

TEST_F(TextFiles, ClosedDescriptorFailsAtTheWriteOut)
{
    TextFile f;
    assign_text(f, s255(path("out")));
    rewrite_text(f);
    write_str(f, s255("waiting"), 0);
    close(static_cast<int>(f.handle));
    close_text(f);
    EXPECT_EQ(io_result, static_cast<uint32_t>(EBADF));  // from the write and again from the close
    EXPECT_EQ(f.mode, mode_closed);
}

// A write that the system cuts short is continued: the file-size limit lets
// the write-out at closing put only part of its 72 bytes in the file, and
// the continuation meets the limit and fails.
TEST_F(TextFiles, ShortWriteIsContinuedAndItsFailureReported)
{
    struct sigaction ignore = {}, old_action;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = 150;
    const std::string text(200, 'x');
    TextFile f;
    assign_text(f, s255(path("out")));
    rewrite_text(f);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    write_str(f, s255(text), 0);  // 128 bytes out whole, 72 waiting
    EXPECT_EQ(io_result, 0u);
    close_text(f);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);
    EXPECT_EQ(io_result, static_cast<uint32_t>(EFBIG));
    EXPECT_EQ(read_file(path("out")), text.substr(0, 150));
}

TEST_F(TextFiles, RenamedRecordBearsTheNewName)
{
    write_file(path("a"), "x");
    TextFile f;
    assign_text(f, s255(path("a")));
    rename_file(f, s255(path("b")));
    EXPECT_EQ(io_result, 0u);
    EXPECT_EQ(std::string(f.file_name), path("b"));
    erase_file(f);
    EXPECT_FALSE(file_exists(path("a")));
    EXPECT_FALSE(file_exists(path("b")));

    rename_file(f, s255(path("c")));  // the file is gone now
    EXPECT_EQ(io_result, static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(std::string(f.file_name), path("b"));
}

// ------------------------------------------------------ the line-end map

// The map against a plain loop over the bytes: a record's buffer placed at
// every offset of a buffer of mixed bytes (line feeds, carriage returns,
// Ctrl-Zs, bytes that differ from them by a bit, others), with every
// amount of data that a refill can leave (0 to the buffer's 128 bytes; the
// bytes behind it are whatever lies there, as after an earlier refill).
// Each bit within the data marks exactly a line end, and from every place
// within the data the next line end is found where the loop finds it, or
// none before the data's end.
TEST(LineEndMap, AgreesWithAByteLoopAtEveryOffsetAndLength)
{
    const uint8_t kinds[] = {0x0A, 0x0D, 0x1A, 0x0B, 0x0E, 0x1B, 0x2A, 0x8D, 0x9A, 0x4A, 0x00, 0xFF, 'a', 'z', ' ', 0x1D};
    std::vector<uint8_t> source(400 + text_buffer_size);
    uint32_t state = 2027;
    for (size_t i = 0; i < source.size(); ++i) {
        state = state * 1103515245u + 12345u;
        // A line end about one byte in five, and in every other stretch of
        // 100 bytes one in 70, so that runs of every length occur.
        const uint32_t pick = (state >> 16) % ((i / 100) % 2 == 0 ? 16 : 210);
        source[i] = pick < 3 ? kinds[pick] : kinds[3 + pick % 13];
    }
    const auto is_line_end = [](uint8_t byte) { return byte == 0x0A || byte == 0x0D || byte == 0x1A; };
    size_t checked = 0;
    for (size_t offset = 0; offset < 400; ++offset) {
        for (uint32_t length = 0; length <= text_buffer_size; ++length) {
            TextFile f;
            assign_text(f, s255(""));
            f.buffer_ptr = source.data() + offset;
            f.buffer_pos = 0;
            f.buffer_end = length;
            text_detail::map_line_ends(f);
            const uint8_t* const data = source.data() + offset;
            for (uint32_t k = 0; k < length; ++k) {
                const bool marked = (f.line_ends[k / 64] >> (k % 64)) & 1;
                if (marked != is_line_end(data[k])) {
                    ADD_FAILURE() << "offset " << offset << ", length " << length << ": bit " << k << " is " << marked
                                  << " for byte " << int(data[k]);
                    return;
                }
            }
            uint32_t next = length;  // the loop's answer from pos on; length: none
            for (uint32_t pos = length; pos-- > 0;) {
                if (is_line_end(data[pos]))
                    next = pos;
                const uint32_t found = text_detail::next_line_end(f, pos);
                if (next < length ? found != next : found < length) {
                    ADD_FAILURE() << "offset " << offset << ", length " << length << ", from " << pos << ": found "
                                  << found << ", the loop " << next;
                    return;
                }
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 400u * 128 * 64);
}

// ----------------------------------------------------- byte order mark

// Only the whole mark, EF BB BF, at the front of the line is taken: a line
// that differs from it in any one of its bytes keeps every byte.
TEST(ByteOrderMark, IsTakenOnlyWholeAndOnlyAtTheFront)
{
    struct Case { std::string line; bool taken; std::string after; };
    const Case cases[] = {
        {"\xEF\xBB\xBF" "abc", true, "abc"},
        {"\xEF\xBB\xBF", true, ""},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", true, "\xEF\xBB\xBF"},
        {"\xEF\xBB\xBE" "abc", false, "\xEF\xBB\xBE" "abc"},  // the third byte differs
        {"\xEF\xBB\x3F" "abc", false, "\xEF\xBB\x3F" "abc"},
        {"\xEF\xBB\xBE", false, "\xEF\xBB\xBE"},
        {"\xEF\xBA\xBF" "abc", false, "\xEF\xBA\xBF" "abc"},  // the second
        {"\xEE\xBB\xBF" "abc", false, "\xEE\xBB\xBF" "abc"},  // the first
        {"\xEF\xBB", false, "\xEF\xBB"},
        {"", false, ""},
        {"a\xEF\xBB\xBF", false, "a\xEF\xBB\xBF"},
    };
    for (const Case& c : cases) {
        Str255 line = s255(c.line);
        EXPECT_EQ(take_byte_order_mark(line), c.taken) << c.line.size();
        EXPECT_EQ(str(line), c.after) << c.line.size();
    }
}

// ----------------------------------------- the output apart from the input

// The lowest descriptor that the process has free: the one a new open gets.
int lowest_free_descriptor()
{
    const int fd = dup(0);
    close(fd);
    return fd;
}

// rewrite_text_unless_input with an input open on a regular file and the
// output named in each way: a new file, an existing file (emptied), the
// input under its own name, a hard link and a symbolic link (each refused:
// nothing emptied, the record closed, io_result 0, no descriptor left
// open), a device (not emptied), and a name that cannot be opened (a
// failure).
TEST_F(TextFiles, OutputIsOpenedApartFromTheInput)
{
    struct Case { std::string what, output; bool refused; uint32_t failure; std::string content_after; };
    const Case cases[] = {
        {"a new file", "new.inc", false, 0, "written\r\n"},
        {"an existing file", "old.inc", false, 0, "written\r\n"},
        {"the input", "in.h", true, 0, ""},
        {"a hard link to the input", "hard.h", true, 0, ""},
        {"a symbolic link to the input", "link.h", true, 0, ""},
        {"/dev/null", "/dev/null", false, 0, ""},
        {"in a missing directory", "missing/out.inc", false, ENOENT, ""},
    };
    for (const Case& c : cases) {
        clear();
        const std::string input = "#define A 1\nline two\n";
        write_file(path("in.h"), input);
        write_file(path("old.inc"), "old content\r\n");
        ASSERT_EQ(link(path("in.h").c_str(), path("hard.h").c_str()), 0);
        ASSERT_EQ(symlink("in.h", path("link.h").c_str()), 0);
        const std::string output = c.output[0] == '/' ? c.output : path(c.output);

        TextFile in, out;
        assign_text(in, s255(path("in.h")));
        reset_text(in);
        HostFileInfo input_info;
        ASSERT_EQ(text_handle_info(in, &input_info), 0u);
        Str255 line;
        read_line(in, line, 255);  // the input is being read
        const int free_before = lowest_free_descriptor();
        assign_text(out, s255(output));
        const bool refused = rewrite_text_unless_input(out, input_info);
        EXPECT_EQ(refused, c.refused) << c.what;
        EXPECT_EQ(io_result, c.failure) << c.what;
        if (c.refused || c.failure != 0) {
            EXPECT_EQ(out.mode, mode_closed) << c.what;
            EXPECT_EQ(lowest_free_descriptor(), free_before) << c.what << ": the output's descriptor is left open";
            EXPECT_EQ(read_file(path("in.h")), input) << c.what;
            io_result = 0;
        } else {
            EXPECT_EQ(out.mode, mode_output) << c.what;
            const bool device = c.output == "/dev/null";
            if (!device) {
                EXPECT_EQ(read_file(output), "") << c.what << ": emptied before anything is written";
            }
            write_line(out, s255("written"));
            close_text(out);
            EXPECT_EQ(io_result, 0u) << c.what;
            if (!device) {
                EXPECT_EQ(read_file(output), c.content_after) << c.what;
            }
        }
        // The input reads on as before.
        read_line(in, line, 255);
        EXPECT_EQ(str(line), "line two") << c.what;
        close_text(in);
        EXPECT_EQ(io_result, 0u) << c.what;
    }
}

}  // namespace

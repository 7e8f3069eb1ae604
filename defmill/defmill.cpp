// defmill: turns a C header into an include file of constant declarations.
//
//     #define NAME VALUE   becomes   "  NAME<blanks to column 40>= VALUE;"
//
// and every other line is copied as read.  Usage: defmill [input [output]];
// a missing name stands for standard input or standard output.
#include "defmill.h"

#include <string.h>

#include "frame.h"
#include "host.h"
#include "message.h"
#include "text.h"

// The line table, filled in after linking (tools/linetab); until then it
// holds a placeholder that the lookup does not accept.
extern "C" __attribute__((section(".linetab"), used, aligned(8)))
const uint8_t defmill_line_table[line_table_size] = {'L', 'I', 'N', 'E', 'T', 'A', 'B', '0'};

namespace {

constexpr uint8_t blank = ' ';
constexpr uint32_t name_field_width = 40;

TextFile input_file;
TextFile output_file;
Str255 line;

const char* label_of(const TextFile& file, const char* standard)
{
    return file.file_name[0] != 0 ? file.file_name : standard;
}

const char* input_label() { return label_of(input_file, "standard input"); }
const char* output_label() { return label_of(output_file, "standard output"); }

// A failed file operation ends the run: one line naming the file, the
// failure's number as exit code.  What was converted so far is written out.
[[noreturn]] void fail(const char* label)
{
    const uint32_t code = io_result;
    say(label, 0, io_error_text(code));
    if (output_file.mode == mode_output)
        close_text(output_file);
    halt(static_cast<int32_t>(code));
}

// The label is asked for only when there is a failure to report.
void check(const char* (*label)())
{
    if (io_result != 0)
        fail(label());
}

// Emptying the output would empty the input when both are one regular file.
// A file that cannot be asked who it is might be that one: its failure ends
// the run like any other.  An output that does not exist yet is not the input.
void refuse_same_file()
{
    HostFileInfo input;
    io_result = host_info_of_handle(input_file.handle, &input);
    check(input_label);
    if (input.kind != host_kind_regular)
        return;
    HostFileInfo output;
    const uint32_t code = output_file.file_name[0] != 0
                              ? host_info_of_name(output_file.file_name, &output)
                              : host_info_of_handle(1, &output);
    if (code == host_error_no_such_file)
        return;
    io_result = code;
    check(output_label);
    if (host_same_file(input, output)) {
        say(input_label(), 0, "input and output are the same file");
        halt(1);
    }
}

void main_routine()
{
    stack_check(256);
    assign_text(input_file, arg_string(1));
    assign_text(output_file, arg_string(2));

    reset_text(input_file);
    check(input_label);
    refuse_same_file();
    rewrite_text(output_file);
    check(output_label);

    uint64_t line_number = 0;
    for (;;) {
        const bool end = at_eof(input_file);
        check(input_label);
        if (end)
            break;
        read_line(input_file, line, str_max);
        check(input_label);
        ++line_number;
        if (input_file.discarded != 0)
            say(input_label(), line_number, "line longer than 255 bytes, cut");
        if (convert_define_line(line))
            say(input_label(), line_number, "converted line longer than 255 bytes, cut");
        write_str(output_file, line, 0);
        check(output_label);
        write_line_end(output_file);
        check(output_label);
    }
    if (data_after_eof_mark(input_file))
        say(input_label(), 0, "data after the end-of-file mark (Ctrl-Z) ignored");
    check(input_label);

    close_text(output_file);
    check(output_label);
    close_text(input_file);
    check(input_label);
    halt(0);
}

}  // namespace

namespace {

// Where a word lies in a line: data[start, end).
struct WordSpan {
    uint32_t start;
    uint32_t end;
};

constexpr uint64_t eight_blanks = 0x2020202020202020u;

// The first byte at or after i that is not a blank, or len.  Leading
// blanks come in runs (indentation): eight are compared at a time while
// eight bytes of the line remain.
inline uint32_t skip_blanks(const uint8_t* data, uint32_t len, uint32_t i)
{
    while (len - i >= 8) {
        uint64_t eight;
        memcpy(&eight, data + i, 8);
        const uint64_t other = eight ^ eight_blanks;
        if (other != 0)
            return i + static_cast<uint32_t>(__builtin_ctzll(other)) / 8;
        i += 8;
    }
    while (i < len && data[i] == blank)
        ++i;
    return i;
}

// One pass of get_word's scan from data[i]: the blanks are skipped, then
// the word's bytes run up to the next blank or the end of the line.
inline WordSpan next_word(const Str255& text, uint32_t i)
{
    const uint32_t len = text.len;
    i = skip_blanks(text.data, len, i);
    const uint32_t start = i;
    if (i < len) {
        const void* found = memchr(text.data + i, blank, len - i);
        i = found ? static_cast<uint32_t>(static_cast<const uint8_t*>(found) - text.data) : len;
    }
    return {start, i};
}

// Word n (from 1) of the line: the passes of get_word's scan; when the
// line ends before the n-th pass, the empty word.
inline WordSpan word_span(const Str255& text, uint32_t n)
{
    WordSpan word = next_word(text, 0);
    for (uint32_t k = 1; k != n; ++k) {
        if (word.end >= text.len)
            return {text.len, text.len};  // fewer than n words
        word = next_word(text, word.end);
    }
    return word;
}

constexpr uint8_t define_keyword[] = {'#', 'd', 'e', 'f', 'i', 'n', 'e'};

// The declaration of a define line whose name and value lie at the given
// places: "  " NAME, blanks up to the field's width, "= " VALUE ";", of
// which the first 255 bytes are stored into the line.  It is built beside
// the line, whose bytes it reuses, and stored in one step.  Returns true
// when bytes beyond the 255th were dropped.  Apart from
// convert_define_line, whose common case, a line that is not a define
// line, then needs no room for it.
__attribute__((noinline)) bool build_declaration(Str255& text, WordSpan name, WordSpan value)
{
    uint8_t built[2 + str_max + name_field_width + 2 + str_max + 1];
    uint32_t n = 0;
    built[n++] = blank;
    built[n++] = blank;
    memcpy(built + n, text.data + name.start, name.end - name.start);
    n += name.end - name.start;
    if (n < name_field_width) {
        memset(built + n, blank, name_field_width - n);
        n = name_field_width;
    }
    built[n++] = '=';
    built[n++] = blank;
    memcpy(built + n, text.data + value.start, value.end - value.start);
    n += value.end - value.start;
    built[n++] = ';';
    return !str_assign(text, built, n);
}

}  // namespace

Str255 get_word(Str255 text, uint32_t n)
{
    stack_check(1028);
    const WordSpan word = word_span(text, n);
    Str255 w;
    // A word of a Str255 always fits.
    str_assign(w, text.data + word.start, word.end - word.start);
    return w;
}

bool convert_define_line(Str255& text)
{
    stack_check(768);
    const uint32_t len = text.len;
    // Word 1 is "#define" when the first byte that is not a blank begins
    // those seven bytes and a blank or the end of the line follows them.
    const uint32_t first = skip_blanks(text.data, len, 0);
    if (len - first < sizeof define_keyword || text.data[first] != '#' ||
        memcmp(text.data + first, define_keyword, sizeof define_keyword) != 0)
        return false;
    const uint32_t keyword_end = first + sizeof define_keyword;
    if (keyword_end < len && text.data[keyword_end] != blank)
        return false;
    // Words 2 and 3, the passes of get_word after the keyword's.
    const WordSpan name = keyword_end < len ? next_word(text, keyword_end) : WordSpan{len, len};
    const WordSpan value = name.end < len ? next_word(text, name.end) : WordSpan{len, len};
#ifdef DEFMILL_FAULT_HOOK
    // Test builds only: a define of this name faults here, so that the
    // report's source position can be checked against a real fault.
    if (name.end - name.start == 17 && memcmp(text.data + name.start, "__defmill_fault__", 17) == 0) {
        volatile char* volatile nowhere = nullptr;
        *nowhere = 0;  // fault hook line
    }
#endif
    return build_declaration(text, name, value);
}

int main(int argc, char** argv)
{
    static const ProgramModule module = {"defmill", 32768, defmill_line_table};
    frame_startup(argc, argv, module, main_routine);
}

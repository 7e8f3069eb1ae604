// defmill: turns a C header into an include file of constant declarations.
//
//     #define NAME VALUE   becomes   "  NAME<blanks to column 40>= VALUE;"
//
// and every other line is copied as read.  Usage: defmill [input [output]];
// a missing name stands for standard input or standard output, and the
// frame refuses a third (ProgramModule::most_operands).
#include "defmill.h"

#include <string.h>

#include "check.h"
#include "format.h"
#include "frame.h"
#include "message.h"
#include "release.h"
#include "text.h"

PROGRAM_LINE_TABLE(defmill_line_table);

namespace {

constexpr uint8_t blank = ' ';
constexpr uint8_t tab = '\t';
constexpr uint32_t name_field_width = 40;

TextFile input_file;
TextFile output_file;
Str255 line;


// The lines of each kind, for the warnings at the end of the run.
uint64_t kind_counts[line_kind_count] = {};

// Where a word lies in a line: data[start, end).
struct WordSpan {
    uint32_t start;
    uint32_t end;
};

// The first byte at or after i that is not a blank, or len.
inline uint32_t skip_blanks(const uint8_t* data, uint32_t len, uint32_t i)
{
    while (i < len && data[i] == blank)
        ++i;
    return i;
}

// The first byte at or after i that equals byte, or len.
inline uint32_t find_byte(const uint8_t* data, uint32_t len, uint32_t i, uint8_t byte)
{
    const void* const found = memchr(data + i, byte, len - i);
    return found ? static_cast<uint32_t>(static_cast<const uint8_t*>(found) - data) : len;
}

// One pass of get_word's scan from data[i]: the blanks are skipped, then
// the word's bytes run up to the next blank or the end of the line.
inline WordSpan next_word(const Str255& text, uint32_t i)
{
    const uint32_t len = text.len;
    const uint32_t start = skip_blanks(text.data, len, i);
    return {start, find_byte(text.data, len, start, blank)};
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

bool is_blank_or_tab(uint8_t byte) { return byte == blank || byte == tab; }

// Whether data[i, len) begins a C comment, "/*" or "//".
bool begins_comment(const uint8_t* data, uint32_t len, uint32_t i)
{
    return len - i >= 2 && data[i] == '/' && (data[i + 1] == '*' || data[i + 1] == '/');
}

// Whether the 6 bytes at p are "define": byte by byte, most often only the
// first ("#include", "#if", "#endif").
bool holds_define(const uint8_t* p)
{
    static constexpr uint8_t keyword[6] = {'d', 'e', 'f', 'i', 'n', 'e'};
    for (uint32_t k = 0; k < 6; ++k) {
        if (p[k] != keyword[k])
            return false;
    }
    return true;
}

// Whether text, from data[i] on (from 0), holds blanks and tabs, "#",
// blanks and tabs, "define" and then a blank, a tab or its end: what a C
// compiler takes for a define.
bool define_look_alike_from(const Str255& text, uint32_t i)
{
    const uint32_t len = text.len;
    while (i < len && is_blank_or_tab(text.data[i]))
        ++i;
    if (i == len || text.data[i] != '#')
        return false;
    ++i;
    while (i < len && is_blank_or_tab(text.data[i]))
        ++i;
    if (i + 6 > len || !holds_define(text.data + i))
        return false;
    i += 6;
    return i == len || is_blank_or_tab(text.data[i]);
}

// The kind of a define line whose words 2 and 3 lie at name and value: the
// first of LineKind's that applies.  Each test looks only at bytes that the
// words' scan has found already: the two words, the line's last byte and
// the first byte behind the value that is not a blank.
LineKind kind_of_define(const Str255& text, WordSpan name, WordSpan value)
{
    const uint8_t* const data = text.data;
    const uint32_t len = text.len;
    // Between the name and the value stand only blanks.
    if (find_byte(data, value.end, name.start, tab) != value.end)
        return define_line_with_tab;
    if (data[len - 1] == '\\')
        return define_line_continued;
    if (find_byte(data, name.end, name.start, '(') != name.end)
        return function_like_define;
    if (begins_comment(data, len, value.start))
        return define_with_comment_value;
    const uint32_t rest = skip_blanks(data, len, value.end);
    if (rest == len || begins_comment(data, len, rest))
        return define_line;
    return define_line_with_words_dropped;
}

// The summary's lines, one for each kind of line that the rule damages, in
// this order.  Each line of the header is of one kind (LineKind), so none
// is counted twice, and each summary line says what to do about it, with
// the commands that README.md and defmill(1) show how to run so that the
// messages still name the header.
struct SummaryRow {
    LineKind kind;
    const char* one;   // behind "1 "
    const char* many;  // behind "N "
};

constexpr SummaryRow summary_rows[] = {
    {define_line_with_tab,
     "define line holds a tab, which does not separate words (convert the file first: expand -t1)",
     "define lines hold a tab, which does not separate words (convert the file first: expand -t1)"},
    {define_look_alike,
     "line that looks like a define was copied (a tab after #define, or a blank after #;"
     " convert the file first: expand -t1 | sed 's/^ *# *define /#define /')",
     "lines that look like defines were copied (a tab after #define, or a blank after #;"
     " convert the file first: expand -t1 | sed 's/^ *# *define /#define /')"},
    {define_line_continued,
     "define line ends with a backslash, and the lines that continue it were copied as they are"
     " (join the lines first: sed -e :a -e '/\\\\$/N; s/\\\\\\n//; ta')",
     "define lines end with a backslash, and the lines that continue them were copied as they are"
     " (join the lines first: sed -e :a -e '/\\\\$/N; s/\\\\\\n//; ta')"},
    {function_like_define,
     "define line is a function-like macro, converted with its parameters in the name"
     " (to leave such lines out: grep -v '^ *#define  *[^ ]*(')",
     "define lines are function-like macros, converted with their parameters in the name"
     " (to leave such lines out: grep -v '^ *#define  *[^ ]*(')"},
    {define_with_comment_value,
     "define line had a comment as the value, of which only the first word was kept"
     " (put the comment on a line of its own)",
     "define lines had a comment as the value, of which only the first word was kept"
     " (put each comment on a line of its own)"},
    {define_line_with_words_dropped,
     "define line had words after the value dropped (a value with blanks inside;"
     " write it without them, as (1<<0))",
     "define lines had words after the value dropped (a value with blanks inside;"
     " write such values without them, as (1<<0))"},
};

// Room for the count (20 digits at most), a blank and the longest text.
constexpr size_t summary_text_size = 256;

constexpr size_t text_length(const char* text)
{
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

constexpr bool summary_texts_fit()
{
    for (const SummaryRow& row : summary_rows) {
        const char* const texts[] = {row.one, row.many};
        for (const char* what : texts) {
            if (20 + 1 + text_length(what) >= summary_text_size)
                return false;
        }
    }
    return true;
}
static_assert(summary_texts_fit(), "a summary line longer than its room");

// "FILE: N <what>", with the singular or plural text; nothing for 0.
void warn_count(uint64_t count, const char* one, const char* many)
{
    if (count == 0)
        return;
    char text[summary_text_size];
    size_t n = put_unsigned(text, count);
    text[n++] = ' ';
    const char* what = count == 1 ? one : many;
    const size_t length = strlen(what);
    memcpy(text + n, what, length + 1);
    say(file_label(input_file), 0, text);
}

// The run's cleanup among the exit steps: however the run ends (a failed
// operation, a run-time error), what was converted so far reaches the
// output file, except the bytes behind a failed write, which the failure
// report has dropped.
void close_output_at_exit()
{
    if (output_file.mode == mode_output)
        close_text(output_file);
}

ExitStep close_output_step{close_output_at_exit};

// What the input is: the output must not be it (rewrite_text_unless_input).
HostFileInfo input_info;

TEXT_LINE_LOOP void main_routine()
{
    stack_check(256);
    assign_text(input_file, arg_string(1));
    assign_text(output_file, arg_string(2));
    add_exit_step(close_output_step);

    reset_text(input_file);
    check(input_file);
    check_host(text_handle_info(input_file, &input_info), file_label(input_file));
    // The first read comes before the output is created or emptied: an
    // input that cannot be read (a directory, an I/O error) leaves it alone.
    bool end = at_eof(input_file);
    check(input_file);
    // Emptying the output would empty the input when both are one regular
    // file, and writing a FIFO or a block device it reads would change its
    // input too.
    if (rewrite_text_unless_input(output_file, input_info))
        refuse(file_label(input_file), 0, "input and output are the same file");
    check(output_file);

    const char* input_label = file_label(input_file);
    uint64_t line_number = 0;
    while (!end) {
        read_line(input_file, line, str_max);
        check(input_file);
        ++line_number;
        if (input_file.discarded != 0)
            say(input_label, line_number, "line longer than 255 bytes, cut");
        if (input_file.lone_carriage_return)
            say(input_label, line_number,
                "carriage return inside a line dropped (if carriage returns alone end the lines,"
                " convert the file first: tr '\\r' '\\n')");
        // A byte order mark stays the output's first bytes and is no part
        // of the first line's first word.
        const bool marked = line_number == 1 && take_byte_order_mark(line);
        LineKind kind = other_line;
        if (convert_define_line(line, &kind))
            say(input_label, line_number, "converted line longer than 255 bytes, cut");
        ++kind_counts[kind];
        if (marked) [[unlikely]]
            write_byte_order_mark(output_file);
        write_line(output_file, line);
        check(output_file);
        end = at_eof(input_file);
        check(input_file);
    }
    if (read_past_eof_mark(input_file))
        say(input_label, 0, "data after the end-of-file mark (Ctrl-Z) ignored");
    check(input_file);

    close_text(output_file);
    check(output_file);
    close_text(input_file);
    check(input_file);
    // The summary of a run that succeeded.
    for (const SummaryRow& row : summary_rows)
        warn_count(kind_counts[row.kind], row.one, row.many);
    halt(0);
}

// A declaration that does not fit in 255 bytes: built beside the line in
// full, of which the first 255 bytes are stored.
__attribute__((noinline)) void build_cut_declaration(Str255& text, WordSpan name, WordSpan value)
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
    str_assign(text, built, n);
}

// The declaration of a define line whose name and value lie at the given
// places: "  " NAME, blanks up to the field's width, "= " VALUE ";", of
// which the first 255 bytes are kept.  Returns true when bytes beyond the
// 255th were dropped.
//
// A declaration that fits is built in the line itself.  The name lies
// behind "#define " and moves left to column 3; the value lies behind the
// name and moves to its place behind the field; blanks, "= " and ";" then
// fill the places between, none of which holds a byte still to be moved.
inline bool build_declaration(Str255& text, WordSpan name, WordSpan value)
{
    const uint32_t name_length = name.end - name.start;
    const uint32_t value_length = value.end - value.start;
    const uint32_t field = 2 + name_length > name_field_width ? 2 + name_length : name_field_width;
    const uint32_t total = field + 2 + value_length + 1;
    if (total > str_max) [[unlikely]] {
        build_cut_declaration(text, name, value);
        return true;
    }
    uint8_t* const data = text.data;
    str_move(data + 2, data + name.start, name_length);
    str_move(data + field + 2, data + value.start, value_length);
    data[0] = blank;
    data[1] = blank;
    memset(data + 2 + name_length, blank, field - 2 - name_length);
    data[field] = '=';
    data[field + 1] = blank;
    data[field + 2 + value_length] = ';';
    text.len = static_cast<uint8_t>(total);
    return false;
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

bool convert_define_line(Str255& text, LineKind* kind)
{
    stack_check(768);
    LineKind unused = other_line;
    LineKind& found = kind ? *kind : unused;
    found = other_line;
    const uint32_t len = text.len;
    // Word 1 is "#define" when the first byte that is not a blank begins
    // those seven bytes and a blank or the end of the line follows them.
    // A look-alike begins with '#' or a tab there.
    const uint32_t first = skip_blanks(text.data, len, 0);
    if (first == len)
        return false;
    if (text.data[first] != '#') {
        if (text.data[first] == tab && define_look_alike_from(text, first))
            found = define_look_alike;
        return false;
    }
    const uint32_t keyword_end = first + 7;  // behind "#define"
    if (len - first < 7 || !holds_define(text.data + first + 1) ||
        (keyword_end < len && text.data[keyword_end] != blank)) {
        if (define_look_alike_from(text, first))
            found = define_look_alike;
        return false;
    }
    // Words 2 and 3, the passes of get_word after the keyword's.
    const WordSpan name = keyword_end < len ? next_word(text, keyword_end) : WordSpan{len, len};
    const WordSpan value = name.end < len ? next_word(text, name.end) : WordSpan{len, len};
    found = kind_of_define(text, name, value);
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

namespace {

const char help_text[] =
    "Usage: defmill [INPUT [OUTPUT]]\n"
    "Convert the C header INPUT into an include file of constant declarations,\n"
    "written to OUTPUT: each line whose first blank-separated word is #define\n"
    "becomes two blanks, the name, blanks up to column 40, \"= \", the value and\n"
    "\";\"; every other line is copied as it was read.  Only the byte 32 is a\n"
    "blank.  Output lines end with CR LF.  A missing INPUT or OUTPUT stands for\n"
    "standard input or standard output; more than two arguments are refused.\n"
    "To convert many files: for f in *.h; do defmill \"$f\" \"${f%.h}.inc\"; done\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Exit status:\n"
    " 0        if OK (warnings may have been written),\n"
    " 1        if refused (a bad argument, input and output the same file),\n"
    " 1-133    if a file operation failed (the system's error number; 1 is\n"
    "          EPERM, \"Operation not permitted\"),\n"
    " 200-218  after a run-time error (reported on standard error).\n"
    "\n"
    "Full documentation: man defmill\n";

}  // namespace

int main(int argc, char** argv)
{
    static const ProgramModule module = {.name = "defmill",
                                         .stack_size = 32768,
                                         .line_table = defmill_line_table,
                                         .most_operands = 2,
                                         .usage = "defmill [INPUT [OUTPUT]]",
                                         .help = help_text,
                                         .version = RELEASE_VERSION_TEXT("defmill")};
    frame_startup(argc, argv, module, main_routine);
}

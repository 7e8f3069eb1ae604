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
#include "host.h"
#include "message.h"
#include "release.h"
#include "text.h"

// The line table, filled in after linking (tools/linetab); until then it
// holds a placeholder that the lookup does not accept.
extern "C" __attribute__((section(".linetab"), used, aligned(8)))
const uint8_t defmill_line_table[line_table_size] = {'L', 'I', 'N', 'E', 'T', 'A', 'B', '0'};

namespace {

constexpr uint8_t blank = ' ';
constexpr uint8_t tab = '\t';
constexpr int name_field_width = 40;

TextFile input_file;
TextFile output_file;
Str255 line;

ExitProc next_exit_proc = nullptr;

// Counts for the warnings at the end of the run.
uint64_t defines_with_tab = 0;
uint64_t copied_defines = 0;

bool is_define_keyword(const Str255& word) { return str_equal_cstr(word, "#define"); }

bool is_blank_or_tab(uint8_t byte) { return byte == blank || byte == tab; }

// Whether text, from position i on, holds blanks and tabs, "#", blanks and
// tabs, "define" and then a blank, a tab or its end: what a C compiler
// takes for a define.
bool define_look_alike_from(const Str255& text, int i)
{
    while (i <= text.len && is_blank_or_tab(str_at(text, i)))
        ++i;
    if (i > text.len || str_at(text, i) != '#')
        return false;
    ++i;
    while (i <= text.len && is_blank_or_tab(str_at(text, i)))
        ++i;
    static const char keyword[] = "define";
    const int length = sizeof keyword - 1;
    if (text.len - i + 1 < length || memcmp(text.data + (i - 1), keyword, length) != 0)
        return false;
    i += length;
    return i > text.len || is_blank_or_tab(str_at(text, i));
}

// "FILE: N <what>", with the singular or plural text; nothing for 0.
void warn_count(uint64_t count, const char* one, const char* many)
{
    if (count == 0)
        return;
    char text[160];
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
    exit_proc = next_exit_proc;
    if (output_file.mode == mode_output)
        close_text(output_file);
}

// What the input is, for open_output.
HostFileInfo input_info;

// io_result of an output that is the input itself.  Above every system
// number.
constexpr uint32_t output_is_input = 0x10000;

// The output's opening, in place of default_open's.  Emptying the output
// would empty the input when both are one regular file, so an existing file
// is emptied only after its own descriptor has shown that it is not the
// input: a name asked first and opened after could be pointed at the input
// in between.  A file that cannot be asked who it is might be the input.
uint32_t open_output(TextFile& file)
{
    const bool named = file.file_name[0] != 0;
    uint32_t handle = 1;
    if (named) {
        const uint32_t code = host_open_write(file.file_name, &handle);
        if (code != 0)
            return code;
    }
    // A failure is told of the stream the handle is (file_label).
    file.handle = handle;
    const bool input_regular = input_info.kind == host_kind_regular;
    HostFileInfo output;
    uint32_t code = 0;
    if (named || input_regular)
        code = host_info_of_handle(handle, &output);
    if (code == 0 && input_regular && host_same_file(input_info, output))
        code = output_is_input;
    if (code == 0 && named && output.kind == host_kind_regular)
        code = host_empty(handle);
    if (code != 0) {
        if (named)
            host_close(handle);
        return code;
    }
    attach_handle(file, handle);
    return 0;
}

void main_routine()
{
    stack_check(256);
    assign_text(input_file, arg_string(1));
    assign_text(output_file, arg_string(2));
    next_exit_proc = exit_proc;
    exit_proc = close_output_at_exit;

    output_file.open_proc = open_output;

    reset_text(input_file);
    check(input_file);
    check_host(host_info_of_handle(input_file.handle, &input_info), file_label(input_file));
    // The first read comes before the output is created or emptied: an
    // input that cannot be read (a directory, an I/O error) leaves it alone.
    bool end = at_eof(input_file);
    check(input_file);
    rewrite_text(output_file);
    if (io_result == output_is_input)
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
            say(input_label, line_number, "carriage return inside a line dropped");
        LineKind kind = other_line;
        if (convert_define_line(line, &kind))
            say(input_label, line_number, "converted line longer than 255 bytes, cut");
        if (kind == define_line) {
            // Around the name and the value stand only blanks, "=" and ";".
            if (memchr(line.data, tab, line.len))
                ++defines_with_tab;
        } else if (kind == define_look_alike) {
            ++copied_defines;
        }
        write_str(output_file, line, 0);
        check(output_file);
        write_line_end(output_file);
        check(output_file);
        end = at_eof(input_file);
        check(input_file);
    }
    if (data_after_eof_mark(input_file))
        say(input_label, 0, "data after the end-of-file mark (Ctrl-Z) ignored");
    check(input_file);

    close_text(output_file);
    check(output_file);
    close_text(input_file);
    check(input_file);
    // The summary of a run that succeeded.
    warn_count(defines_with_tab, "define line holds a tab, which does not separate words",
               "define lines hold a tab, which does not separate words");
    warn_count(copied_defines,
               "line that looks like a define was copied (a tab after #define, or a blank after #)",
               "lines that look like defines were copied (a tab after #define, or a blank after #)");
    halt(0);
}

}  // namespace

Str255 get_word(Str255 text, uint32_t n)
{
    stack_check(1028);
    uint32_t k = 0;
    int i = 1;
    Str255 w;
    for (;;) {
        str_clear(w);
        while (i <= text.len && str_at(text, i) == blank)
            ++i;
        const int start = i;
        if (i <= text.len) {
            const void* end = memchr(text.data + (i - 1), blank, static_cast<size_t>(text.len) + 1 - static_cast<size_t>(i));
            i = end ? static_cast<int>(static_cast<const uint8_t*>(end) - text.data) + 1 : text.len + 1;
        }
        // The word's bytes in one step: a word of a Str255 always fits.
        str_assign(w, text.data + (start - 1), static_cast<size_t>(i - start));
        ++k;
        if (k == n)
            return w;
        if (i > text.len) {
            // Fewer than n words: the empty word.
            str_clear(w);
            return w;
        }
    }
}

bool convert_define_line(Str255& text, LineKind* kind)
{
    stack_check(768);
    LineKind unused = other_line;
    LineKind& found = kind ? *kind : unused;
    found = other_line;
    // The first word begins at the first byte that is not a blank; unless
    // that byte is '#', the word cannot be "#define".  A look-alike begins
    // with '#' or a tab there.
    int first = 1;
    while (first <= text.len && str_at(text, first) == blank)
        ++first;
    if (first > text.len)
        return false;
    if (str_at(text, first) != '#') {
        if (str_at(text, first) == tab && define_look_alike_from(text, first))
            found = define_look_alike;
        return false;
    }
    if (!is_define_keyword(get_word(text, 1))) {
        if (define_look_alike_from(text, first))
            found = define_look_alike;
        return false;
    }
    found = define_line;
    const Str255 name = get_word(text, 2);
    const Str255 value = get_word(text, 3);
#ifdef DEFMILL_FAULT_HOOK
    // Test builds only: a define of this name faults here, so that the
    // report's source position can be checked against a real fault.
    if (str_equal_cstr(name, "__defmill_fault__")) {
        volatile char* volatile nowhere = nullptr;
        *nowhere = 0;  // fault hook line
    }
#endif
    bool whole = str_assign(text, "  ", 2);
    whole = str_append(text, name) && whole;
    if (text.len < name_field_width) {
        // The blanks up to the field's width, in one step.
        static const char blanks[name_field_width] = {
            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        str_append_bytes(text, blanks, static_cast<size_t>(name_field_width - text.len));
    }
    whole = str_append_bytes(text, "= ", 2) && whole;
    whole = str_append(text, value) && whole;
    whole = str_append_char(text, ';') && whole;
    return !whole;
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

// VOKRCPP: repairs a resource script written by the VOK resource editor and
// puts the result in the script's place.  Usage: VOKRCPP <file.rc>.
//
// Each line gets the first rule that matches:
//
//     "SLS_PRIMARYSCALE2 |"  becomes  "SS_TEXT | DT_VCENTER |"       mark S
//     "BKS_SPIRALBIND"       becomes  "BKS_SPIRALBIND | 0x800"       mark N
//
// and every other line is copied (mark .).  The result is built under a
// header line in a new work file "ASTF.XXXXXX" next to the script, which
// the runtime's replacement (replace.h) gives the script's owner, group,
// attributes and permission bits, flushes to disk and renames over the
// script in one step, so that the script's path holds the whole old or the
// whole new content at every instant.  The script is locked for the run:
// runs on one script follow one another.  Any failure, or anything the line
// reading would drop or change, leaves the script as it was and removes the
// work file.
#include "vokrcpp.h"

#include <string.h>

#include "check.h"
#include "frame.h"
#include "host.h"
#include "message.h"
#include "release.h"
#include "replace.h"
#include "text.h"

const char* const banner = "VOK RC Post-processor v1.0 by Ostrik";

const char* const usage_text[usage_lines] = {
    "usage: VOKRCPP <file.rc>",
    "",
    "The program reads the resource file created by VOK,",
    "and makes the following changes in it:",
    " - Replaces \"SLS_PRIMARYSCALE2 |\" with \"SS_TEXT | DT_VCENTER\"",
    "   because VOK makes this mistake for autosized static texts.",
    " - Replaces \"BKS_SPIRALBIND\" with \"BKS_SPIRALBIND | 0x800\", so",
    "   the notebooks created with VOK will be Warp4 style notebooks",
    "   on Warp4+ systems. (Remember to set Spiral Bind flag for your",
    "   notebook controls!",
};

const char* const header_line =
    "/* This file has been post-processed by VOK RC Post-processor v1.0 */";

const char* const work_file_stem = "ASTF.";

namespace {

// The rewrite rules, tried in this order.  Each removes exactly the text
// its pattern found.
struct Rule {
    const char* pattern;
    const char* replacement;
    uint8_t mark;
};

constexpr Rule rules[] = {
    {"SLS_PRIMARYSCALE2 |", "SS_TEXT | DT_VCENTER |", 'S'},
    {"BKS_SPIRALBIND", "BKS_SPIRALBIND | 0x800", 'N'},
};

constexpr uint8_t unchanged_mark = '.';

TextFile input_file;
TextFile work_file;
Str255 line;
FileReplacement script;

const char* script_label() { return input_file.file_name; }
const char* work_label() { return script.work_name; }
constexpr const char* output_label = "standard output";

// ------------------------------------------------------------ failing
//
// A failed operation or a refusal ends the run through check.h; the work
// file goes at the frame's ending (replace.h).

// A replacement step's result: the message names the file it concerns.
void check_replacement(uint32_t code)
{
    check_host(code, script.failed_on_work ? work_label() : script_label());
}

// ----------------------------------------------------------- console

void write_text(TextFile& file, const char* text)
{
    Str255 s;
    str_assign_cstr(s, text);
    write_str(file, s, 0);
}

void write_console_line(const char* text)
{
    write_text(std_output, text);
    check(std_output);
    write_line_end(std_output);
    check(std_output);
}

// --------------------------------------------------------- the script

// Standard output that is the script would read back every mark as script
// text and be replaced under the run: refused before anything is written.
// An output that cannot be asked who it is might be the script.
void refuse_script_as_output()
{
    if (script.info.kind != host_kind_regular)
        return;
    HostFileInfo output;
    check_host(host_info_of_handle(1, &output), output_label);
    if (host_same_file(script.info, output))
        refuse(script_label(), 0, "script and standard output are the same file");
}

// Only a regular file is replaced; a FIFO is never opened, so never waited
// on.
void refuse_special_script()
{
    if (script.info.kind != host_kind_regular)
        refuse(script_label(), 0, "not a regular file");
}

// Locks the script, waiting with one line on standard error while another
// run holds it.  The run that held it has replaced it meanwhile: the name
// then leads to its result, which is opened and locked in turn.
void lock_script()
{
    bool told = false;
    for (;;) {
        refuse_special_script();
        uint32_t code = replace_lock(script, false);
        if (code == host_error_would_block) {
            if (!told)
                say(script_label(), 0, "waiting for another run on this script");
            told = true;
            code = replace_lock(script, true);
        }
        check_host(code, script_label());
        bool same = false;
        check_host(replace_check_name(script, &same), script_label());
        if (same)
            return;
        replace_close(script);
        check_host(replace_open(script, script_label()), script_label());
        refuse_script_as_output();
    }
}

// ---------------------------------------------------------------- main

void main_routine()
{
    if (arg_count() == 0) {
        write_console_line(banner);
        write_console_line("");
        for (const char* text : usage_text)
            write_console_line(text);
        halt(0);
    }

    assign_text(input_file, arg_string(1));
    const uint32_t opened = replace_open(script, script_label());
    if (opened == 0)
        refuse_script_as_output();
    write_console_line(banner);
    write_console_line("");
    check_host(opened, script_label());
    lock_script();

    replace_read(script, input_file);
    check(input_file);
    check_replacement(replace_begin(script, work_file_stem, work_file));
    check(work_file);

    write_text(work_file, header_line);
    check(work_file);
    write_line_end(work_file);
    check(work_file);

    uint64_t line_number = 0;
    for (;;) {
        const bool end = at_eof(input_file);
        check(input_file);
        if (end)
            break;
        read_line(input_file, line, str_max);
        check(input_file);
        ++line_number;
        if (input_file.discarded != 0)
            refuse(script_label(), line_number, "line longer than 255 bytes");
        if (input_file.lone_carriage_return)
            refuse(script_label(), line_number, "carriage return inside a line");
        bool cut = false;
        const uint8_t mark = repair_line(line, cut);
        if (cut)
            refuse(script_label(), line_number, "line longer than 255 bytes after the rewrite");
        write_char(std_output, mark, 0);
        check(std_output);
        finish_write(std_output);
        check(std_output);
        write_str(work_file, line, 0);
        check(work_file);
        write_line_end(work_file);
        check(work_file);
    }
    if (data_after_eof_mark(input_file))
        refuse(script_label(), 0, "data after the end-of-file mark (Ctrl-Z)");
    check(input_file);

    write_line_end(std_output);
    check(std_output);
    close_text(work_file);
    check(work_file);
    close_text(input_file);
    check(input_file);
    bool flushed = false;
    check_replacement(replace_commit(script, &flushed));
    if (!flushed)
        say(script_label(), 0, "the result may not survive a power loss");
    halt(0);
}

}  // namespace

// ------------------------------------------------------- the rewrite

uint8_t repair_line(Str255& text, bool& cut)
{
    cut = false;
    for (const Rule& rule : rules) {
        Str255 pattern;
        str_assign_cstr(pattern, rule.pattern);
        const int32_t position = find_str(pattern, text);
        if (position == 0)
            continue;
        Str255 replacement;
        str_assign_cstr(replacement, rule.replacement);
        delete_str(text, position, pattern.len);
        cut = !insert_str(replacement, text, position);
        return rule.mark;
    }
    return unchanged_mark;
}

// ------------------------------------------------------ string operations

int32_t find_str(const Str255& pattern, const Str255& text)
{
    const int32_t length = pattern.len;
    if (length == 0)
        return 0;
    if (length > text.len)
        return 0;
    const int32_t last_start = text.len - length + 1;
    // Each candidate start is the next place of the pattern's first byte.
    for (int32_t start = 1; start <= last_start; ++start) {
        const void* at = memchr(text.data + (start - 1), str_at(pattern, 1),
                                static_cast<size_t>(last_start - start + 1));
        if (!at)
            return 0;
        start = static_cast<int32_t>(static_cast<const uint8_t*>(at) - text.data) + 1;
        if (memcmp(text.data + (start - 1), pattern.data, static_cast<size_t>(length)) == 0)
            return start;
    }
    return 0;
}

void delete_str(Str255& s, int32_t index, int32_t count)
{
    if (count <= 0 || index <= 0)
        return;
    const int64_t length = s.len;
    const int64_t head = index - 1 < length ? index - 1 : length;
    const int64_t tail_start = static_cast<int64_t>(index) + count;  // a position
    Str255 result;
    str_assign(result, s.data, static_cast<size_t>(head));
    if (tail_start <= length)
        str_append_bytes(result, s.data + (tail_start - 1), static_cast<size_t>(length - tail_start + 1));
    s = result;
}

bool insert_str(const Str255& source, Str255& target, int32_t index)
{
    if (index < 1)
        index = 1;
    const int32_t length = target.len;
    const int32_t head = index - 1 < length ? index - 1 : length;
    uint8_t joined[2 * str_max];
    size_t n = 0;
    for (int32_t i = 0; i < head; ++i)
        joined[n++] = target.data[i];
    for (int32_t i = 0; i < source.len; ++i)
        joined[n++] = source.data[i];
    for (int32_t i = head; i < length; ++i)
        joined[n++] = target.data[i];
    return str_assign(target, joined, n);
}

namespace {

const char help_text[] =
    "Usage: VOKRCPP FILE.rc\n"
    "Repair the resource script FILE.rc written by the VOK resource editor, in\n"
    "place: in each line the first \"SLS_PRIMARYSCALE2 |\" becomes \"SS_TEXT |\n"
    "DT_VCENTER |\", or else \" | 0x800\" goes behind the first \"BKS_SPIRALBIND\";\n"
    "a header comment line goes on top and one progress mark per line (S, N or .)\n"
    "is shown.  The result replaces the script in one step, so the script holds\n"
    "its whole old or whole new content at every moment.  Without FILE.rc the\n"
    "banner and usage text are shown; more than one argument is refused.\n"
    "To repair many files: ls *.rc | xargs -P 8 -n 1 VOKRCPP\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Exit status:\n"
    " 0        if OK,\n"
    " 1        if refused (a bad argument, a script that is not a regular file\n"
    "          or that a repair would damage); the script is left as it was,\n"
    " 1-133    if a file operation failed (the system's error number; 1 is\n"
    "          EPERM, \"Operation not permitted\"); the script is left as it was,\n"
    " 200-218  after a run-time error (reported on standard error).\n"
    "\n"
    "Full documentation: man VOKRCPP\n";

}  // namespace

int main(int argc, char** argv)
{
    static const ProgramModule module = {.name = "VOKRCPP",
                                         .stack_size = 32768,
                                         .line_table = nullptr,
                                         .most_operands = 1,
                                         .usage = "VOKRCPP <file.rc>",
                                         .help = help_text,
                                         .version = RELEASE_VERSION_TEXT("VOKRCPP")};
    frame_startup(argc, argv, module, main_routine);
}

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
// work file; so does a change that another program made to the script
// during the run, which is kept.
#include "vokrcpp.h"

#include <string.h>

#include "check.h"
#include "frame.h"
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

// A Str255 made when the program is compiled.
constexpr Str255 constant_str(const char* text)
{
    Str255 s{};
    while (text[s.len] != 0) {
        s.data[s.len] = static_cast<uint8_t>(text[s.len]);
        ++s.len;
    }
    return s;
}

// The rewrite rules, tried in this order.  Each removes exactly the text
// its pattern found.  The strings are made once, at compile time.
struct Rule {
    Str255 pattern;
    Str255 replacement;
    uint8_t mark;
};

constexpr Rule rules[] = {
    {constant_str("SLS_PRIMARYSCALE2 |"), constant_str("SS_TEXT | DT_VCENTER |"), 'S'},
    {constant_str("BKS_SPIRALBIND"), constant_str("BKS_SPIRALBIND | 0x800"), 'N'},
};

constexpr uint8_t unchanged_mark = '.';

TextFile input_file;
TextFile work_file;
Str255 line;
FileReplacement script;

const char* script_label() { return input_file.file_name; }
// The work file with the directory it is in, as the user can find it.
const char* work_label() { return script.work_shown; }
constexpr const char* output_label = "standard output";

// ------------------------------------------------------------ failing
//
// A failed operation or a refusal ends the run through check.h; the work
// file goes at the frame's ending (replace.h).

// A failure of the work file, whose name the user never typed: named behind
// the script, with what it is and the directory it is in, as the user can
// find them.  "VOKRCPP: s.rc: work file ASTF.Ab12cD: reason".
[[noreturn]] void fail_work_file(TextFile* file, uint32_t code, bool from_layer)
{
    fail_operation_naming(file, script_label(), "work file ", work_label(), code, from_layer);
}

// A replacement step's result: the message names the file it concerns.
void check_replacement(ReplaceResult result)
{
    if (result.code == replace_changed)
        refuse(script_label(), 0, "changed by another program during the run; left as it is");
    if (result.code != 0 && result.file == replace_work) [[unlikely]]
        fail_work_file(nullptr, result.code, false);
    check_host(result.code, script_label());
}

// The script found and opened, or the failure, which concerns the script.
void check_script_opened(uint32_t code) { check_replacement({code, replace_original}); }

// The work file made, or the failure: "VOKRCPP: ro/s.rc: cannot create a
// work file in ro: reason" (in "." for the current directory).
void check_work_file_made(ReplaceResult result)
{
    if (result.code == 0) [[likely]]
        return;
    if (result.file != replace_work)
        check_replacement(result);
    static char directory[sizeof script.directory_shown + 1];
    size_t length = strlen(script.directory_shown);
    memcpy(directory, script.directory_shown, length);
    while (length > 1 && directory[length - 1] == '/')
        --length;
    if (length == 0)
        directory[length++] = '.';
    directory[length] = 0;
    fail_operation_naming(nullptr, script_label(), "cannot create a work file in ", directory, result.code, false);
}

// check for the work file.
void check_work_file()
{
    if (io_result != 0) [[unlikely]]
        fail_work_file(&work_file, io_result, io_result_from_layer);
}

// After the replacement's own ending (which removes the work file): a file
// it had to leave under the work file's name is named, with what it holds.
void tell_what_is_left()
{
    const char* holds = nullptr;
    switch (script.left) {
    case replace_left_nothing: return;
    case replace_left_work: holds = script.work_complete ? " (the repaired script)" : " (part of the repaired script)"; break;
    case replace_left_original: holds = " (the script as it was)"; break;
    case replace_left_changed: holds = " (the script as another program changed it)"; break;
    }
    say_naming(nullptr, "left ", work_label(), holds);
}

ExitStep tell_what_is_left_step{tell_what_is_left};

// What the file system would not take of the script, in one warning:
// "owner, permissions and access ACL not kept: the file system does not
// keep them".
void say_not_kept()
{
    struct Part {
        uint8_t bit;
        const char* text;
    };
    static constexpr Part parts[] = {
        {replace_not_kept_owner, "owner"},
        {replace_not_kept_permissions, "permissions"},
        {replace_not_kept_acl, "access ACL"},
        {replace_not_kept_attributes, "extended attributes"},
    };
    static constexpr char reason[] = " not kept: the file system does not keep them";
    char text[128];
    size_t length = 0;
    int left = 0;
    for (const Part& part : parts)
        left += (script.not_kept & part.bit) != 0 ? 1 : 0;
    for (const Part& part : parts) {
        if ((script.not_kept & part.bit) == 0)
            continue;
        --left;
        const size_t n = strlen(part.text);
        memcpy(text + length, part.text, n);
        length += n;
        const char* const joint = left > 1 ? ", " : left == 1 ? " and " : "";
        memcpy(text + length, joint, strlen(joint));
        length += strlen(joint);
    }
    if (length == 0)
        return;
    memcpy(text + length, reason, sizeof reason);
    say(script_label(), 0, text);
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
// text and be replaced under the run, and standard error that is the
// script would take a message into it: refused before anything is read or
// written.  An output that cannot be asked who it is might be the script.
// A refusal for standard error says nothing, since its message would go
// into the script: the exit code alone tells (1, or the failure's number).
// Standard input is neither read nor written by the run, whatever it is.
void refuse_script_as_output()
{
    if (script.info.kind != host_kind_regular)
        return;
    bool same = false;
    const uint32_t asked = same_file_as_std_error(script.info, &same);
    if (asked != 0)
        halt(static_cast<int32_t>(asked));
    if (same)
        halt(1);
    HostFileInfo output;
    check_host(same_file_as(std_output, script.info, &output, &same), output_label);
    if (same)
        refuse(script_label(), 0, "script and standard output are the same file");
}

// Only a regular file is replaced; a FIFO is never opened, so never waited
// on.  A directory fails as the system fails reading one, as in defmill.
void refuse_kind(const HostFileInfo& info)
{
    if (info.kind == host_kind_directory)
        check_host(host_error_is_directory, script_label());
    if (info.kind != host_kind_regular)
        refuse(script_label(), 0, "not a regular file");
}

void refuse_special_script() { refuse_kind(script.info); }

// A name that leads to no name of its own fails as missing: a link of
// /proc's (/dev/stdin on a pipe) or to a deleted file.  When the system
// opens something through it all the same, what that is tells more.
void refuse_kind_behind_missing_name()
{
    HostFileInfo opens;
    if (text_name_info(input_file, &opens) == 0)
        refuse_kind(opens);
}

// Locks the script, waiting with one line on standard error while another
// process holds a lock on it (another run, or flock(1) and the like).  A
// run that held it has replaced it meanwhile: the name then leads to its
// result, which is opened and locked in turn.
void lock_script()
{
    bool told = false;
    for (;;) {
        refuse_special_script();
        uint32_t code = replace_lock(script, false);
        if (code == host_error_would_block) {
            if (!told)
                say(script_label(), 0, "waiting for a lock on this script held by another process");
            told = true;
            code = replace_lock(script, true);
        }
        check_host(code, script_label());
        bool same = false;
        check_host(replace_name_still_leads_to_original(script, &same), script_label());
        if (same)
            return;
        replace_close(script);
        check_script_opened(replace_open(script, script_label()));
        refuse_script_as_output();
    }
}

// ------------------------------------------------------ progress marks
//
// The marks of the lines read so far stand on one line of standard output.
// A message on standard error ends that line first, so that the message
// starts a line of its own on a terminal that shows both.

bool marks_pending = false;  // marks written and no line end behind them

// The message layer's prelude: ends the line of marks, leaving any failure
// that a message is about as it was.  A line end that cannot be written is
// let go: the run is ending with the message's own failure.
void end_marks_line()
{
    if (!marks_pending)
        return;
    marks_pending = false;
    const uint32_t pending = io_result;
    const bool pending_from_layer = io_result_from_layer;
    io_result = 0;
    write_line_end(std_output);
    finish_write(std_output);
    io_result = pending;
    io_result_from_layer = pending_from_layer;
}

// ---------------------------------------------------------- the header

// The header line at the top of the result, behind the script's byte order
// mark when it has one, so that the mark stays the file's first bytes.
void write_header(bool byte_order_mark_first)
{
    if (byte_order_mark_first)
        write_byte_order_mark(work_file);
    write_text(work_file, header_line);
    write_line_end(work_file);
    check_work_file();
}

// ---------------------------------------------------------------- main

TEXT_LINE_LOOP void main_routine()
{
    // The C library's own signals end nothing, from the start.
    ignore_library_signals();
    if (arg_count() == 0) {
        write_console_line(banner);
        write_console_line("");
        for (const char* text : usage_text)
            write_console_line(text);
        halt(0);
    }

    set_message_prelude(end_marks_line);
    add_exit_step(tell_what_is_left_step);
    assign_text(input_file, arg_string(1));
    const uint32_t opened = replace_open(script, script_label());
    if (opened == 0)
        refuse_script_as_output();
    write_console_line(banner);
    write_console_line("");
    if (opened == host_error_no_such_file)
        refuse_kind_behind_missing_name();
    check_script_opened(opened);
    lock_script();

    replace_read(script, input_file);
    check(input_file);
    check_work_file_made(replace_begin(script, work_file_stem, work_file));
    check_work_file();

    // A failure stops every later transfer of the text files, so a check
    // after the last of the steps on one file stands for those before it:
    // at_eof answers false only while no failure is pending, finish_write
    // does nothing after a failed write_char.
    uint64_t line_number = 0;
    for (;;) {
        if (at_eof(input_file)) {
            check(input_file);
            break;
        }
        read_line(input_file, line, str_max);
        check(input_file);
        ++line_number;
        if (input_file.discarded != 0)
            refuse(script_label(), line_number, "line longer than 255 bytes");
        if (input_file.lone_carriage_return)
            refuse(script_label(), line_number,
                   "carriage return inside a line (if carriage returns alone end the lines, convert the file first: "
                   "tr '\\r' '\\n')");
        if (line_number == 1)
            write_header(take_byte_order_mark(line));
        bool cut = false;
        const uint8_t mark = repair_line(line, cut);
        if (cut)
            refuse(script_label(), line_number, "line longer than 255 bytes after the rewrite");
        marks_pending = false;
        write_char(std_output, mark, 0);
        finish_write(std_output);
        check(std_output);
        marks_pending = true;
        write_line(work_file, line);
        check_work_file();
    }
    if (line_number == 0)
        write_header(false);
    if (read_past_eof_mark(input_file))
        refuse(script_label(), 0, "data after the end-of-file mark (Ctrl-Z)");
    check(input_file);

    marks_pending = false;
    write_line_end(std_output);
    check(std_output);
    close_text(work_file);
    check_work_file();
    close_text(input_file);
    check(input_file);
    bool flushed = false;
    check_replacement(replace_commit(script, &flushed));
    say_not_kept();
    if (script.attributes_not_listed)
        say(script_label(), 0, "extended attributes not copied: too many");
    if (!flushed)
        say(script_label(), 0, "the result may not survive a power loss");
    halt(0);
}

}  // namespace

// ------------------------------------------------------- the rewrite

namespace {

// Both patterns hold a 'P' ("SLS_PRIMARYSCALE2 |", "BKS_SPIRALBIND"), of
// the bytes they share (S, L, _, P, R, I, A) the least frequent in the
// benchmark's scripts: either pattern can stand only at its own distance
// before a 'P' of the line, so one pass over the line's 'P's finds both,
// each at its leftmost place.
constexpr uint8_t probe_byte = 'P';

// The place of the probe byte in a pattern that holds it.
constexpr uint32_t probe_place(const Str255& pattern)
{
    uint32_t k = 0;
    while (pattern.data[k] != probe_byte)
        ++k;
    return k;
}

constexpr size_t rule_count = sizeof rules / sizeof rules[0];
static_assert(rule_count == 2);
constexpr uint32_t probe[rule_count] = {probe_place(rules[0].pattern), probe_place(rules[1].pattern)};
// The probe byte of either pattern stands at least probe_first bytes into
// the line, and at least probe_room bytes from its end, its own included:
// no search in a line too short for either pattern, none near its ends.
constexpr uint32_t probe_first = probe[0] < probe[1] ? probe[0] : probe[1];
constexpr uint32_t room_0 = rules[0].pattern.len - probe[0];
constexpr uint32_t room_1 = rules[1].pattern.len - probe[1];
constexpr uint32_t probe_room = room_0 < room_1 ? room_0 : room_1;
// Rule 0's probe byte stands nearer its pattern's start than rule 1's ('P'
// at 4 of "SLS_PRIMARYSCALE2 |", at 5 of "BKS_SPIRALBIND"): the pass
// begins probe_first = probe[0] bytes into the line, so that rule 0's
// pattern has room to begin before every 'P' it finds, and only rule 1's
// place is tested.
static_assert(probe_first == probe[0]);

// Whether the pattern stands in the text at place (from 0): its first byte
// is compared first.
inline bool pattern_at(const Str255& pattern, const Str255& text, uint32_t place)
{
    return place + pattern.len <= text.len && text.data[place] == pattern.data[0] &&
           memcmp(text.data + place + 1, pattern.data + 1, pattern.len - 1) == 0;
}

struct Match {
    const Rule* rule;   // null: no rule applies
    int32_t position;   // of the rule's pattern, from 1
};

// The first rule whose pattern the line holds, at the pattern's leftmost
// place: the first place of rule 0's pattern ends the pass, one of rule
// 1's is kept while rule 0's is looked for further on.
Match first_match(const Str255& text)
{
    Match later = {nullptr, 0};
    if (text.len < probe_first + probe_room)
        return later;
    const uint8_t* const data = text.data;
    const uint8_t* const end = data + text.len - probe_room + 1;
    for (const uint8_t* at = data + probe_first; at < end; ++at) {
        at = static_cast<const uint8_t*>(memchr(at, probe_byte, static_cast<size_t>(end - at)));
        if (!at)
            break;
        const auto offset = static_cast<uint32_t>(at - data);
        if (pattern_at(rules[0].pattern, text, offset - probe[0]))
            return {&rules[0], static_cast<int32_t>(offset - probe[0]) + 1};
        if (!later.rule && offset >= probe[1] && pattern_at(rules[1].pattern, text, offset - probe[1]))
            later = {&rules[1], static_cast<int32_t>(offset - probe[1]) + 1};
    }
    return later;
}

}  // namespace

uint8_t repair_line(Str255& text, bool& cut)
{
    cut = false;
    const Match match = first_match(text);
    if (!match.rule)
        return unchanged_mark;
    delete_str(text, match.position, match.rule->pattern.len);
    cut = !insert_str(match.rule->replacement, text, match.position);
    return match.rule->mark;
}

// ------------------------------------------------------ string operations

int32_t find_str(const Str255& pattern, const Str255& text)
{
    const uint32_t length = pattern.len;
    if (length == 0 || length > text.len)
        return 0;
    // Each place of the pattern's first byte up to the last place where the
    // pattern fits.
    const uint8_t* const data = text.data;
    const uint8_t* const last = data + (text.len - length);
    for (const uint8_t* at = data; at <= last; ++at) {
        at = static_cast<const uint8_t*>(memchr(at, pattern.data[0], static_cast<size_t>(last - at) + 1));
        if (!at)
            break;
        if (memcmp(at + 1, pattern.data + 1, length - 1) == 0)
            return static_cast<int32_t>(at - data) + 1;
    }
    return 0;
}

void delete_str(Str255& s, int32_t index, int32_t count)
{
    if (count <= 0 || index <= 0)
        return;
    const int64_t length = s.len;
    if (index > length)
        return;  // nothing from index on
    // The bytes from position index + count on close up behind the first
    // index - 1, in place.
    const int64_t head = index - 1;
    const int64_t tail_start = static_cast<int64_t>(index) + count;  // a position
    const int64_t rest = tail_start <= length ? length - tail_start + 1 : 0;
    str_move(s.data + head, s.data + (tail_start - 1 < length ? tail_start - 1 : length), static_cast<size_t>(rest));
    s.len = static_cast<uint8_t>(head + rest);
}

bool insert_str(const Str255& source, Str255& target, int32_t index)
{
    // The target changes in place; a source that is the target itself is
    // taken from a copy made first.
    Str255 copy;
    const Str255* from = &source;
    if (from == &target) {
        copy = source;
        from = &copy;
    }
    const int64_t length = target.len;
    const int64_t head = index < 1 ? 0 : index - 1 < length ? index - 1 : length;
    const int64_t n = from->len;
    // In place: the bytes from head on move behind the source's place, then
    // the source fills it; of the result the first 255 bytes remain.
    const int64_t tail_to = head + n;
    if (tail_to < str_max) {
        const int64_t room = str_max - tail_to;
        const int64_t tail = length - head < room ? length - head : room;
        str_move(target.data + tail_to, target.data + head, static_cast<size_t>(tail));
    }
    const int64_t source_room = str_max - head;
    str_move(target.data + head, from->data, static_cast<size_t>(n < source_room ? n : source_room));
    const int64_t total = length + n;
    target.len = static_cast<uint8_t>(total < str_max ? total : str_max);
    return total <= str_max;
}

namespace {

const char help_text[] =
    "Usage: VOKRCPP FILE.rc\n"
    "Repair the resource script FILE.rc written by the VOK resource editor, in\n"
    "place: in each line the first \"SLS_PRIMARYSCALE2 |\" becomes \"SS_TEXT |\n"
    "DT_VCENTER |\", or else \" | 0x800\" goes behind the first \"BKS_SPIRALBIND\";\n"
    "a header comment line goes on top and one progress mark per line (S, N or .)\n"
    "is shown.  The result replaces the script in one step, so the script holds\n"
    "its whole old or whole new content at every moment; a script that another\n"
    "program changes during the run is left as it is.  Without FILE.rc the\n"
    "banner and usage text are shown; more than one argument is refused.\n"
    "To repair many files: for f in *.rc; do VOKRCPP \"$f\"; done\n"
    "or, 8 at a time: printf '%s\\0' *.rc | xargs -0 -n 1 -P 8 VOKRCPP >/dev/null\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Exit status:\n"
    " 0        if OK,\n"
    " 1        if refused (a bad argument, a script that is not a regular file,\n"
    "          that a repair would damage or that another program changed);\n"
    "          the script is left as it was,\n"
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

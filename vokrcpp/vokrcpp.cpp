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
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
            refuse(script_label(), line_number, "carriage return inside a line");
        bool cut = false;
        const uint8_t mark = repair_line(line, cut);
        if (cut)
            refuse(script_label(), line_number, "line longer than 255 bytes after the rewrite");
        write_char(std_output, mark, 0);
        finish_write(std_output);
        check(std_output);
        write_line(work_file, line);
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

namespace {

constexpr size_t rule_count = sizeof rules / sizeof rules[0];

// Where each rule's pattern stands first in a line: find_str(pattern, line)
// of rule 0 and, when that is 0, of rule 1 (0 when rule 0 was found).
struct RulePositions {
    int32_t position[rule_count];
};

#if defined(__SSE2__)

// Both patterns hold '_' as their 4th byte and 'A' as their 9th, so one
// comparison of these two bytes finds the places where either might start
// ("SLS_PRIMARYSCALE2 |", "BKS_SPIRALBIND"), and the pattern itself is
// compared only there.
constexpr uint32_t probe_1 = 3;
constexpr uint32_t probe_2 = 8;
constexpr uint8_t probe_1_byte = rules[0].pattern.data[probe_1];
constexpr uint8_t probe_2_byte = rules[0].pattern.data[probe_2];
static_assert(rules[1].pattern.data[probe_1] == probe_1_byte && rules[1].pattern.data[probe_2] == probe_2_byte);
static_assert(rules[0].pattern.len > rules[1].pattern.len);
constexpr uint32_t shortest = rules[1].pattern.len;
static_assert(shortest >= 8 && rules[0].pattern.len <= 32);

// Whether the pattern (8 to 32 bytes long) stands in the text at place
// (from 0): compared as two pieces that overlap, each in one step.
inline bool pattern_at(const Str255& pattern, const Str255& text, uint32_t place)
{
    const uint32_t length = pattern.len;
    if (place + length > text.len)
        return false;
    const uint8_t* const at = text.data + place;
    if (length <= 16) {
        uint64_t text_head, text_tail, head, tail;
        memcpy(&text_head, at, 8);
        memcpy(&text_tail, at + length - 8, 8);
        memcpy(&head, pattern.data, 8);
        memcpy(&tail, pattern.data + length - 8, 8);
        return ((text_head ^ head) | (text_tail ^ tail)) == 0;
    }
    const auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m128i same = _mm_and_si128(_mm_cmpeq_epi8(load(at), load(pattern.data)),
                                       _mm_cmpeq_epi8(load(at + length - 16), load(pattern.data + length - 16)));
    return _mm_movemask_epi8(same) == 0xFFFF;
}

// Bit i set: the text holds both probe bytes for a start at block + i.
// Reads the 16 bytes from block + probe_1 and from block + probe_2.
inline uint32_t candidates(const uint8_t* block)
{
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + probe_1));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + probe_2));
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, _mm_set1_epi8(static_cast<char>(probe_1_byte))),
                                        _mm_cmpeq_epi8(second, _mm_set1_epi8(static_cast<char>(probe_2_byte))))));
}

// The candidate places base + i (bit i of places) from left to right: true
// when rule 0's pattern stands at one, which ends the search.  A place
// looked at a second time gives what it gave the first time.  Inline in
// each of its places, so that found stays in registers.
[[gnu::always_inline]] inline bool examine(const Str255& text, uint32_t base, uint32_t places, RulePositions& found)
{
    for (; places != 0; places &= places - 1) {
        const uint32_t place = base + static_cast<uint32_t>(__builtin_ctz(places));
        if (pattern_at(rules[0].pattern, text, place)) {
            found.position[0] = static_cast<int32_t>(place) + 1;
            found.position[1] = 0;
            return true;
        }
        if (found.position[1] == 0 && pattern_at(rules[1].pattern, text, place))
            found.position[1] = static_cast<int32_t>(place) + 1;
    }
    return false;
}

// One pass over the line for both patterns, sixteen start places at a time,
// from left to right: the first place of rule 0's pattern ends it, one of
// rule 1's is kept while rule 0's is looked for further on.
RulePositions find_rule_patterns(const Str255& text)
{
    RulePositions found{};
    if (text.len < shortest)
        return found;
    // Start places 0 to last (counted from 0) for the shorter pattern.
    const uint32_t last = text.len - shortest;
    if (last < 15) {
        // One block, which reads at most 24 bytes of the 255: the places
        // past last are masked off.
        const uint32_t places = candidates(text.data) & ((2u << last) - 1);
        if (places != 0)
            examine(text, 0, places, found);
        return found;
    }
    // The last block overlaps those before it and ends at last, so that
    // every byte read lies in the text.  Before it, two blocks a step while
    // both lie before the last.
    const size_t final_base = last - 15;
    size_t base = 0;
    for (; base + 16 < final_base; base += 32) {
        const uint32_t places = candidates(text.data + base) | candidates(text.data + base + 16) << 16;
        if (places != 0 && examine(text, static_cast<uint32_t>(base), places, found)) [[unlikely]]
            return found;
    }
    if (base < final_base) {
        const uint32_t places = candidates(text.data + base);
        if (places != 0 && examine(text, static_cast<uint32_t>(base), places, found))
            return found;
    }
    const uint32_t places = candidates(text.data + final_base);
    if (places != 0)
        examine(text, static_cast<uint32_t>(final_base), places, found);
    return found;
}

#else

RulePositions find_rule_patterns(const Str255& text)
{
    RulePositions found{};
    found.position[0] = find_str(rules[0].pattern, text);
    if (found.position[0] == 0)
        found.position[1] = find_str(rules[1].pattern, text);
    return found;
}

#endif

}  // namespace

uint8_t repair_line(Str255& text, bool& cut)
{
    cut = false;
    const RulePositions found = find_rule_patterns(text);
    for (size_t r = 0; r < rule_count; ++r) {
        const int32_t position = found.position[r];
        if (position == 0)
            continue;
        const Rule& rule = rules[r];
        delete_str(text, position, rule.pattern.len);
        cut = !insert_str(rule.replacement, text, position);
        return rule.mark;
    }
    return unchanged_mark;
}

// ------------------------------------------------------ string operations

namespace {

// Whether the pattern stands in the text at place (from 0; it fits there).
// Byte by byte: the search asks only at the rare places where the first
// and the last byte agree, and a loop without a call keeps the search's
// own loop in registers.
inline bool occurs_at(const Str255& pattern, const Str255& text, uint32_t place)
{
    uint32_t k = 0;
    while (k < pattern.len && text.data[place + k] == pattern.data[k])
        ++k;
    return k == pattern.len;
}

}  // namespace

int32_t find_str(const Str255& pattern, const Str255& text)
{
    const uint32_t length = pattern.len;
    if (length == 0)
        return 0;
    if (length > text.len)
        return 0;
    // Start places 0 to last (counted from 0).  A place is compared in full
    // only where the text holds the pattern's first byte there and its last
    // byte length - 1 further on.
    const uint32_t last = text.len - length;
    const uint8_t head = pattern.data[0];
    const uint8_t tail = pattern.data[length - 1];
    uint32_t start = 0;
#if defined(__SSE2__)
    // Sixteen places at a time, from left to right, the last sixteen
    // overlapping those before; every byte read lies in the text.
    if (last >= 15) {
        const __m128i heads = _mm_set1_epi8(static_cast<char>(head));
        const __m128i tails = _mm_set1_epi8(static_cast<char>(tail));
        const uint8_t* const at_tail = text.data + length - 1;
        const uint32_t final_start = last - 15;
        for (;;) {
            const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data + start));
            const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_tail + start));
            unsigned places = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(h, heads), _mm_cmpeq_epi8(t, tails))));
            for (; places != 0; places &= places - 1) {
                const uint32_t place = start + static_cast<uint32_t>(__builtin_ctz(places));
                if (occurs_at(pattern, text, place))
                    return static_cast<int32_t>(place) + 1;
            }
            if (start == final_start)
                return 0;
            start = final_start - start > 16 ? start + 16 : final_start;
        }
    }
#endif
    for (; start <= last; ++start) {
        if (text.data[start] == head && text.data[start + length - 1] == tail && occurs_at(pattern, text, start))
            return static_cast<int32_t>(start) + 1;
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

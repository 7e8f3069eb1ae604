// VOKRCPP: repairs a resource script written by the VOK resource editor and
// puts the result in the script's place.  Usage: VOKRCPP <file.rc>.
//
// Each line gets the first rule that matches:
//
//     "SLS_PRIMARYSCALE2 |"  becomes  "SS_TEXT | DT_VCENTER |"       mark S
//     "BKS_SPIRALBIND"       becomes  "BKS_SPIRALBIND | 0x800"       mark N
//
// and every other line is copied (mark .).  The result is built in the work
// file "ASTF.$$$" in the current directory, under a header line, flushed to
// disk and renamed over the script in one step, so that the script's path
// holds the whole old or the whole new content at every instant.  Any
// failure or anything the line reading would drop leaves the script as it
// was and removes the work file.
#include "vokrcpp.h"

#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame.h"
#include "host.h"
#include "message.h"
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

const char* const work_file_name = "ASTF.$$$";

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

// io_result of a work file that is not a plain file of ours: a link, FIFO,
// device or a file with more than one name.  Above every system number.
constexpr uint32_t work_not_regular = 0x10000;

// A path of the host's length, beyond what a Str255 can carry.
constexpr size_t path_size = 4096;
constexpr char side_file_pattern[] = "/ASTF.XXXXXX";

TextFile input_file;
TextFile work_file;
Str255 line;

// The script as opened: its permission bits for the result, and its path
// with every link resolved, which the result is renamed onto.
uint32_t script_permissions = 0600;
char script_path[path_size];

// Set once the work file has been made by this run or checked to be a plain
// file with a single name; from then on a failure removes it.
bool work_file_ours = false;

// The side file next to the script, used when the work file lies on
// another file system.
char side_path[path_size + sizeof side_file_pattern];
bool side_file_made = false;
uint32_t side_handle = 0;
bool side_file_open = false;

const char* script_label() { return input_file.file_name; }
constexpr const char* output_label = "standard output";

// ------------------------------------------------------------ failing

// Removes what the run has made.  The script itself is never touched here.
void abandon()
{
    if (work_file.mode == mode_output) {
        // Neither its waiting bytes nor a flush to disk are of any use now.
        work_file.buffer_pos = 0;
        work_file.close_proc = close_handle;
        close_text(work_file);
    }
    if (work_file_ours)
        host_delete(work_file_name);
    if (side_file_open)
        host_close(side_handle);
    if (side_file_made)
        host_delete(side_path);
}

// A failed file operation: one line naming the file, the failure's number as
// exit code (1 for a work file that is not ours).
[[noreturn]] void fail(const char* label)
{
    const uint32_t code = io_result;
    abandon();
    if (code == work_not_regular) {
        say(label, 0, "not a regular file");
        halt(1);
    }
    say(label, 0, io_error_text(code));
    halt(static_cast<int32_t>(code));
}

void check(const char* label)
{
    if (io_result != 0)
        fail(label);
}

// A host service's result, checked as a file operation.
void check_host(uint32_t code, const char* label)
{
    if (code != 0) {
        io_result = code;
        fail(label);
    }
}

// Something the run must not do to the script: exit code 1.
[[noreturn]] void refuse(const char* label, uint64_t line_number, const char* text)
{
    abandon();
    say(label, line_number, text);
    halt(1);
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
    check(output_label);
    write_line_end(std_output);
    check(output_label);
}

// --------------------------------------------------------- the script

// Only a regular file is replaced.  Asked by name first, so that opening a
// FIFO does not wait for a writer; asked again of the open handle.  A name
// that cannot be asked ends the run here (a missing one is left to the
// opening, which reports it).
void refuse_special_script_name()
{
    HostFileInfo info;
    const uint32_t asked = host_info_of_name(input_file.file_name, &info);
    if (asked != host_error_no_such_file)
        check_host(asked, script_label());
    if (asked == 0 && info.kind != host_kind_regular)
        refuse(script_label(), 0, "not a regular file");
}

void note_script()
{
    HostFileInfo script;
    check_host(host_info_of_handle(input_file.handle, &script), script_label());
    if (script.kind != host_kind_regular)
        refuse(script_label(), 0, "not a regular file");
    // Emptying the work file would empty the script.  A work file that
    // cannot be asked who it is might be the script: the run ends.
    HostFileInfo work;
    const uint32_t asked = host_info_of_name(work_file_name, &work);
    if (asked != host_error_no_such_file)
        check_host(asked, work_file_name);
    if (asked == 0 && host_same_file(script, work))
        refuse(work_file_name, 0, "is the work file");
    script_permissions = script.permissions;
    // The rename would replace a symbolic link itself: the result goes to
    // the file that the link leads to.
    check_host(host_path_of_handle(input_file.handle, script_path, sizeof script_path),
               script_label());
}

// --------------------------------------------------------- the work file

// The work file keeps the script's permission bits and is on disk before
// it is renamed.
uint32_t close_work_file(TextFile& file)
{
    uint32_t code = host_set_permissions(file.handle, script_permissions);
    const uint32_t synced = host_sync(file.handle);
    if (code == 0)
        code = synced;
    const uint32_t closed = host_close(file.handle);
    if (code == 0)
        code = closed;
    return code;
}

// Opens the fixed-name work file without following a link, without waiting
// on a FIFO and without emptying it, and empties an existing one only once it
// has proved to be a plain file with a single name, made private first.
uint32_t open_work_file(TextFile& file)
{
    uint32_t handle = 0;
    uint32_t code = host_create_private(file.file_name, &handle);
    if (code == 0)
        work_file_ours = true;
    else if (code == host_error_exists)
        code = host_open_private(file.file_name, &handle);
    if (code != 0)
        return code;
    HostFileInfo info;
    code = host_info_of_handle(handle, &info);
    if (code == 0 && (info.kind != host_kind_regular || info.links != 1))
        code = work_not_regular;
    if (code == 0) {
        work_file_ours = true;
        code = host_set_permissions(handle, 0600);
    }
    if (code == 0)
        code = host_empty(handle);
    if (code != 0) {
        host_close(handle);
        return code;
    }
    file.handle = handle;
    file.transfer_proc = write_buffer;
    file.flush_proc = nullptr;
    file.close_proc = close_work_file;
    return 0;
}

// ----------------------------------------------------------- replacing

// The script's directory with the side file's pattern behind it.
void make_side_template()
{
    size_t end = 0;
    for (size_t i = 0; script_path[i] != 0; ++i) {
        if (script_path[i] == '/')
            end = i;
    }
    size_t n = 0;
    for (; n < end; ++n)
        side_path[n] = script_path[n];
    for (const char* p = side_file_pattern; *p; ++p)
        side_path[n++] = *p;
    side_path[n] = 0;
}

// The work file lies on another file system than the script: its content
// goes into a side file next to the script, which is flushed and renamed
// over the script; then the work file goes.
void replace_through_side_file()
{
    uint32_t work_handle = 0;
    check_host(host_open_read(work_file_name, &work_handle), work_file_name);
    make_side_template();
    check_host(host_make_unique(side_path, &side_handle), script_label());
    side_file_made = true;
    side_file_open = true;
    uint32_t code = host_copy(work_handle, side_handle);
    host_close(work_handle);
    if (code == 0)
        code = host_set_permissions(side_handle, script_permissions);
    if (code == 0)
        code = host_sync(side_handle);
    side_file_open = false;
    const uint32_t closed = host_close(side_handle);
    if (code == 0)
        code = closed;
    check_host(code, script_label());
    check_host(host_rename(side_path, script_path), script_label());
    side_file_made = false;
    // The result stands; a work file left behind is emptied by the next run.
    host_delete(work_file_name);
    work_file_ours = false;
}

// One rename puts the flushed work file in the script's place.
void replace_script()
{
    const uint32_t code = host_rename(work_file_name, script_path);
    if (code == host_error_cross_device) {
        replace_through_side_file();
        return;
    }
    check_host(code, script_label());
    work_file_ours = false;
}

// ---------------------------------------------------------------- main

void main_routine()
{
    write_console_line(banner);
    write_console_line("");
    if (arg_count() == 0) {
        for (const char* text : usage_text)
            write_console_line(text);
        halt(0);
    }

    Str255 name;
    assign_text(input_file, arg_string(1));
    str_assign_cstr(name, work_file_name);
    assign_text(work_file, name);
    work_file.open_proc = open_work_file;

    refuse_special_script_name();
    reset_text(input_file);
    check(script_label());
    note_script();
    rewrite_text(work_file);
    check(work_file_name);

    write_text(work_file, header_line);
    check(work_file_name);
    write_line_end(work_file);
    check(work_file_name);

    uint64_t line_number = 0;
    for (;;) {
        const bool end = at_eof(input_file);
        check(script_label());
        if (end)
            break;
        read_line(input_file, line, str_max);
        check(script_label());
        ++line_number;
        if (input_file.discarded != 0)
            refuse(script_label(), line_number, "line longer than 255 bytes");
        bool cut = false;
        const uint8_t mark = repair_line(line, cut);
        if (cut)
            refuse(script_label(), line_number, "line longer than 255 bytes after the rewrite");
        write_char(std_output, mark, 0);
        check(output_label);
        finish_write(std_output);
        check(output_label);
        write_str(work_file, line, 0);
        check(work_file_name);
        write_line_end(work_file);
        check(work_file_name);
    }
    if (data_after_eof_mark(input_file))
        refuse(script_label(), 0, "data after the end-of-file mark (Ctrl-Z)");
    check(script_label());

    write_line_end(std_output);
    check(output_label);
    close_text(work_file);
    check(work_file_name);
    close_text(input_file);
    check(script_label());
    replace_script();
    halt(0);
}

}  // namespace

// ------------------------------------------------------- the rewrite

uint8_t repair_line(Str255& text, bool& cut)
{
    cut = false;
    for (const Rule& rule : rules) {
        const int32_t position = find_str(rule.pattern, text);
        if (position == 0)
            continue;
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
    memmove(s.data + head, s.data + (tail_start - 1 < length ? tail_start - 1 : length), static_cast<size_t>(rest));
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
        memmove(target.data + tail_to, target.data + head, static_cast<size_t>(tail));
    }
    const int64_t source_room = str_max - head;
    memcpy(target.data + head, from->data, static_cast<size_t>(n < source_room ? n : source_room));
    const int64_t total = length + n;
    target.len = static_cast<uint8_t>(total < str_max ? total : str_max);
    return total <= str_max;
}

int main(int argc, char** argv)
{
    static const ProgramModule module = {"VOKRCPP", 32768, nullptr};
    frame_startup(argc, argv, module, main_routine);
}

// The work file's life: made beside the original under a name of its own,
// written through a TextFile, removed by replace_abort or, when the run
// ends first, by the frame's ending or the signal that ends it; until the
// commit gives it the original's name (commit.cpp).  And the TextFiles
// over the handles that the replacement holds: the original's, which
// replace_read reads into a digest, and the work file's.
#include "work_file.h"

#include <string.h>

#include "frame.h"
#include "str255.h"

namespace {

// ------------------------------------------------- the pending work file

// The replacement whose work file exists and has not been renamed or
// removed yet.  Changed only while the interrupts are held, so that the
// signal path never sees a name without its file or a file without its name.
FileReplacement* volatile pending = nullptr;

}  // namespace

uint32_t work_file_still_named(const FileReplacement& r)
{
    HostFileInfo now;
    const uint32_t code = host_info_at(r.directory, r.work_name, &now);
    if (code != 0)
        return code;
    return host_same_file(now, r.work_info) ? 0 : host_error_no_such_file;
}

void work_named_as_original(FileReplacement& r)
{
    r.work_exists = false;
    pending = nullptr;
}

namespace {

// The interrupt hook: runs inside a signal handler, the process ends right
// after it.
void remove_pending_work_file()
{
    FileReplacement* const r = pending;
    if (r && work_file_still_named(*r) == 0)
        host_delete_at(r->directory, r->work_name);
}

// The frame's ending removes a work file that a halt or a run-time error
// left behind, before the exit steps added earlier run.
void abort_at_ending()
{
    FileReplacement* const r = pending;
    if (r)
        replace_abort(*r);
}

ExitStep abort_step{abort_at_ending};

void install_cleanup()
{
    if (abort_step.added)
        return;
    host_catch_interrupts(remove_pending_work_file);
    add_exit_step(abort_step);
}

constexpr char name_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int name_letter_count = sizeof name_letters - 1;
constexpr int random_letters = 6;
constexpr int creation_attempts = 100;

// work_shown: the work file's name behind the directory's shown path,
// which both fit in.
static_assert(sizeof FileReplacement::work_shown >= sizeof FileReplacement::directory_shown - 1 +
                                                       sizeof FileReplacement::work_name);
void show_work_name(FileReplacement& r)
{
    const size_t directory = strlen(r.directory_shown);
    memcpy(r.work_shown, r.directory_shown, directory);
    memcpy(r.work_shown + directory, r.work_name, strlen(r.work_name) + 1);
}

}  // namespace

// ------------------------------------------------------------ reading

namespace {

// The slot routines of a TextFile over a handle that the replacement holds:
// the handle is set before the opening, and closing the TextFile leaves it
// open.  Reading the original, every byte delivered goes into the digest
// of the replacement that reads it (one at a time per process).
uint32_t keep_handle(TextFile&) { return 0; }

FileReplacement* reading = nullptr;

uint32_t read_into_digest(TextFile& file)
{
    const uint32_t code = read_buffer(file);
    // Set by replace_read, the only one that opens such a file for input.
    digest_add(reading->read, file.buffer_ptr, file.buffer_end);
    return code;
}

uint32_t open_held_handle(TextFile& file)
{
    file.transfer_proc = file.mode == mode_input ? read_into_digest : write_buffer;
    file.flush_proc = nullptr;
    file.close_proc = keep_handle;
    return 0;
}

}  // namespace

void replace_read(FileReplacement& r, TextFile& file)
{
    digest_start(r.read);
    reading = &r;
    file.handle = r.original;
    file.open_proc = open_held_handle;
    reset_text(file);
}

// ------------------------------------------------------ making it

ReplaceResult replace_begin(FileReplacement& r, const char* stem, TextFile& file)
{
    size_t stem_length = strlen(stem);
    if (stem_length > static_cast<size_t>(replace_stem_max))
        stem_length = replace_stem_max;
    memcpy(r.work_name, stem, stem_length);
    char* const letters = r.work_name + stem_length;
    memset(letters, 'X', random_letters);
    letters[random_letters] = 0;
    show_work_name(r);
    if (!r.original_open || r.work_exists || pending)
        return on_work(host_error_invalid);
    install_cleanup();

    uint32_t code = 0;
    for (int attempt = 0; attempt < creation_attempts; ++attempt) {
        uint8_t random[random_letters];
        code = host_random(random, sizeof random);
        if (code != 0)
            break;
        for (int i = 0; i < random_letters; ++i)
            letters[i] = name_letters[random[i] % name_letter_count];
        // Held, so that a signal finds either no file or the file and its
        // name.
        host_hold_interrupts();
        code = host_create_new_at(r.directory, r.work_name, &r.work);
        if (code == 0) {
            code = host_info_of_handle(r.work, &r.work_info);
            if (code == 0) {
                r.work_open = true;
                r.work_exists = true;
                pending = &r;
            } else {
                // Made a moment ago and not yet known by its identity.
                host_delete_at(r.directory, r.work_name);
                host_close(r.work);
            }
        }
        host_release_interrupts();
        if (code != host_error_exists)
            break;
    }
    if (code != 0) {
        memset(letters, 'X', random_letters);
        show_work_name(r);
        return on_work(code);
    }
    show_work_name(r);
    // Locked until the replacement ends: a run that opens the work file by
    // the original's name once it has it waits until this one has settled
    // what the names lead to.  Where there are no locks, nothing waits.
    if (r.locked)
        (void)host_lock(r.work, false);
    Str255 name;
    str_assign_cstr(name, r.work_name);
    assign_text(file, name);
    file.handle = r.work;
    file.open_proc = open_held_handle;
    rewrite_text(file);
    return succeeded;
}

// ------------------------------------------------------ removing it

void replace_abort(FileReplacement& r)
{
    if (r.work_exists) {
        host_hold_interrupts();
        uint32_t code = work_file_still_named(r);
        if (code == 0)
            code = host_delete_at(r.directory, r.work_name);
        // A name that leads elsewhere or nowhere holds nothing of the run's.
        if (code != 0 && code != host_error_no_such_file)
            r.left = replace_left_work;
        // The only replacement with a work file (replace_begin).
        r.work_exists = false;
        pending = nullptr;
        host_release_interrupts();
    }
    if (r.work_open) {
        r.work_open = false;
        host_close(r.work);
    }
}

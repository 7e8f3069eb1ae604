// The commit: the work file, complete and on disk, takes the original's
// name unless another program changed the original since it was read.
// The steps ask and act here; what follows each answer is the table in
// commit_table.h, which the walk below reads.
#include "commit_table.h"
#include "work_file.h"

namespace {

// ------------------------------------------------- is it the original

// Whether now is the original as it was read: the same file (so a regular
// one), of the same size and modification time, and unless it was moved
// since (by the exchange: a rename changes a file's change time) of the
// same change time; after a move, of the same permission bits, owner and
// group.  The size is asked for itself, as where the clock is coarse a
// write with the modification time put back may leave both times as
// they were.
bool unchanged_since_read(const FileReplacement& r, const HostFileInfo& now, bool moved)
{
    return host_same_file(now, r.info) && now.size == r.info.size && host_same_time(now.modified, r.info.modified) &&
           (moved ? now.permissions == r.info.permissions && now.owner == r.info.owner && now.group == r.info.group
                  : host_same_time(now.changed, r.info.changed));
}

// Whether name leads to the original as it was read, not moved since.  0
// and the answer, or the failure of the question (ENOENT: nothing has that
// name).
uint32_t original_unchanged_at(const FileReplacement& r, const char* name, bool* same)
{
    *same = false;
    HostFileInfo now;
    const uint32_t code = host_info_at(r.directory, name, &now);
    if (code != 0)
        return code;
    *same = unchanged_since_read(r, now, false);
    return 0;
}

// The original read again in large pieces: one sequential read of a file
// that is most likely still in the page cache.
uint8_t read_again[128 * 1024];

// Whether the original, read again from its start through the locked
// handle, holds just the bytes that replace_read delivered: as many, of the
// same digest.  0 and the answer, or the failure of a read.  A longer file
// is not read to its end.
uint32_t content_is_the_one_read(const FileReplacement& r, bool* same)
{
    *same = false;
    Digest now;
    digest_start(now);
    for (;;) {
        uint32_t got = 0;
        const uint32_t code = host_read_at(r.original, read_again, sizeof read_again, now.total, &got);
        if (code != 0)
            return code;
        if (got == 0)
            break;
        digest_add(now, read_again, got);
        if (now.total > r.read.total)
            return 0;
    }
    *same = now.total == r.read.total && digest_value(now) == digest_value(r.read);
    return 0;
}

// What name leads to: the work file, nothing, or (for the original's name)
// anything else; for the work file's name also the original, unchanged
// (content_same: its content, read again, is the one read) or changed.
// 0, or the failure of a question.
uint32_t look_at(const FileReplacement& r, const char* name, bool original_name, bool content_same, LeadsTo* leads)
{
    HostFileInfo now;
    const uint32_t code = host_info_at(r.directory, name, &now);
    if (code == host_error_no_such_file) {
        *leads = leads_to_nothing;
        return 0;
    }
    if (code != 0)
        return code;
    if (host_same_file(now, r.work_info)) {
        *leads = leads_to_work;
        return 0;
    }
    if (original_name || !host_same_file(now, r.info)) {
        *leads = leads_to_other;
        return 0;
    }
    *leads = content_same && unchanged_since_read(r, now, true) ? leads_to_original : leads_to_changed;
    return 0;
}

// ------------------------------------------------------------ the steps

// What a walk through the table carries from step to step.
struct CommitWalk {
    FileReplacement& r;
    uint32_t code;         // the failure that the end tells
    bool content_same;     // step_content_after_exchange's answer
    int looks;             // step_look's made so far
    LeadsTo original_name; // step_look's answer; leads_to_any after any other step
    LeadsTo work_name;
};

CommitAnswer failed_with(CommitWalk& w, uint32_t code)
{
    w.code = code;
    return answer_failed;
}

// An action's answer, its failure kept for the end.
CommitAnswer answer_of(CommitWalk& w, uint32_t code)
{
    w.code = code;
    return code == 0 ? answer_yes : code == host_error_no_such_file ? answer_gone : answer_failed;
}

// A question's answer, its failure kept for the end.
CommitAnswer asked(CommitWalk& w, uint32_t code, bool yes)
{
    w.code = code;
    return code == 0 ? (yes ? answer_yes : answer_no) : answer_failed;
}

CommitAnswer work_named(CommitWalk& w)
{
    return asked(w, work_file_still_named(w.r), true);
}

CommitAnswer original_unchanged(CommitWalk& w)
{
    bool same = false;
    const uint32_t code = original_unchanged_at(w.r, w.r.name, &same);
    return code == host_error_no_such_file ? answer_gone : asked(w, code, same);
}

CommitAnswer exchange(CommitWalk& w)
{
    const uint32_t code = host_exchange_at(w.r.directory, w.r.work_name, w.r.name);
    return host_exchange_not_offered(code) ? answer_not_offered : answer_of(w, code);
}

// The exchange's failure stays the one told.
CommitAnswer original_name_gone(CommitWalk& w)
{
    HostFileInfo now;
    return host_info_at(w.r.directory, w.r.name, &now) == host_error_no_such_file ? answer_yes : answer_no;
}

CommitAnswer content_as_read(CommitWalk& w)
{
    bool same = false;
    const uint32_t code = content_is_the_one_read(w.r, &same);
    w.content_same = same;
    return asked(w, code, same);
}

CommitAnswer rename_work_file(CommitWalk& w) { return answer_of(w, host_rename_at(w.r.directory, w.r.work_name, w.r.name)); }

CommitAnswer look(CommitWalk& w)
{
    if (++w.looks > commit_looks)
        return answer_too_often;
    LeadsTo original_name = leads_to_nothing;
    LeadsTo work_name = leads_to_nothing;
    uint32_t code = look_at(w.r, w.r.name, true, w.content_same, &original_name);
    if (code == 0)
        code = look_at(w.r, w.r.work_name, false, w.content_same, &work_name);
    if (code != 0)
        return failed_with(w, code);
    w.original_name = original_name;
    w.work_name = work_name;
    return answer_yes;
}

CommitAnswer remove_work_name(CommitWalk& w) { return answer_of(w, host_delete_at(w.r.directory, w.r.work_name)); }

CommitAnswer exchange_back(CommitWalk& w) { return answer_of(w, host_exchange_at(w.r.directory, w.r.work_name, w.r.name)); }

// The failure that led here stays the one told.
CommitAnswer undo(CommitWalk& w)
{
    const uint32_t code = host_exchange_at(w.r.directory, w.r.work_name, w.r.name);
    return code == 0 ? answer_yes : code == host_error_no_such_file ? answer_gone : answer_failed;
}

// What the work file's name leads to: the work file, the original as it
// may be by now, anything else, or nothing.  The failure that led to the
// undo stays the one told.
CommitAnswer left_after_undo(CommitWalk& w)
{
    HostFileInfo now;
    const uint32_t code = host_info_at(w.r.directory, w.r.work_name, &now);
    if (code != 0 && code != host_error_no_such_file)
        return answer_failed;
    w.work_name = code != 0                        ? leads_to_nothing
                  : host_same_file(now, w.r.work_info) ? leads_to_work
                  : host_same_file(now, w.r.info)      ? leads_to_original
                                                       : leads_to_other;
    return answer_yes;
}

using StepRoutine = CommitAnswer (*)(CommitWalk&);

constexpr uint8_t yes = 1 << answer_yes;
constexpr uint8_t no = 1 << answer_no;
constexpr uint8_t gone = 1 << answer_gone;
constexpr uint8_t not_offered = 1 << answer_not_offered;
constexpr uint8_t failed = 1 << answer_failed;
constexpr uint8_t too_often = 1 << answer_too_often;

// Each step's routine, and the answers that it gives (bits of CommitAnswer).
struct Step {
    StepRoutine routine;
    uint8_t answers;
};

constexpr Step steps[commit_step_count] = {
    /* step_work_named */ {work_named, yes | failed},
    /* step_original_unchanged */ {original_unchanged, yes | no | gone | failed},
    /* step_exchange */ {exchange, yes | not_offered | gone | failed},
    /* step_original_name_gone */ {original_name_gone, yes | no},
    /* step_content_before_rename */ {content_as_read, yes | no | failed},
    /* step_original_before_rename */ {original_unchanged, yes | no | gone | failed},
    /* step_work_named_before_rename */ {work_named, yes | failed},
    /* step_rename */ {rename_work_file, yes | gone | failed},
    /* step_content_after_exchange */ {content_as_read, yes | no | failed},
    /* step_look */ {look, yes | failed | too_often},
    /* step_remove_original */ {remove_work_name, yes | gone | failed},
    /* step_remove_second_name */ {remove_work_name, yes | gone | failed},
    /* step_put_back_original */ {exchange_back, yes | gone | failed},
    /* step_give_back_unchanged */ {exchange_back, yes | gone | failed},
    /* step_give_back_changed */ {exchange_back, yes | gone | failed},
    /* step_undo */ {undo, yes | gone | failed},
    /* step_left_after_undo */ {left_after_undo, yes | failed},
};

// Every answer of every step has its row; step_look's answer_yes one for
// each pair of what the names can lead to.
constexpr bool every_answer_has_its_row()
{
    constexpr LeadsTo original_names[] = {leads_to_work, leads_to_nothing, leads_to_other};
    constexpr LeadsTo work_names[] = {leads_to_work, leads_to_original, leads_to_changed, leads_to_nothing,
                                      leads_to_other};
    for (int s = 0; s < commit_step_count; ++s) {
        const CommitStep step = static_cast<CommitStep>(s);
        for (int a = answer_yes; a <= answer_too_often; ++a) {
            const CommitAnswer answer = static_cast<CommitAnswer>(a);
            if ((steps[s].answers & (1 << a)) == 0)
                continue;
            if (step == step_look && answer == answer_yes) {
                for (const LeadsTo o : original_names)
                    for (const LeadsTo w : work_names)
                        if (commit_row_of(step, answer, o, w) < 0)
                            return false;
            } else if (step == step_left_after_undo && answer == answer_yes) {
                for (const LeadsTo w : work_names)
                    if (w != leads_to_changed && commit_row_of(step, answer, leads_to_any, w) < 0)
                        return false;
            } else if (commit_row_of(step, answer, leads_to_any, leads_to_any) < 0) {
                return false;
            }
        }
    }
    return true;
}
static_assert(every_answer_has_its_row(), "an answer of a commit step without its row in commit_table");

// The most rows a walk takes: every row of every answer a step gives is
// followed, a look after the last one it may make answering only
// answer_too_often.  Worked out for each step and each number of looks made
// before it, over and over until nothing grows: the walk's one circle, a
// look and an exchange back that finds a name gone, ends with the looks, so
// that happens within as many rounds as there are such pairs.  0 if it does
// not: a circle that no look ends.
constexpr int longest_walk()
{
    constexpr int looks_kinds = commit_looks + 2;  // 0 to commit_looks made, and one too many
    constexpr int pairs = commit_step_count * looks_kinds;
    int longest[commit_step_count][looks_kinds] = {};
    for (int round = 0; round <= pairs; ++round) {
        bool grown = false;
        for (int s = 0; s < commit_step_count; ++s) {
            for (int looks = 0; looks < looks_kinds; ++looks) {
                const bool looking = s == step_look;
                const bool too_many = looking && looks + 1 > commit_looks;
                const int looks_after = looking && looks + 1 < looks_kinds ? looks + 1 : looks;
                int most = 0;
                for (int row = 0; row < commit_row_count; ++row) {
                    const CommitAnswer answer = commit_table[row].answer;
                    if (commit_table[row].step != s || (steps[s].answers & (1 << answer)) == 0)
                        continue;
                    if (looking && (answer == answer_too_often) != too_many)
                        continue;
                    const CommitStep next = commit_table[row].next;
                    const int after = next == commit_end ? 0 : longest[next][looks_after];
                    most = after > most ? after : most;
                }
                if (longest[s][looks] != 1 + most) {
                    longest[s][looks] = 1 + most;
                    grown = true;
                }
            }
        }
        if (!grown)
            return longest[step_work_named][0];
    }
    return 0;
}
static_assert(longest_walk() > 0, "a circle in commit_table that no look ends");
static_assert(longest_walk() <= replace_commit_rows_kept, "commit_rows too short for the longest walk");

// ------------------------------------------------------------ the walk

// The work file takes the original's name, unless another program changed
// the original since it was read: the table decides at every step.  Runs
// with the interrupts held.
ReplaceResult put_in_place(FileReplacement& r)
{
    CommitWalk w{r, 0, false, 0, leads_to_any, leads_to_any};
    r.commit_rows_taken = 0;
    CommitStep step = step_work_named;
    for (;;) {
        w.original_name = leads_to_any;
        w.work_name = leads_to_any;
        const CommitAnswer answer = steps[step].routine(w);
        const int at = commit_row_of(step, answer, w.original_name, w.work_name);
        r.commit_rows[r.commit_rows_taken++] = static_cast<uint8_t>(at);
        const CommitRow& row = commit_table[at];
        if (row.next != commit_end) {
            step = row.next;
            continue;
        }
        r.left = row.left;
        if (row.work == work_given_up)
            work_named_as_original(r);
        const ReplaceResult results[] = {
            succeeded,  // commit_going_on: never at the end
            succeeded,
            changed,
            on_original(w.code),
            on_work(w.code),
        };
        return results[row.result];
    }
}

}  // namespace

ReplaceResult replace_commit(FileReplacement& r, bool* flushed)
{
    *flushed = false;
    if (!r.work_exists)
        return on_work(host_error_invalid);
    r.work_complete = true;
    const ReplaceResult carried = carry_metadata(r);
    if (carried.code != 0)
        return carried;
    // Kept open, and so locked, until replace_close.
    const uint32_t code = host_sync(r.work);
    if (code != 0)
        return on_work(code);

    host_hold_interrupts();
    const ReplaceResult placed = put_in_place(r);
    host_release_interrupts();
    if (placed.code != 0)
        return placed;
    // The new name is durable once the directory is on disk.
    *flushed = host_sync(r.directory) == 0;
    replace_close(r);
    return succeeded;
}

// The commit's outcomes, as one table: every answer of every step of
// replace_commit once the work file is on disk, and what follows it.
//
// The commit goes from step to step.  Each step asks the system one thing
// or does one thing (commit.cpp), and what it answers picks the step's row:
// the step that follows, or the end of the commit with its result, what
// the work file's name holds then and whether the work file is still the
// run's to remove.  Nothing else decides: the walk (put_in_place) only
// calls the step's routine and reads its row.  Once the names have been exchanged, what each
// name leads to decides (step_look), never which call failed.
//
// "The original" is the file that was locked and read: its identity, size,
// modification time and, until it is moved, change time; once moved (by
// the exchange, which changes a file's change time) its permission bits,
// owner and group instead, and its content read again through the locked
// handle (commit.cpp: unchanged_since_read).
//
// The result at the end, as VOKRCPP tells it (the file is the one the
// message names, the code the exit code):
//
//   commit_done              the work file has the original's name; exit 0
//   commit_changed           replace_changed: "changed by another program
//                            during the run; left as it is", exit 1
//   commit_failed_original   the failing step's code, on the original:
//                            "s.rc: Input/output error", exit EIO
//   commit_failed_work       the failing step's code, on the work file:
//                            "s.rc: work file ASTF.x: ...", exit that code
//
// and the left column is FileReplacement::left, which the program tells
// after the replacement's end: "left DIR/ASTF.x (the script as it was)"
// for replace_left_original, "(the script as another program changed it)"
// for replace_left_changed.
#pragma once

#include <stdint.h>

#include "replace.h"

enum CommitStep : uint8_t {
    // Before the names move.
    step_work_named,                // the work file's name still leads to the work file
    step_original_unchanged,        // the original's name to the original, unchanged
    step_exchange,                  // the two names exchanged in one step
    step_original_name_gone,        // the exchange found a name gone: is it the original's
    // Where no exchange is offered: the checks right before a plain rename,
    // the content first, so that the last look is the quick one.  What
    // changes from the last look to the rename is lost.
    step_content_before_rename,     // the original read again is the content read
    step_original_before_rename,    // as step_original_unchanged
    step_work_named_before_rename,  // as step_work_named, asked after the reading
    step_rename,                    // the work file renamed onto the original's name
    // After the exchange.  The content is read again before the names are
    // looked at, so that the look and the removal stay next to each other.
    step_content_after_exchange,    // the original read again: the content read, or not
    step_look,                      // what each name leads to (the pair of columns)
    step_remove_original,           // the original, under the work file's name, removed
    step_remove_second_name,        // a second name of the work file removed
    step_put_back_original,         // exchanged back: the original's name held the work file
    step_give_back_unchanged,       // exchanged back: another file had the original's name
    step_give_back_changed,         //   and the work file's name the original, changed
    step_undo,                      // exchanged back after a failure, which is told
    step_left_after_undo,           // what the work file's name leads to (the column) once
                                    //   the exchange back found a name gone
    commit_step_count,
};

enum CommitAnswer : uint8_t {
    answer_yes,          // a question: so it is; an action: done
    answer_no,           // a question: not so (the original changed; the name is not gone)
    answer_gone,         // a name that the step needed went (ENOENT)
    answer_not_offered,  // the exchange: not on this system or file system
    answer_failed,       // the step failed with another code, which the commit keeps
    answer_too_often,    // step_look: the names kept changing under every look
};

// What a name leads to, in step_look and (the work file's name only)
// step_left_after_undo; leads_to_any for the other steps.
enum LeadsTo : uint8_t {
    leads_to_any,
    leads_to_work,
    leads_to_original,  // the original, unchanged
    leads_to_changed,   // the original, changed since it was read
    leads_to_nothing,
    leads_to_other,     // under the original's name: anything but the work file
};

enum CommitResult : uint8_t {
    commit_going_on,  // next is a step
    commit_done,
    commit_changed,
    commit_failed_original,
    commit_failed_work,
};

// At the end: whether the work file is still the run's, for replace_abort
// to remove where its name still leads to it, or has gone to the
// original's name or elsewhere, so that its name is no longer the run's.
enum CommitWork : uint8_t {
    work_for_abort,
    work_given_up,
};

struct CommitRow {
    CommitStep step;
    CommitAnswer answer;
    LeadsTo original_name;  // step_look's answer: what the original's name leads to
    LeadsTo work_name;      // and what the work file's name leads to
    CommitStep next;        // commit_step_count at the end
    CommitResult result;
    ReplaceLeft left;
    CommitWork work;
};

inline constexpr CommitStep commit_end = commit_step_count;
// How often step_look is made before the names are taken as another
// program's doing: an exchange back that finds a name gone looks again.
inline constexpr int commit_looks = 4;

// Shorthands for the table only.
namespace commit_table_rows {
constexpr CommitRow go(CommitStep step, CommitAnswer answer, CommitStep next)
{
    return {step, answer, leads_to_any, leads_to_any, next, commit_going_on, replace_left_nothing, work_for_abort};
}
constexpr CommitRow end(CommitStep step, CommitAnswer answer, CommitResult result, ReplaceLeft left, CommitWork work)
{
    return {step, answer, leads_to_any, leads_to_any, commit_end, result, left, work};
}
constexpr CommitRow look_go(LeadsTo original_name, LeadsTo work_name, CommitStep next)
{
    return {step_look, answer_yes, original_name, work_name, next, commit_going_on, replace_left_nothing, work_for_abort};
}
constexpr CommitRow look_done(LeadsTo original_name, LeadsTo work_name)
{
    return {step_look, answer_yes, original_name, work_name, commit_end, commit_done, replace_left_nothing, work_given_up};
}
constexpr CommitRow look_end(LeadsTo original_name, LeadsTo work_name, ReplaceLeft left, CommitWork work)
{
    return {step_look, answer_yes, original_name, work_name, commit_end, commit_changed, left, work};
}
constexpr CommitRow left_after_undo(LeadsTo work_name, ReplaceLeft left, CommitWork work)
{
    return {step_left_after_undo, answer_yes, leads_to_any, work_name, commit_end, commit_failed_original, left, work};
}
}  // namespace commit_table_rows

// clang-format off
inline constexpr CommitRow commit_table[] = {
    // step, answer                                                       next step, or at the end: the result,
    //                                                                     what is named left, the work file
    commit_table_rows::go(step_work_named, answer_yes,                     step_original_unchanged),
    commit_table_rows::end(step_work_named, answer_failed,                 commit_failed_work,     replace_left_nothing,  work_for_abort),
    commit_table_rows::go(step_original_unchanged, answer_yes,             step_exchange),
    commit_table_rows::end(step_original_unchanged, answer_no,             commit_changed,         replace_left_nothing,  work_for_abort),
    commit_table_rows::end(step_original_unchanged, answer_gone,           commit_changed,         replace_left_nothing,  work_for_abort),
    commit_table_rows::end(step_original_unchanged, answer_failed,         commit_failed_original, replace_left_nothing,  work_for_abort),
    commit_table_rows::go(step_exchange, answer_yes,                       step_content_after_exchange),
    commit_table_rows::go(step_exchange, answer_not_offered,               step_content_before_rename),
    commit_table_rows::go(step_exchange, answer_gone,                      step_original_name_gone),
    commit_table_rows::end(step_exchange, answer_failed,                   commit_failed_original, replace_left_nothing,  work_for_abort),
    // The exchange's ENOENT: the original's name gone is another's doing;
    // else the work file's name went, which the failure names.
    commit_table_rows::end(step_original_name_gone, answer_yes,            commit_changed,         replace_left_nothing,  work_for_abort),
    commit_table_rows::end(step_original_name_gone, answer_no,             commit_failed_work,     replace_left_nothing,  work_for_abort),

    commit_table_rows::go(step_content_before_rename, answer_yes,          step_original_before_rename),
    commit_table_rows::end(step_content_before_rename, answer_no,          commit_changed,         replace_left_nothing,  work_for_abort),
    commit_table_rows::end(step_content_before_rename, answer_failed,      commit_failed_original, replace_left_nothing,  work_for_abort),
    commit_table_rows::go(step_original_before_rename, answer_yes,         step_work_named_before_rename),
    commit_table_rows::end(step_original_before_rename, answer_no,         commit_changed,         replace_left_nothing,  work_for_abort),
    commit_table_rows::end(step_original_before_rename, answer_gone,       commit_changed,         replace_left_nothing,  work_for_abort),
    commit_table_rows::end(step_original_before_rename, answer_failed,     commit_failed_original, replace_left_nothing,  work_for_abort),
    commit_table_rows::go(step_work_named_before_rename, answer_yes,       step_rename),
    commit_table_rows::end(step_work_named_before_rename, answer_failed,   commit_failed_work,     replace_left_nothing,  work_for_abort),
    commit_table_rows::end(step_rename, answer_yes,                        commit_done,            replace_left_nothing,  work_given_up),
    commit_table_rows::end(step_rename, answer_gone,                       commit_failed_work,     replace_left_nothing,  work_for_abort),
    commit_table_rows::end(step_rename, answer_failed,                     commit_failed_original, replace_left_nothing,  work_for_abort),

    // answer_yes: the content is the one read; answer_no: it is not, and
    // the work file's name then leads to the original changed, if to it.
    commit_table_rows::go(step_content_after_exchange, answer_yes,         step_look),
    commit_table_rows::go(step_content_after_exchange, answer_no,          step_look),
    commit_table_rows::go(step_content_after_exchange, answer_failed,      step_undo),
    commit_table_rows::go(step_look, answer_failed,                        step_undo),
    commit_table_rows::end(step_look, answer_too_often,                    commit_changed,         replace_left_nothing,  work_for_abort),
    // The original's name   the work file's name
    commit_table_rows::look_go(leads_to_work, leads_to_original,           step_remove_original),
    commit_table_rows::look_go(leads_to_work, leads_to_work,               step_remove_second_name),
    commit_table_rows::look_go(leads_to_work, leads_to_changed,            step_put_back_original),
    // An editor's save that the exchange displaced.
    commit_table_rows::look_go(leads_to_work, leads_to_other,              step_put_back_original),
    // A file put under the work file's name before the exchange now has
    // the original's.
    commit_table_rows::look_go(leads_to_other, leads_to_original,          step_give_back_unchanged),
    commit_table_rows::look_go(leads_to_other, leads_to_changed,           step_give_back_changed),
    // The work file's name removed by another after the exchange.
    commit_table_rows::look_done(leads_to_work, leads_to_nothing),
    // The work file back under its own name, by another: replace_abort removes it.
    commit_table_rows::look_end(leads_to_nothing, leads_to_work,           replace_left_nothing,   work_for_abort),
    commit_table_rows::look_end(leads_to_other, leads_to_work,             replace_left_nothing,   work_for_abort),
    // Nothing moves; what the work file's name holds is named.
    commit_table_rows::look_end(leads_to_nothing, leads_to_original,       replace_left_original,  work_given_up),
    commit_table_rows::look_end(leads_to_nothing, leads_to_changed,        replace_left_changed,   work_given_up),
    commit_table_rows::look_end(leads_to_nothing, leads_to_other,          replace_left_changed,   work_given_up),
    commit_table_rows::look_end(leads_to_other, leads_to_other,            replace_left_changed,   work_given_up),
    commit_table_rows::look_end(leads_to_nothing, leads_to_nothing,        replace_left_nothing,   work_given_up),
    commit_table_rows::look_end(leads_to_other, leads_to_nothing,          replace_left_nothing,   work_given_up),

    // A removal that finds nothing: another removed the original meanwhile.
    commit_table_rows::end(step_remove_original, answer_yes,               commit_done,            replace_left_nothing,  work_given_up),
    commit_table_rows::end(step_remove_original, answer_gone,              commit_done,            replace_left_nothing,  work_given_up),
    commit_table_rows::go(step_remove_original, answer_failed,             step_undo),
    // The result keeps the original's name whether this goes or not.
    commit_table_rows::end(step_remove_second_name, answer_yes,            commit_done,            replace_left_nothing,  work_given_up),
    commit_table_rows::end(step_remove_second_name, answer_gone,           commit_done,            replace_left_nothing,  work_given_up),
    commit_table_rows::end(step_remove_second_name, answer_failed,         commit_done,            replace_left_nothing,  work_given_up),
    // An exchange back that finds a name gone looks again.
    commit_table_rows::end(step_put_back_original, answer_yes,             commit_changed,         replace_left_nothing,  work_for_abort),
    commit_table_rows::go(step_put_back_original, answer_gone,             step_look),
    commit_table_rows::end(step_put_back_original, answer_failed,          commit_failed_original, replace_left_changed,  work_given_up),
    // Given back, the other file has the work file's name.
    commit_table_rows::end(step_give_back_unchanged, answer_yes,           commit_changed,         replace_left_changed,  work_given_up),
    commit_table_rows::go(step_give_back_unchanged, answer_gone,           step_look),
    commit_table_rows::end(step_give_back_unchanged, answer_failed,        commit_changed,         replace_left_original, work_given_up),
    commit_table_rows::end(step_give_back_changed, answer_yes,             commit_changed,         replace_left_changed,  work_given_up),
    commit_table_rows::go(step_give_back_changed, answer_gone,             step_look),
    commit_table_rows::end(step_give_back_changed, answer_failed,          commit_changed,         replace_left_changed,  work_given_up),
    // The failure that led here is told; the exchange back that cannot be
    // made leaves the original under the work file's name.
    commit_table_rows::end(step_undo, answer_yes,                          commit_failed_original, replace_left_nothing,  work_for_abort),
    commit_table_rows::go(step_undo, answer_gone,                          step_left_after_undo),
    commit_table_rows::end(step_undo, answer_failed,                       commit_failed_original, replace_left_original, work_given_up),
    // The original's name went: what has the work file's is named.
    commit_table_rows::left_after_undo(leads_to_original,                  replace_left_original, work_given_up),
    commit_table_rows::left_after_undo(leads_to_other,                     replace_left_changed,  work_given_up),
    commit_table_rows::left_after_undo(leads_to_nothing,                   replace_left_nothing,  work_given_up),
    commit_table_rows::left_after_undo(leads_to_work,                      replace_left_nothing,  work_for_abort),
    commit_table_rows::end(step_left_after_undo, answer_failed,            commit_failed_original, replace_left_nothing,  work_given_up),
};
// clang-format on

inline constexpr int commit_row_count = sizeof commit_table / sizeof commit_table[0];

// The row for a step's answer (and for step_look the two names); every
// answer that a step gives has one.
constexpr int commit_row_of(CommitStep step, CommitAnswer answer, LeadsTo original_name, LeadsTo work_name)
{
    for (int i = 0; i < commit_row_count; ++i) {
        const CommitRow& row = commit_table[i];
        if (row.step == step && row.answer == answer && row.original_name == original_name &&
            row.work_name == work_name)
            return i;
    }
    return -1;
}

// The commit's table (runtime/commit_table.h) row by row: a replacement on
// real files in this process, with another program's steps run, or a
// failure made, at one call of the commit through the host's system-call
// table.  Every row is gone through by some case, and each case ends with
// the result, the file left named and the files that its row says.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "commit_table.h"
#include "host_calls.h"
#include "replace.h"
#include "support/replacement.h"
#include "support/run.h"
#include "support/users.h"

namespace {

// The texts all differ, so at the end of a case the content under a name tells which file it leads
// to: the original, the result, the changed original or a file of another program. changed_text is
// as long as old_text, 9 bytes, so with the times put back neither size nor modification time
// shows the change.
const std::string old_text = "old line\n";
const std::string new_text = "new line\r\n";
const std::string changed_text = "Old line\n";  // old_text with its first byte written over
const std::string her_text = "another program's file\n";
const std::string third_text = "a third program's file\n";

// ------------------------------------------- the calls of the commit

// What is done at the n-th call of an entry once the commit has begun:
// act runs first (the C library called directly), then the call fails
// with error, or is made when error is 0.
struct Fault {
    // n counts from 1 and separately for each entry of the call table: {host_call_pread, 1, ...}
    // strikes the first pread, however many fstatat calls came before it.
    HostCallId call;
    int n;
    // An errno value. With 0 the real call follows act and meets the files as act has left them;
    // otherwise the real call is not made, so the files stay as act left them.
    int error;
    // May be empty, as in the faults from fail_at; faulted() asks before it calls.
    std::function<void()> act;
};

// Both are shared between the fixture and the counted calls, which are plain functions and can be
// handed nothing. CommitOutcomes::commit fills faults and zeroes the counters before it switches
// the counting on.
std::vector<Fault> faults;
int calls_made[host_call_count];

// Whether the call fails: counts it and does what a fault says for it.
int faulted(HostCallId call)
{
    // Raised before the comparison, so the first call after the counters are zeroed is number 1.
    // The call counts whether or not a fault strikes it.
    const int n = ++calls_made[call];
    int error = 0;
    // The whole list is gone through, since several faults may name the same call: their acts run
    // in the order of the list, and the last error that is not 0 decides.
    for (const Fault& f : faults) {
        if (f.call != call || f.n != n)
            continue;
        if (f.act)
            f.act();
        error = f.error != 0 ? f.error : error;
    }
    // Set only after the acts, whose own library calls may have changed errno. The caller that
    // gets -1 then reads the error of the fault and not one left by an act.
    errno = error;
    return error;
}

// Like the other counted calls, it asks faulted() first, so that an act falls between the commit's
// decision to make the call and the call itself. That is the moment at which another program could
// get in between.
int counted_fstatat(int directory, const char* name, struct ::stat* status, int flags)
{
    return faulted(host_call_fstatat) != 0 ? -1 : fstatat(directory, name, status, flags);
}
int counted_renameat2(int a, const char* an, int b, const char* bn, unsigned flags)
{
    return faulted(host_call_renameat2) != 0 ? -1 : renameat2(a, an, b, bn, flags);
}
int counted_renameat(int a, const char* an, int b, const char* bn)
{
    return faulted(host_call_renameat) != 0 ? -1 : renameat(a, an, b, bn);
}
int counted_unlinkat(int directory, const char* name, int flags)
{
    return faulted(host_call_unlinkat) != 0 ? -1 : unlinkat(directory, name, flags);
}
ssize_t counted_pread(int fd, void* buffer, size_t count, off_t offset)
{
    return faulted(host_call_pread) != 0 ? -1 : pread(fd, buffer, count, offset);
}

// While this is off, calls are neither counted nor struck, so the numbers in the cases depend on
// the commit's calls alone. The acts call the C library by its own names and so do not raise the
// counters, which would shift the later faults of the same case.
void set_counting(bool on)
{
    if (!on) {
        restore_host_calls();
        return;
    }
    replace_host_call<host_call_fstatat>(counted_fstatat);
    replace_host_call<host_call_renameat2>(counted_renameat2);
    replace_host_call<host_call_renameat>(counted_renameat);
    replace_host_call<host_call_unlinkat>(counted_unlinkat);
    replace_host_call<host_call_pread>(counted_pread);
}

// ------------------------------------------------ another program's steps

// The work file's name in the scratch directory, and the script's.
std::string work;
// The script's name is fixed, while work is known only once a replacement has begun, because six
// of its letters are random. The acts therefore read the global work when they run: cases() builds
// the whole list before the first replacement exists, and a name copied there would be the wrong
// one.
const std::string script = "s.rc";

void write_text(const std::string& name, const std::string& text) { write_file(name, text); }
// One byte written over (as changed_text), the access and modification
// times put back.
void change_keeping_times(const std::string& name) { write_keeping_times(name, 0, "O"); }
// RENAME_EXCHANGE swaps the two names in one step and needs both to exist. Run after the commit's
// own exchange it takes that one back: the script's name has the old original again, and the work
// file's name has the result.
void exchange_names() { renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, script.c_str(), RENAME_EXCHANGE); }

// The value -1 stands for no group found, and change_group then does nothing. It is set by the
// test right before the case that needs it, as which groups may be given depends on the user who
// runs the test.
gid_t group_given = static_cast<gid_t>(-1);
void change_group(const std::string& name)
{
    // An owner of -1 tells chown to leave the owner as it is, so the group is the only part of the
    // ownership that is changed.
    if (group_given != static_cast<gid_t>(-1))
        chown(name.c_str(), static_cast<uid_t>(-1), group_given);
}

// ---------------------------------------------------------- the cases

// A row of the table: its step, its answer, and for step_look the names.
struct RowKey {
    // The names default to leads_to_any, for steps whose rows do not depend on them. Besides
    // step_look, the rows of step_left_after_undo are told apart by the work file's name, with the
    // original's name left at leads_to_any.
    CommitStep step;
    CommitAnswer answer;
    LeadsTo original_name = leads_to_any;
    LeadsTo work_name = leads_to_any;
};

// The index into commit_table. The test takes a negative one to mean that the table has no such
// row, so a case whose key no longer fits the table is reported instead of being run.
int row_of(const RowKey& k) { return commit_row_of(k.step, k.answer, k.original_name, k.work_name); }

std::string row_text(int at)
{
    const CommitRow& row = commit_table[at];
    return "row " + std::to_string(at) + " (step " + std::to_string(row.step) + ", answer " +
           std::to_string(row.answer) + ", names " + std::to_string(row.original_name) + "/" +
           std::to_string(row.work_name) + ")";
}

// One run of the commit and what must be true after it. The row needs only to be among those gone
// through, not the last one: a case for a failed reading goes on through the undoing and ends at a
// later row. The other columns describe the end.
struct Case {
    const char* what;
    RowKey row;                 // the row the case goes through
    std::vector<Fault> faults;  // counted from the commit's start
    uint32_t code;              // the commit's result
    // Compared only when code is neither 0 nor replace_changed; in the other cases the value just
    // fills the place.
    ReplaceFile file;           // for a failure: the file it concerns
    ReplaceLeft left;
    // The content expected after replace_close, not right after the commit, so a work file that is
    // removed only by the closing counts as gone here.
    std::string script, work;   // what the names hold at the end ("-": nothing)
    // The case is skipped where no second group can be given to a file.
    bool needs_group = false;
};

// The calls of a commit that goes its way, counted from its start: the
// work file's name asked (fstatat 1), the original's (fstatat 2), the
// exchange (renameat2 1), the original read again (pread 1 and 2), the
// look at both names (fstatat 3, 4), the old original removed (unlinkat
// 1).  A write that keeps the size and puts the times back is told by the
// reading, before it (pread 1), not once the reading is done.  Where no exchange is offered (renameat2 1 failing with EINVAL) the
// original is read again (pread 1, 2), its name asked (fstatat 3), the
// work file's (fstatat 4), then the rename (renameat 1).
constexpr HostCallId at_stat = host_call_fstatat;
constexpr HostCallId at_exchange = host_call_renameat2;
constexpr HostCallId at_rename = host_call_renameat;
constexpr HostCallId at_unlink = host_call_unlinkat;
constexpr HostCallId at_read = host_call_pread;

// The error 0 lets the call go ahead after the act. For both an act and a failure at one call, the
// Fault is written out in full, as in the case of a same-size write without an exchange.
Fault act_at(HostCallId call, int n, std::function<void()> act) { return {call, n, 0, std::move(act)}; }
// Only the n-th call fails, and later calls of the same entry are made. That matters for the
// undoing: when unlinkat 1 fails on the old original, the names can still be exchanged back and
// the work file removed, which leaves old_text under the script's name and nothing beside it.
Fault fail_at(HostCallId call, int n, int error) { return {call, n, error, nullptr}; }
// EINVAL is what renameat2 gives when the file system does not know the flag. It sends the commit
// along the path with the plain rename, so the cases that use it count their later calls by the
// second sequence told above: the original's last look is fstatat 3 and the work file's is fstatat
// 4.
const Fault no_exchange = fail_at(at_exchange, 1, EINVAL);

const uint32_t changed = replace_changed;
// The cases expect the errno of the failed call to come out of the commit unchanged as its code.
// ENOENT is also the code when the work file's name leads to another file, since the name no
// longer leads to the run's own.
const uint32_t eio = EIO;
const uint32_t enoent = ENOENT;

std::vector<Case> cases()
{
    // Short names for the table below, where the last two texts of a case are the contents under
    // the script's name and under the work file's name.
    const std::string o = old_text, n = new_text, c = changed_text, h = her_text, t = third_text;
    // After the exchange the names have swapped their files. An act at the first pread that is to
    // change the original must therefore write to work, while script already leads to the result.
    const auto changed_after_exchange = act_at(at_read, 1, [] { change_keeping_times(work); });
    // Here the exchange itself moves the foreign file: work holds her_text when the call is made,
    // so afterwards script leads to her_text and work to the untouched original. The commit has to
    // exchange again to give both names back, which ends with old_text and her_text.
    const auto her_file_before_exchange = act_at(at_exchange, 1, [] { save_over(work, her_text); });
    const auto changed_and_saved_over = act_at(at_read, 1, [] {
        // The order of the two acts does not matter, as they touch different files: the original
        // under work gets its changed byte, and the result under script gives way to her_text.
        // Exchanging back then yields changed_text under script and her_text under work.
        change_keeping_times(work);
        save_over(script, her_text);
    });
    const auto work_linked_to_result = act_at(at_stat, 3, [] {
        // The name must be free first, since link fails on an existing one. Afterwards the old
        // original is gone and both names lead to the same file, the result, so the commit may
        // remove only the second name.
        unlink(work.c_str());
        link(script.c_str(), work.c_str());
    });
    return {
        {"a commit that goes its way", {step_look, answer_yes, leads_to_work, leads_to_original}, {}, 0,
         replace_original, replace_left_nothing, n, "-"},
        {"another file put under the work file's name before the commit", {step_work_named, answer_failed},
         {act_at(at_stat, 1, [] { save_over(work, her_text); })}, enoent, replace_work, replace_left_nothing, o, h},
        {"an append before the first look", {step_original_unchanged, answer_no},
         {act_at(at_stat, 2, [] { append_keeping_times(script, "x"); })}, changed, replace_original,
         replace_left_nothing, o + "x", "-"},
        {"the original removed before the first look", {step_original_unchanged, answer_gone},
         {act_at(at_stat, 2, [] { unlink(script.c_str()); })}, changed, replace_original, replace_left_nothing, "-",
         "-"},
        {"the first look fails", {step_original_unchanged, answer_failed}, {fail_at(at_stat, 2, EIO)}, eio,
         replace_original, replace_left_nothing, o, "-"},
        {"no exchange offered", {step_rename, answer_yes}, {no_exchange}, 0, replace_original, replace_left_nothing,
         n, "-"},
        {"the original removed before the exchange", {step_original_name_gone, answer_yes},
         {act_at(at_exchange, 1, [] { unlink(script.c_str()); })}, changed, replace_original, replace_left_nothing,
         "-", "-"},
        {"the work file removed before the exchange", {step_original_name_gone, answer_no},
         {act_at(at_exchange, 1, [] { unlink(work.c_str()); })}, enoent, replace_work, replace_left_nothing, o, "-"},
        {"the exchange fails", {step_exchange, answer_failed}, {fail_at(at_exchange, 1, EIO)}, eio, replace_original,
         replace_left_nothing, o, "-"},
        {"no exchange: a same-size write with the times put back", {step_content_before_rename, answer_no},
         {{at_exchange, 1, EINVAL, [] { change_keeping_times(script); }}}, changed, replace_original,
         replace_left_nothing, c, "-"},
        {"no exchange: the reading fails", {step_content_before_rename, answer_failed},
         {no_exchange, fail_at(at_read, 1, EIO)}, eio, replace_original, replace_left_nothing, o, "-"},
        {"no exchange: a chmod before the last look", {step_original_before_rename, answer_no},
         {no_exchange, act_at(at_stat, 3, [] { chmod(script.c_str(), 0600); })}, changed, replace_original,
         replace_left_nothing, o, "-"},
        {"no exchange: the original removed before the last look", {step_original_before_rename, answer_gone},
         {no_exchange, act_at(at_stat, 3, [] { unlink(script.c_str()); })}, changed, replace_original,
         replace_left_nothing, "-", "-"},
        {"no exchange: the last look fails", {step_original_before_rename, answer_failed},
         {no_exchange, fail_at(at_stat, 3, EIO)}, eio, replace_original, replace_left_nothing, o, "-"},
        {"no exchange: another file under the work file's name before the rename",
         {step_work_named_before_rename, answer_failed},
         {no_exchange, act_at(at_stat, 4, [] { save_over(work, her_text); })}, enoent, replace_work,
         replace_left_nothing, o, h},
        {"no exchange: the work file removed before the rename", {step_rename, answer_gone},
         {no_exchange, act_at(at_rename, 1, [] { unlink(work.c_str()); })}, enoent, replace_work,
         replace_left_nothing, o, "-"},
        {"no exchange: the rename fails", {step_rename, answer_failed}, {no_exchange, fail_at(at_rename, 1, EIO)},
         eio, replace_original, replace_left_nothing, o, "-"},
        {"the original written to after the exchange", {step_content_after_exchange, answer_no},
         {changed_after_exchange}, changed, replace_original, replace_left_nothing, c, "-"},
        {"the reading after the exchange fails", {step_content_after_exchange, answer_failed},
         {fail_at(at_read, 1, EIO)}, eio, replace_original, replace_left_nothing, o, "-"},
        {"the look fails", {step_look, answer_failed}, {fail_at(at_stat, 3, EIO)}, eio, replace_original,
         replace_left_nothing, o, "-"},
        {"every exchange back finds a name gone", {step_look, answer_too_often},
         {changed_after_exchange, fail_at(at_exchange, 2, ENOENT), fail_at(at_exchange, 3, ENOENT),
          fail_at(at_exchange, 4, ENOENT), fail_at(at_exchange, 5, ENOENT)},
         changed, replace_original, replace_left_nothing, n, c},
        {"the work file's name removed after the exchange", {step_look, answer_yes, leads_to_work, leads_to_nothing},
         {act_at(at_stat, 3, [] { unlink(work.c_str()); })}, 0, replace_original, replace_left_nothing, n, "-"},
        {"the old original removed, the result linked under the work file's name",
         {step_look, answer_yes, leads_to_work, leads_to_work}, {work_linked_to_result}, 0, replace_original,
         replace_left_nothing, n, "-"},
        {"an editor's save before the exchange", {step_look, answer_yes, leads_to_work, leads_to_other},
         {act_at(at_exchange, 1, [] { save_over(script, her_text); })}, changed, replace_original,
         replace_left_nothing, h, "-"},
        {"another file under the work file's name before the exchange",
         {step_look, answer_yes, leads_to_other, leads_to_original}, {her_file_before_exchange}, changed,
         replace_original, replace_left_changed, o, h},
        {"the original changed and the result saved over", {step_look, answer_yes, leads_to_other, leads_to_changed},
         {changed_and_saved_over}, changed, replace_original, replace_left_changed, c, h},
        {"exchanged back by another, then the original removed",
         {step_look, answer_yes, leads_to_nothing, leads_to_work}, {act_at(at_stat, 3, [] {
             // Traced: after the commit's exchange script has the result and work the original.
             // This swaps them back and removes the original, so only the work file remains, under
             // its own name. It is the run's own and is expected to go too, which leaves both
             // names empty.
             exchange_names();
             unlink(script.c_str());
         })},
         changed, replace_original, replace_left_nothing, "-", "-"},
        {"exchanged back by another", {step_look, answer_yes, leads_to_other, leads_to_work},
         {act_at(at_stat, 3, exchange_names)}, changed, replace_original, replace_left_nothing, o, "-"},
        {"the result removed after the exchange", {step_look, answer_yes, leads_to_nothing, leads_to_original},
         {act_at(at_stat, 3, [] { unlink(script.c_str()); })}, changed, replace_original, replace_left_original, "-",
         o},
        {"the result removed, the original changed", {step_look, answer_yes, leads_to_nothing, leads_to_changed},
         {act_at(at_read, 1, [] {
             // Done at the first pread and not at the look, so that the reading still sees the
             // changed byte. The changed original is then the only file left, and it has to stay
             // under the work file's name.
             unlink(script.c_str());
             change_keeping_times(work);
         })},
         changed, replace_original, replace_left_changed, "-", c},
        {"the result removed, another file under the work file's name",
         {step_look, answer_yes, leads_to_nothing, leads_to_other}, {act_at(at_stat, 3, [] {
             unlink(script.c_str());
             save_over(work, her_text);
         })},
         changed, replace_original, replace_left_changed, "-", h},
        {"both names saved over", {step_look, answer_yes, leads_to_other, leads_to_other}, {act_at(at_stat, 3, [] {
             // Neither name leads to a file of the replacement any more. Two different texts are
             // used so that an exchange made by mistake would show as her_text and third_text in
             // each other's place.
             save_over(script, her_text);
             save_over(work, third_text);
         })},
         changed, replace_original, replace_left_changed, h, t},
        {"both names removed", {step_look, answer_yes, leads_to_nothing, leads_to_nothing}, {act_at(at_stat, 3, [] {
             unlink(script.c_str());
             unlink(work.c_str());
         })},
         changed, replace_original, replace_left_nothing, "-", "-"},
        {"the result saved over, the old original removed", {step_look, answer_yes, leads_to_other, leads_to_nothing},
         {act_at(at_stat, 3, [] {
             unlink(work.c_str());
             save_over(script, her_text);
         })},
         changed, replace_original, replace_left_nothing, h, "-"},
        {"the old original removed by another before the removal", {step_remove_original, answer_gone},
         {act_at(at_unlink, 1, [] { unlink(work.c_str()); })}, 0, replace_original, replace_left_nothing, n, "-"},
        {"the removal of the old original fails", {step_remove_original, answer_failed}, {fail_at(at_unlink, 1, EIO)},
         eio, replace_original, replace_left_nothing, o, "-"},
        {"the second name removed by another", {step_remove_second_name, answer_gone},
         {work_linked_to_result, act_at(at_unlink, 1, [] { unlink(work.c_str()); })}, 0, replace_original,
         replace_left_nothing, n, "-"},
        {"the second name's removal fails", {step_remove_second_name, answer_failed},
         {work_linked_to_result, fail_at(at_unlink, 1, EIO)}, 0, replace_original, replace_left_nothing, n, n},
        {"the original changed, the exchange back finds a name gone once", {step_put_back_original, answer_gone},
         {changed_after_exchange, fail_at(at_exchange, 2, ENOENT)}, changed, replace_original, replace_left_nothing,
         c, "-"},
        {"the original changed, the exchange back fails", {step_put_back_original, answer_failed},
         {changed_after_exchange, fail_at(at_exchange, 2, EIO)}, eio, replace_original, replace_left_changed, n, c},
        {"another file's name given back after a name gone once", {step_give_back_unchanged, answer_gone},
         {her_file_before_exchange, fail_at(at_exchange, 2, ENOENT)}, changed, replace_original,
         replace_left_changed, o, h},
        {"another file's name not given back", {step_give_back_unchanged, answer_failed},
         {her_file_before_exchange, fail_at(at_exchange, 2, EIO)}, changed, replace_original, replace_left_original,
         h, o},
        {"the changed original's name given back after a name gone once", {step_give_back_changed, answer_gone},
         {changed_and_saved_over, fail_at(at_exchange, 2, ENOENT)}, changed, replace_original, replace_left_changed,
         c, h},
        {"the changed original's name not given back", {step_give_back_changed, answer_failed},
         {changed_and_saved_over, fail_at(at_exchange, 2, EIO)}, changed, replace_original, replace_left_changed, h,
         c},
        {"a failure undone", {step_undo, answer_yes}, {fail_at(at_read, 1, EIO)}, eio, replace_original,
         replace_left_nothing, o, "-"},
        {"a failure not undone: the result removed meanwhile", {step_undo, answer_gone},
         {fail_at(at_read, 1, EIO), act_at(at_exchange, 2, [] { unlink(script.c_str()); })}, eio, replace_original,
         replace_left_original, "-", o},
        {"a failure not undone: the result removed, another file under the work file's name",
         {step_left_after_undo, answer_yes, leads_to_any, leads_to_other}, {fail_at(at_read, 1, EIO), act_at(at_exchange, 2, [] {
             // The failed reading makes the commit exchange back, which is renameat2 2. The act
             // takes one name away just before, so the real call fails with ENOENT, and the commit
             // must look at what the work file's name leads to now. It finds a foreign file, which
             // must stay.
             unlink(script.c_str());
             save_over(work, her_text);
         })},
         eio, replace_original, replace_left_changed, "-", h},
        {"a failure not undone: both names removed", {step_left_after_undo, answer_yes, leads_to_any, leads_to_nothing},
         {fail_at(at_read, 1, EIO), act_at(at_exchange, 2, [] {
             unlink(script.c_str());
             unlink(work.c_str());
         })},
         eio, replace_original, replace_left_nothing, "-", "-"},
        {"a failure not undone: exchanged back by another, the old original removed",
         {step_left_after_undo, answer_yes, leads_to_any, leads_to_work}, {fail_at(at_read, 1, EIO), act_at(at_exchange, 2, [] {
             // After this swap and removal the work file is back under its own name and script
             // leads nowhere, so the commit's exchange back fails. The work file is the run's to
             // remove, and the case expects nothing to remain.
             exchange_names();
             unlink(script.c_str());
         })},
         eio, replace_original, replace_left_nothing, "-", "-"},
        {"a failure not undone: the result removed, and the look fails", {step_left_after_undo, answer_failed},
         {fail_at(at_read, 1, EIO), act_at(at_exchange, 2, [] { unlink(script.c_str()); }), fail_at(at_stat, 3, EIO)},
         eio, replace_original, replace_left_nothing, "-", o},
        {"a failure not undone", {step_undo, answer_failed}, {fail_at(at_read, 1, EIO), fail_at(at_exchange, 2, EIO)},
         eio, replace_original, replace_left_original, n, o},
        // Each part of what tells the original as it was, changed alone
        // after the exchange (the content read again before, as it was).
        {"the modification time alone moved after the exchange",
         {step_look, answer_yes, leads_to_work, leads_to_changed},
         {act_at(at_stat, 3, [] { touch_back(work); })}, changed, replace_original, replace_left_nothing, o, "-"},
        {"a byte appended after the reading, the times put back",
         {step_look, answer_yes, leads_to_work, leads_to_changed},
         {act_at(at_stat, 3, [] { append_keeping_times(work, "x"); })}, changed, replace_original, replace_left_nothing,
         o + "x", "-"},
        {"the group alone changed after the exchange", {step_look, answer_yes, leads_to_work, leads_to_changed},
         {act_at(at_stat, 3, [] { change_group(work); })}, changed, replace_original, replace_left_nothing, o, "-",
         true},
        {"the permission bits alone changed after the exchange",
         {step_look, answer_yes, leads_to_work, leads_to_changed},
         {act_at(at_stat, 3, [] { chmod(work.c_str(), 0600); })}, changed, replace_original, replace_left_nothing, o,
         "-"},
    };
}

// Runs one case in the scratch directory. The faults, the counters and the call table outlive the
// fixture, so commit sets them up afresh each time and TearDown puts the table and the faults back
// as well.
class CommitOutcomes : public ScratchWorkingDirTest {
protected:
    void TearDown() override
    {
        set_counting(false);
        faults.clear();
        ScratchWorkingDirTest::TearDown();
    }
    // A replacement of s.rc up to its commit, then the commit with the
    // case's faults, then its ending (replace_close, as the frame's ending
    // of a program that stops there).  The rows it went through.
    std::vector<int> commit(const Case& c, ReplaceResult* result, ReplaceLeft* left)
    {
        // Some cases leave files behind, such as the one with both names saved over, and the count
        // of names at the end of a case allows no leftovers from an earlier one.
        clear();
        FileReplacement r{};
        replace_up_to_commit(r, script, old_text);
        // Taken before the faults can strike, as most acts work on this name.
        work = r.work_name;
        faults = c.faults;
        for (int& n : calls_made)
            n = 0;
        // Switched on only when the replacement is ready to commit, with the counters at 0, and
        // off again before replace_close. The preparation and the closing thus run on the real
        // calls, and a fault meant for the commit's first unlinkat cannot hit the removal of the
        // work file at the closing.
        set_counting(true);
        bool flushed = false;
        *result = replace_commit(r, &flushed);
        set_counting(false);
        faults.clear();
        // The closing comes before left is read, so that what it reports includes the closing. The
        // rows are copied out as well, because r ends with this method.
        replace_close(r);
        *left = r.left;
        return std::vector<int>(r.commit_rows, r.commit_rows + r.commit_rows_taken);
    }
};

// Checks the table from two sides: each case must go through its row and end with the result, the
// file left and the contents it names, and every row of the table must be reached by some case. A
// row added without a case fails the last loop, even when the commit behaves well.
TEST_F(CommitOutcomes, EveryRowEndsAsItSays)
{
    std::set<int> gone_through;
    std::string skipped;
    for (const Case& c : cases()) {
        if (c.needs_group) {
            // A file made here tells which group new files get in this directory, which need not
            // be the process's own. another_group is then asked for a different one, since giving
            // the same group would change nothing.
            struct stat st{};
            write_text("probe", "");
            ASSERT_EQ(stat("probe", &st), 0);
            unlink("probe");
            group_given = another_group(st.st_gid);
            if (group_given == static_cast<gid_t>(-1)) {
                // Skipping does not leave a row without a case: the row for a changed original
                // under the work file's name is also reached by the cases that change the
                // permission bits, the modification time or the size.
                skipped += std::string("skipped \"") + c.what + "\": no other group to give a file here\n";
                continue;
            }
        }
        const int row = row_of(c.row);
        ASSERT_GE(row, 0) << c.what << ": no such row";
        ReplaceResult result{};
        ReplaceLeft left = replace_left_nothing;
        const std::vector<int> rows = commit(c, &result, &left);
        std::string path;
        for (const int at : rows) {
            gone_through.insert(at);
            path += " " + std::to_string(at);
        }
        // Looked for anywhere in the walk, and the message lists the rows really taken, so that a
        // failure shows where the walk turned off.
        EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end())
            << c.what << ": not through " << row_text(row) << " but" << path;
        EXPECT_EQ(result.code, c.code) << c.what << ": through" << path;
        if (c.code != 0 && c.code != replace_changed) {
            EXPECT_EQ(result.file, c.file) << c.what;
        }
        EXPECT_EQ(left, c.left) << c.what << ": through" << path;
        // The end row of the walk is the one that told the result.
        ASSERT_FALSE(rows.empty()) << c.what;
        // Compares the case with the table itself as well: the last row must lead to commit_end,
        // and its left column must agree with the case. The check for an empty walk has to come
        // first, as back() needs an element.
        const CommitRow& end = commit_table[rows.back()];
        EXPECT_EQ(end.next, commit_end) << c.what;
        EXPECT_EQ(end.left, c.left) << c.what;
        const std::vector<std::string> names = names_in(dir);
        // The number of names that the case expects to exist. Comparing it with the directory's
        // whole listing finds stray files under any third name, which the two checks by name would
        // miss.
        size_t expected = 0;
        if (c.script == "-") {
            EXPECT_NE(access(script.c_str(), F_OK), 0) << c.what << ": " << script;
        } else {
            EXPECT_EQ(read_file(script), c.script) << c.what << ": " << script;
            ++expected;
        }
        if (c.work == "-") {
            EXPECT_NE(access(work.c_str(), F_OK), 0) << c.what << ": the work file's name";
        } else {
            EXPECT_EQ(read_file(work), c.work) << c.what << ": the work file's name";
            ++expected;
        }
        EXPECT_EQ(names.size(), expected) << c.what;
    }
    for (int at = 0; at < commit_row_count; ++at)
        EXPECT_TRUE(gone_through.count(at) != 0) << row_text(at) << ": no case goes through it";
    std::cout << skipped;
}

// A change of the original's metadata alone (its permission bits, with
// the change time it moves) where no exchange is offered: told from the
// change time, right before the rename, and kept.
TEST_F(CommitOutcomes, MetadataChangedBeforeTheRenameIsKept)
{
    // Only the faults are used by commit; the row and the expected results are not compared here.
    // The act runs at fstatat 3, the original's last look on the path without an exchange.
    const Case c{"", {step_original_before_rename, answer_no},
                 {no_exchange, act_at(at_stat, 3, [] { chmod(script.c_str(), 0604); })}, changed, replace_original,
                 replace_left_nothing, old_text, "-"};
    ReplaceResult result{};
    ReplaceLeft left = replace_left_nothing;
    commit(c, &result, &left);
    EXPECT_EQ(result.code, replace_changed);
    struct stat st{};
    ASSERT_EQ(stat(script.c_str(), &st), 0);
    // The mask leaves out the file type that st_mode also holds. Finding 0604 shows that the name
    // still leads to the original with its new bits: a rename would have put the work file there,
    // with the bits carried over before the chmod.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(read_file(script), old_text);
}

}  // namespace

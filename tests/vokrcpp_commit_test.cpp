// VOKRCPP's commit against what other programs do to the two names around
// the exchange: every row of the table that decides the outcome after the
// exchange (runtime/commit_table.h), another user's file swapped in, an editor
// that saves again and again while runs go, a same-size write with the old
// time put back, standard error on the script, and the owner, permissions,
// ACL and attributes that a file system has no place for.  The other
// programs' steps run inside the held run (in_process.h), on real files.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/in_process.h"
#include "support/run.h"
#include "support/scratch.h"
#include "support/users.h"
#include "support/vokrcpp_fixture.h"

namespace {

const std::string left_as_it_was = "VOKRCPP: left ASTF.XXXXXX (the script as it was)\n";
const std::string left_changed = "VOKRCPP: left ASTF.XXXXXX (the script as another program changed it)\n";
const std::string her_file = "another user's file\n";
const std::string third_file = "a third program's file\n";

// renameat2 for the rest of the run: every call fails with EIO (an exchange
// back that cannot be made).
int failing_renameat2(int, const char*, int, const char*, unsigned)
{
    errno = EIO;
    return -1;
}
void fail_later_exchanges()
{
    replace_host_call<host_call_renameat2>(failing_renameat2);
}

class VokrcppCommit : public VokrcppOnScript {
protected:
    // The work file's name in the directory, or "".
    std::string work_name() const { return work_name_in(dir); }
    std::string work_path() const { return path(work_name()); }
    // The exchange (the first renameat2), and the call the run makes right
    // after it, in a clean run.
    void learn_the_exchange(const InProcess& setup)
    {
        const InProcessRun clean = run_in_process(setup);
        ASSERT_EQ(clean.run.exit_code, 0) << clean.run.err;
        for (size_t i = 0; i + 1 < clean.calls.size(); ++i) {
            if (clean.calls[i] == "renameat2") {
                at_exchange = call_at(clean, i);
                after_exchange = call_at(clean, i + 1);
                return;
            }
        }
        FAIL() << "no renameat2 in a clean run";
    }
    // What the directory holds: the script's content ("-" when there is no
    // s.rc), the work file's ("-" when there is none), and nothing else.
    void expect_files(const std::string& script, const std::string& work, const std::string& what) const
    {
        const std::string w = work_name();
        size_t expected = 0;
        if (script == "-") {
            EXPECT_NE(access(path("s.rc").c_str(), F_OK), 0) << what;
        } else {
            EXPECT_EQ(read_file(path("s.rc")), script) << what;
            ++expected;
        }
        if (work == "-") {
            EXPECT_EQ(w, "") << what;
        } else {
            EXPECT_EQ(w.empty() ? "(no work file)" : read_file(path(w)), work) << what;
            ++expected;
        }
        EXPECT_EQ(names_in(dir).size(), expected) << what;
    }
    CallFault at_exchange;
    CallFault after_exchange;
};

// ------------------------------------------------------- the table

// Each row of the outcome table, made by another program's steps right
// before the exchange or right after it; two rows again with the exchange
// back failing.  The run ends as the row says, and the directory holds what
// it says: the script ("-": nothing under its name) and the work file's
// name ("-": nothing; never a file of the run's but when the message names
// it).
TEST_F(VokrcppCommit, EveryRowOfTheOutcomeTableEndsAsItSays)
{
    const InProcess setup = on_script();
    learn_the_exchange(setup);
    enum When { before, after };
    struct Names { std::string script, work; };
    const std::string o = five_lines;
    const std::string r = five_lines_repaired;
    const std::string c = five_lines_changed();
    struct Row {
        const char* what;
        When when;
        std::function<void(const Names&)> act;
        int exit_code;
        std::string err, script, work;
    };
    const Row rows[] = {
        {"work file | original: nothing done by another", after, [](const Names&) {}, 0, "", r, "-"},
        {"work file | nothing: the work file's name removed after the exchange", after,
         [](const Names& n) { unlink(n.work.c_str()); }, 0, "", r, "-"},
        {"work file | work file: the old script removed, the result linked under its name", after,
         [](const Names& n) {
             unlink(n.work.c_str());
             link(n.script.c_str(), n.work.c_str());
         },
         0, "", r, "-"},
        {"work file | original changed: a same-size write with the old time", after,
         [](const Names& n) { change_keeping_times(n.work); }, 1, changed_message, c, "-"},
        {"work file | another file: an editor's save just before the exchange", before,
         [](const Names& n) { save_over(n.script, editors_save); }, 1, changed_message, editors_save, "-"},
        {"nothing | work file: exchanged back by another, then the script removed", after,
         [](const Names& n) {
             renameat2(AT_FDCWD, n.work.c_str(), AT_FDCWD, n.script.c_str(), RENAME_EXCHANGE);
             unlink(n.script.c_str());
         },
         1, changed_message, "-", "-"},
        {"other | work file: exchanged back by another", after,
         [](const Names& n) {
             renameat2(AT_FDCWD, n.work.c_str(), AT_FDCWD, n.script.c_str(), RENAME_EXCHANGE);
         },
         1, changed_message, o, "-"},
        {"other | original: a file put under the work file's name before the exchange", before,
         [](const Names& n) { save_over(n.work, her_file); }, 1, changed_message + left_changed, o,
         her_file},
        {"other | original changed: the result replaced, the old script written to", after,
         [](const Names& n) {
             change_keeping_times(n.work);
             save_over(n.script, her_file);
         },
         1, changed_message + left_changed, c, her_file},
        {"nothing | original: the result removed after the exchange", after,
         [](const Names& n) { unlink(n.script.c_str()); }, 1, changed_message + left_as_it_was, "-", o},
        {"nothing | original changed", after,
         [](const Names& n) {
             unlink(n.script.c_str());
             change_keeping_times(n.work);
         },
         1, changed_message + left_changed, "-", c},
        {"nothing | another file", after,
         [](const Names& n) {
             unlink(n.script.c_str());
             save_over(n.work, her_file);
         },
         1, changed_message + left_changed, "-", her_file},
        {"other | another file: both names saved over", after,
         [](const Names& n) {
             save_over(n.script, her_file);
             save_over(n.work, third_file);
         },
         1, changed_message + left_changed, her_file, third_file},
        {"nothing | nothing: both names removed", after,
         [](const Names& n) {
             unlink(n.work.c_str());
             unlink(n.script.c_str());
         },
         1, changed_message, "-", "-"},
        {"other | nothing: the result saved over, the old script removed", after,
         [](const Names& n) {
             unlink(n.work.c_str());
             save_over(n.script, her_file);
         },
         1, changed_message, her_file, "-"},
        {"work file | original changed, and the exchange back fails", after,
         [](const Names& n) {
             change_keeping_times(n.work);
             fail_later_exchanges();
         },
         EIO, "VOKRCPP: s.rc: Input/output error\n" + left_changed, r, c},
        {"other | original, and the exchange back fails", before,
         [](const Names& n) {
             save_over(n.work, her_file);
             fail_later_exchanges();
         },
         1, changed_message + left_as_it_was, her_file, o},
    };
    for (const Row& row : rows) {
        CallFault fault = row.when == before ? at_exchange : after_exchange;
        fault.act = [this, &row] { row.act({path("s.rc"), work_path()}); };
        const InProcessRun run = run_in_process(setup, fault);
        EXPECT_EQ(run.run.exit_code, row.exit_code) << row.what << "\n" << run.run.err;
        EXPECT_EQ(mask_work_names(run.run.err), row.err) << row.what;
        expect_files(row.script, row.work, row.what);
    }
}

// ------------------------------------------------------- other users

// A member of the directory's group swaps the work file for a file of her
// own between the run's last look and the exchange: her file never stays
// under the script's name with exit 0.  The run gives the script its name
// back and names her file, which is hers (her owner), under the work file's
// name.
TEST_F(VokrcppCommit, AnotherUsersFileSwappedInIsNeverTakenForTheRepair)
{
    SKIP_UNLESS_ROOT("to act as another user");
    ASSERT_EQ(chown(dir.c_str(), 0, other_user), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
    InProcess setup = on_script();
    learn_the_exchange(setup);
    CallFault fault = at_exchange;
    fault.act = [this] {
        const std::string work = work_path();
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(other_user) != 0 || setuid(other_user) != 0)
                _exit(1);
            const std::string mine = path("mine");
            const int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || write(fd, her_file.data(), her_file.size()) != static_cast<ssize_t>(her_file.size()))
                _exit(1);
            close(fd);
            _exit(rename(mine.c_str(), work.c_str()) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    };
    const InProcessRun run = run_in_process(setup, fault);
    EXPECT_EQ(run.run.exit_code, 1) << run.run.err;
    EXPECT_EQ(mask_work_names(run.run.err), changed_message + left_changed);
    expect_files(five_lines, her_file, "her file swapped in");
    struct stat st{};
    ASSERT_EQ(stat(work_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other_user);
}

// ----------------------------------------------------- another program

// An editor saves the script every 20 ms (a new file renamed over it)
// while runs go one after another: each run repairs the script or refuses
// with the "changed" message, never fails to find it, and leaves nothing
// behind.  Bounded by counts: the editor's saves, the runs.
TEST_F(VokrcppCommit, EditorSavingAgainAndAgainGivesARepairOrTheChangedMessage)
{
    constexpr int saves = 400;
    constexpr int runs = 60;
    std::string lines;  // long enough that a run takes several saves' time
    for (int i = 0; i < 200; ++i)
        lines += five_lines;
    write_file(path("s.rc"), lines);
    const pid_t editor = fork();
    ASSERT_GE(editor, 0);
    if (editor == 0) {
        for (int i = 0; i < saves; ++i) {
            save_over(path("s.rc"), "DLGTEMPLATE " + std::to_string(i) + "\n" + lines);
            usleep(20000);
        }
        _exit(0);
    }
    RunOptions options;
    options.cwd = dir;
    options.stdin_null = true;
    int repaired = 0;
    int refused = 0;
    // A save that lands on the script's name between the exchange and the
    // run's look at the names cannot be told from a file that another put
    // under the work file's name before the exchange: the names are
    // exchanged back, and the save is left under the work file's name and
    // named (a busy machine makes that instant long enough to hit).
    std::vector<std::string> named;
    for (int i = 0; i < runs; ++i) {
        const RunResult r = run_program({vokrcpp, "s.rc"}, options);
        if (r.exit_code == 0) {
            EXPECT_EQ(r.err, "") << "run " << i;
            ++repaired;
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << "run " << i << ": " << r.err;
        ++refused;
        if (mask_work_names(r.err) == changed_message + left_changed) {
            const std::string left = "VOKRCPP: left ";
            const size_t at = r.err.find(left) + left.size();
            named.push_back(r.err.substr(at, r.err.find(' ', at) - at));
            EXPECT_EQ(read_file(path(named.back())).rfind("DLGTEMPLATE ", 0), 0u) << "run " << i << ": an editor's save";
        } else {
            EXPECT_EQ(r.err, changed_message) << "run " << i;
        }
    }
    kill(editor, SIGTERM);
    EXPECT_GE(wait_for_exit(editor, "the editor"), 0);
    std::cout << repaired << " runs repaired, " << refused << " refused as changed, " << named.size()
              << " of them naming a save left under the work file's name\n";
    for (const std::string& name : names_in(dir))
        EXPECT_TRUE(!is_work_name(name) || std::find(named.begin(), named.end(), name) != named.end()) << name;
}

// A write of the same size with the old modification time put back, made
// between the run's last look and the exchange, or where no exchange is
// offered between the last look and the rename: the content tells it, the
// run refuses with the "changed" message and the script holds the write.
TEST_F(VokrcppCommit, SameSizeWriteWithTheOldTimeIsKept)
{
    const InProcess setup = on_script();
    learn_the_exchange(setup);
    struct Case { const char* what; int exchange_error; };
    const Case cases[] = {
        {"before the exchange", 0},
        {"before the rename, no exchange offered", EINVAL},
    };
    for (const Case& c : cases) {
        CallFault fault = at_exchange;
        fault.error = c.exchange_error;
        fault.act = [this] { change_keeping_times(path("s.rc")); };
        const InProcessRun run = run_in_process(setup, fault);
        EXPECT_EQ(run.run.exit_code, 1) << c.what << ": " << run.run.err;
        EXPECT_EQ(run.run.err, changed_message) << c.what;
        expect_files(five_lines_changed(), "-", c.what);
    }
}

// A file that another program puts under the work file's name while the
// run reads the old script again is never given the script's name by a
// rename, nor removed: where no exchange is offered the work file's name
// is asked again after the reading, right before the rename; after an
// exchange the names are looked at once the reading is done, and the file
// found under the work file's name is another's, which gets the script's
// name back.
std::function<void()> at_first_pread;
ssize_t pread_after_acting(int fd, void* buffer, size_t count, off_t offset)
{
    if (at_first_pread) {
        at_first_pread();
        at_first_pread = nullptr;
    }
    return pread(fd, buffer, count, offset);
}
int exchange_not_offered(int, const char*, int, const char*, unsigned)
{
    errno = EINVAL;
    return -1;
}

TEST_F(VokrcppCommit, FilePutUnderTheWorkNameWhileTheScriptIsReadAgainIsNeverTakenForIt)
{
    const InProcess setup = on_script();
    const InProcessRun clean = run_in_process(setup);
    struct Case { const char* what; bool exchange; int exit_code; std::string err, script; };
    const Case cases[] = {
        {"no exchange offered", false, ENOENT,
         "VOKRCPP: s.rc: work file ASTF.XXXXXX: No such file or directory\n", five_lines},
        {"after the exchange", true, 1, changed_message, her_file},
    };
    for (const Case& c : cases) {
        CallFault first = call_at(clean, 0);
        first.act = [this, &c] {
            if (!c.exchange)
                replace_host_call<host_call_renameat2>(exchange_not_offered);
            at_first_pread = [this] { save_over(work_path(), her_file); };
            replace_host_call<host_call_pread>(pread_after_acting);
        };
        const InProcessRun run = run_in_process(setup, first);
        EXPECT_EQ(run.run.exit_code, c.exit_code) << c.what << ": " << run.run.err;
        EXPECT_EQ(mask_work_names(run.run.err), c.err) << c.what;
        EXPECT_EQ(read_file(path("s.rc")), c.script) << c.what;
        if (!c.exchange)
            EXPECT_EQ(read_file(work_path()), her_file) << c.what << ": her file kept under its name";
        else
            EXPECT_EQ(work_name(), "") << c.what << ": the repair removed, nothing else left";
    }
}

// ------------------------------------------------- standard streams

// Standard error open on the script, for appending or for reading and
// writing, by any of its names: refused before anything is read or
// written, with exit code 1 and no message (which would go into the
// script).  Standard input open on it, which the run neither reads nor
// writes, is no reason to refuse.
TEST_F(VokrcppCommit, StandardErrorThatIsTheScriptIsRefusedWithoutAWord)
{
    struct Case { std::string redirection; int exit_code; };
    const Case cases[] = {
        {"2>> s.rc", 1}, {"2<> s.rc", 1}, {"2>> link.rc", 1}, {"2>> hard.rc", 1},
        {">> s.rc 2>> s.rc", 1}, {"< s.rc", 0}, {"0<> s.rc", 0},
    };
    RunOptions options;
    options.cwd = dir;
    options.stdin_null = true;
    for (const Case& c : cases) {
        clear();
        write_file(path("s.rc"), five_lines);
        ASSERT_EQ(symlink("s.rc", path("link.rc").c_str()), 0);
        ASSERT_EQ(link(path("s.rc").c_str(), path("hard.rc").c_str()), 0);
        const RunResult r =
            run_program({"/bin/sh", "-c", shell_line("exec \"$0\" s.rc " + c.redirection + " >/dev/null"), vokrcpp},
                        options);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.redirection << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.redirection;
        EXPECT_EQ(read_file(path("s.rc")), c.exit_code == 0 ? five_lines_repaired : five_lines) << c.redirection;
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"hard.rc", "link.rc", "s.rc"})) << c.redirection;
    }
}

// ------------------------------------------------- what is not kept

// What the calls that carry the script's metadata over answer, for the
// rest of the run (0: as the C library answers).
int chmod_answer = 0;
int chown_answer = 0;
int acl_answer = 0;
int attribute_answer = 0;

int answering_fchmod(int fd, mode_t mode)
{
    if (chmod_answer == 0)
        return fchmod(fd, mode);
    errno = chmod_answer;
    return -1;
}
int answering_fchown(int fd, uid_t owner, gid_t group)
{
    if (chown_answer == 0)
        return fchown(fd, owner, group);
    errno = chown_answer;
    return -1;
}
int answering_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    const int answer = strcmp(name, "system.posix_acl_access") == 0 ? acl_answer : attribute_answer;
    if (answer == 0)
        return fsetxattr(fd, name, value, size, flags);
    errno = answer;
    return -1;
}

// A file system without owners, permission bits, ACLs or attributes (a
// FUSE one that answers ENOSYS, one that answers EOPNOTSUPP, a mode it
// cannot hold: EINVAL): the repair is made, with one warning that names
// what was not kept.  Any other failure still refuses.
TEST_F(VokrcppCommit, WhatTheFileSystemCannotKeepIsLeftOutWithOneWarning)
{
    struct Case {
        const char* what;  // in the warning; "" for a refusal
        int chmod, chown, acl, attribute;
        bool needs_owner, needs_acl, needs_attribute;
        int exit_code;
    };
    const Case cases[] = {
        {"permissions", ENOSYS, 0, 0, 0, false, false, false, 0},
        {"permissions", EOPNOTSUPP, 0, 0, 0, false, false, false, 0},
        {"permissions", EINVAL, 0, 0, 0, false, false, false, 0},
        {"extended attributes", 0, 0, 0, EOPNOTSUPP, false, false, true, 0},
        {"access ACL", 0, 0, ENOSYS, 0, false, true, false, 0},
        {"owner", 0, ENOSYS, 0, 0, true, false, false, 0},
        {"owner and permissions", ENOSYS, EOPNOTSUPP, 0, 0, true, false, false, 0},
        {"owner, permissions, access ACL and extended attributes", ENOSYS, ENOSYS, ENOSYS, ENOSYS, true, true, true,
         0},
        {"", EIO, 0, 0, 0, false, false, false, EIO},
    };
    const bool root = needs_root().empty();
    std::string skipped;
    int ran = 0;
    for (const Case& c : cases) {
        bool attribute_set = true;
        bool acl_set = true;
        InProcess setup = on_script();
        setup.prepare = [&] {
            clear();
            write_file(path("s.rc"), five_lines);
            ASSERT_EQ(chmod(path("s.rc").c_str(), 0640), 0);
            if (c.needs_owner && root) {
                ASSERT_EQ(chown(path("s.rc").c_str(), other_user, other_user), 0);
            }
            if (c.needs_attribute)
                attribute_set = setxattr(path("s.rc").c_str(), "user.vok", "1", 1, 0) == 0;
            if (c.needs_acl)
                acl_set = run_program({"/bin/sh", "-c", "setfacl -m u:daemon:r \"$0\" 2>/dev/null", path("s.rc")})
                              .exit_code == 0;
        };
        setup.prepare();
        const std::string why = c.needs_owner && !root   ? needs_root("to give a file another owner")
                                : !attribute_set         ? "the file system of " + dir + " keeps no user attributes"
                                : !acl_set               ? "setfacl cannot set an ACL in " + dir
                                                         : "";
        if (!why.empty()) {
            skipped += std::string("skipped \"") + c.what + "\": " + why + "\n";
            continue;
        }
        chmod_answer = c.chmod;
        chown_answer = c.chown;
        acl_answer = c.acl;
        attribute_answer = c.attribute;
        CallFault first = call_at(run_in_process(setup), 0);
        first.act = [] {
            replace_host_call<host_call_fchmod>(answering_fchmod);
            replace_host_call<host_call_fchown>(answering_fchown);
            replace_host_call<host_call_fsetxattr>(answering_fsetxattr);
        };
        const InProcessRun run = run_in_process(setup, first);
        chmod_answer = chown_answer = acl_answer = attribute_answer = 0;
        ++ran;
        EXPECT_EQ(run.run.exit_code, c.exit_code) << c.what << ": " << run.run.err;
        if (c.exit_code == 0) {
            EXPECT_EQ(run.run.err, std::string("VOKRCPP: s.rc: ") + c.what +
                                       " not kept: the file system does not keep them\n");
            expect_files(five_lines_repaired, "-", c.what);
        } else {
            EXPECT_EQ(mask_work_names(run.run.err), "VOKRCPP: s.rc: work file ASTF.XXXXXX: Input/output error\n");
            expect_files(five_lines, "-", "a failure of another kind");
        }
    }
    std::cout << skipped;
    if (ran == 0)
        GTEST_SKIP() << "every case skipped:\n" << skipped;
}

}  // namespace

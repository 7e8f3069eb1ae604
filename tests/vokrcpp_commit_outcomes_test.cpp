// The rows of the commit's table (runtime/commit_table.h) that name what
// the work file's name holds, made by the whole VOKRCPP executable with
// another program's steps made while strace holds it right after the
// exchange; and each part of the change check, changed alone at the
// instant the check is made, in the whole program's routines.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

const std::string her_file = "another program's file\n";

// A line appended to the script, the times put back, as a clock too
// coarse to tell the write would leave them.
const std::string appended = "END\r\n";

struct stat status_of(const std::string& path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return st;
}

class VokrcppCommitOutcomes : public VokrcppOnScript {};

// ------------------------------------------------- the whole executable

// VOKRCPP on d/s.rc, stopped by strace right after the exchange of the
// names (a SIGSTOP on the first renameat2's return), while another program
// acts; then let go.  The message names what the work file's name holds,
// with the directory, as the user finds it.
TEST_F(VokrcppCommitOutcomes, WhatTheWorkFileNameHoldsIsNamedByTheProgram)
{
    SKIP_UNLESS_TRACEABLE();
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    const std::string changed_message = "VOKRCPP: d/s.rc: changed by another program during the run; left as it is\n";
    struct Case {
        const char* what;
        std::function<void(const std::string& script, const std::string& work)> act;
        std::string holds, script, work;
    };
    const Case cases[] = {
        {"the script changed under the work file's name, the result saved over",
         [](const std::string& script, const std::string& work) {
             change_keeping_times(work);
             save_over(script, her_file);
         },
         "the script as another program changed it", five_lines_changed(), her_file},
        {"the result removed, another file under the work file's name",
         [](const std::string& script, const std::string& work) {
             unlink(script.c_str());
             save_over(work, her_file);
         },
         "the script as another program changed it", "-", her_file},
        {"the result removed", [](const std::string& script, const std::string&) { unlink(script.c_str()); },
         "the script as it was", "-", five_lines},
    };
    const std::string log = path("strace.log");
    for (const Case& c : cases) {
        for (const std::string& name : names_in(path("d")))
            unlink(path("d/" + name).c_str());
        write_file(path("d/s.rc"), five_lines);
        unlink(log.c_str());
        Background b = start({"/usr/bin/strace", "-f", "-qq", "-o", log, "-e", "trace=renameat2", "-e",
                              "inject=renameat2:signal=SIGSTOP:when=1", vokrcpp, "d/s.rc"},
                             dir);
        pid_t stopped = -1;
        ASSERT_TRUE(wait_until(
            b,
            [&] {
                for (const std::string& line : lines_of(log))
                    if (line.find("--- stopped by SIGSTOP ---") != std::string::npos)
                        stopped = static_cast<pid_t>(std::stol(line));
                return stopped > 0;
            },
            std::string("the stop after the exchange in ") + b.what))
            << c.what;
        const std::string work = work_name_in(path("d"));
        ASSERT_NE(work, "") << c.what;
        c.act(path("d/s.rc"), path("d/" + work));
        ASSERT_EQ(kill(stopped, SIGCONT), 0) << c.what;
        std::string err;
        const int status = finish(b, &err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << ": " << status_text(status);
        EXPECT_EQ(err, changed_message + "VOKRCPP: left d/" + work + " (" + c.holds + ")\n") << c.what;
        if (c.script == "-")
            EXPECT_NE(access(path("d/s.rc").c_str(), F_OK), 0) << c.what;
        else
            EXPECT_EQ(read_file(path("d/s.rc")), c.script) << c.what;
        EXPECT_EQ(read_file(path("d/" + work)), c.work) << c.what;
        EXPECT_EQ(names_in(path("d")).size(), c.script == "-" ? 1u : 2u) << c.what;
    }
}

// ------------------------------------------------- the change check

// Each part of what tells the script as it was read, changed alone right
// before the check that must see it: after the exchange, once the script
// has been read again (so that only its metadata tell), its modification
// time, its size (a line appended and the times put back), its group, its
// permission bits; where no exchange is offered, its permission bits,
// which only the change time tells before the rename.  The run refuses
// with the "changed" message and the script keeps the change.
TEST_F(VokrcppCommitOutcomes, EachPartOfTheChangeCheckIsSeen)
{
    InProcess setup = on_script();
    setup.prepare = [this, lay_out = setup.prepare] {
        lay_out();
        chmod(path("s.rc").c_str(), 0644);
    };
    const InProcessRun clean = run_in_process(setup);
    ASSERT_EQ(clean.run.exit_code, 0) << clean.run.err;
    // The exchange, and the first look at a name after it.
    size_t exchange = clean.calls.size();
    size_t look = clean.calls.size();
    for (size_t i = 0; i < clean.calls.size(); ++i) {
        if (clean.calls[i] == "renameat2" && exchange == clean.calls.size())
            exchange = i;
        if (clean.calls[i] == "fstatat" && i > exchange && look == clean.calls.size())
            look = i;
    }
    ASSERT_LT(look, clean.calls.size()) << "no exchange and look in a clean run";
    const gid_t group = another_group(status_of(path("s.rc")).st_gid);

    enum Where { at_the_look, before_the_rename };
    struct Case {
        const char* what;
        Where where;
        std::function<void(const std::string& script)> act;  // on the script, wherever its name is
        std::string script;
        mode_t mode;  // that the script has at the end
    };
    const Case cases[] = {
        {"the modification time", at_the_look, touch_back, five_lines, 0644},
        {"the size, the times put back", at_the_look,
         [](const std::string& script) { append_keeping_times(script, appended); }, five_lines + appended, 0644},
        {"the group", at_the_look,
         [group](const std::string& script) { chown(script.c_str(), static_cast<uid_t>(-1), group); }, five_lines,
         0644},
        {"the permission bits", at_the_look, [](const std::string& script) { chmod(script.c_str(), 0604); },
         five_lines, 0604},
        {"the permission bits, no exchange offered", before_the_rename,
         [](const std::string& script) { chmod(script.c_str(), 0604); }, five_lines, 0604},
    };
    std::string skipped;
    for (const Case& c : cases) {
        if (std::string(c.what) == "the group" && group == static_cast<gid_t>(-1)) {
            skipped += "skipped the group: no other group to give a file here\n";
            continue;
        }
        CallFault fault = call_at(clean, c.where == at_the_look ? look : exchange);
        if (c.where == before_the_rename)
            fault.error = EINVAL;  // no exchange: the checks, then the rename
        // After the exchange the script is under the work file's name.
        fault.act = [this, &c] {
            c.act(c.where == at_the_look ? path(work_name_in(dir)) : path("s.rc"));
        };
        const InProcessRun run = run_in_process(setup, fault);
        EXPECT_EQ(run.run.exit_code, 1) << c.what << ": " << run.run.err;
        EXPECT_EQ(run.run.err, "VOKRCPP: s.rc: changed by another program during the run; left as it is\n")
            << c.what;
        EXPECT_EQ(read_file(path("s.rc")), c.script) << c.what;
        EXPECT_EQ(status_of(path("s.rc")).st_mode & 07777, c.mode) << c.what;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"}) << c.what;
    }
    std::cout << skipped;
}

// ------------------------------------------------- a failure not undone

// The script read again after the exchange fails, and another program
// removes the result at that instant: the exchange back finds the
// script's name gone, and the run names the script as it was, which the
// work file's name holds.  (Before the table showed it, this was left
// without a word.)
TEST_F(VokrcppCommitOutcomes, ScriptLeftByAFailureNotUndoneIsNamed)
{
    const InProcess setup = on_script();
    const InProcessRun clean = run_in_process(setup);
    ASSERT_EQ(clean.run.exit_code, 0) << clean.run.err;
    size_t exchange = 0;
    while (exchange < clean.calls.size() && clean.calls[exchange] != "renameat2")
        ++exchange;
    ASSERT_LT(exchange + 1, clean.calls.size()) << "no exchange in a clean run";
    ASSERT_EQ(clean.calls[exchange + 1], "pread");
    CallFault fault = call_at(clean, exchange + 1);
    fault.error = EIO;
    fault.act = [this] { unlink(path("s.rc").c_str()); };
    const InProcessRun run = run_in_process(setup, fault);
    EXPECT_EQ(run.run.exit_code, EIO) << run.run.err;
    EXPECT_EQ(mask_work_names(run.run.err),
              "VOKRCPP: s.rc: Input/output error\nVOKRCPP: left ASTF.XXXXXX (the script as it was)\n");
    const std::vector<std::string> names = names_in(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(is_work_name(names[0])) << names[0];
    EXPECT_EQ(read_file(path(names[0])), five_lines);
}

}  // namespace

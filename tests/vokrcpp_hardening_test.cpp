// VOKRCPP against failing system calls and hostile surroundings: each file
// system call made to fail in turn, closed standard handles at start, a
// large environment.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/in_process.h"
#include "support/run.h"
#include "support/scratch.h"
#include "support/vokrcpp_fixture.h"

namespace {

class VokrcppHardening : public ScratchDirTest {};

// ------------------------------------------------ each call failing

// The runs whose every file call fails in turn (fail_every_call), with
// ENOSPC, EIO, EINTR and EXDEV.  Whatever fails, the script is whole, old
// or new, and is the only file there: also one named like the fixed work
// file of old, and a FIFO named as the script, which is refused, never
// waited on.  The script has an extended attribute of its own, so that
// its attributes are listed and read (where the file system keeps them).
// A failed call on a descriptor names the file it is: the script (the
// one read), the work file (the one written) or standard output; a call
// on a directory and a name, or on none, one of them.  A failure after
// progress marks, unless of standard output, ends their line first.
struct FailingScenario {
    const char* name;
    const char* script;
    bool fifo;
};

const FailingScenario failing_scenarios[] = {
    {"VOKRCPP", "dlg.rc", false},
    {"VOKRCPP on ASTF.$$$", "ASTF.$$$", false},
    {"VOKRCPP on a FIFO", "pipe.rc", true},
};

// The first argument of the first call of entry that is not one of the
// standard handles, or -1.
long first_file_argument(const InProcessRun& run, const std::string& entry)
{
    for (size_t i = 0; i < run.calls.size(); ++i)
        if (run.calls[i] == entry && run.first_arguments[i] > 2)
            return run.first_arguments[i];
    return -1;
}

TEST_F(VokrcppHardening, VokrcppReportsEveryFailedFileCallAndKeepsTheScript)
{
    const std::string banner_lines = banner + "\r\n";
    for (const FailingScenario& s : failing_scenarios) {
        const std::string script = path(s.script);
        InProcess setup = vokrcpp_in_process(dir, s.script);
        setup.options.deadline_seconds = 20;
        bool attribute_kept = false;
        setup.prepare = [&] {
            clear();
            if (s.fifo) {
                ASSERT_EQ(mkfifo(script.c_str(), 0600), 0);
            } else {
                write_file(script, five_lines);
                attribute_kept = setxattr(script.c_str(), "user.vok", "1", 1, 0) == 0;
            }
        };
        const InProcessRun learned = run_in_process(setup);
        const long script_fd = first_file_argument(learned, "read");
        const long work_fd = first_file_argument(learned, "write");
        if (!s.fifo) {
            EXPECT_TRUE(script_fd > 2 && work_fd > 2 && script_fd != work_fd) << s.name;
        }
        if (attribute_kept)
            EXPECT_GT(count_calls(learned.calls)["fgetxattr"], 0) << s.name;
        else if (!s.fifo)
            std::cout << s.name << ": no extended attributes here, none listed or read\n";
        fail_every_call(s.name, setup, every_call_errors(),
                        [&](const RunResult& r, int error, long fd, const std::string& at) {
            EXPECT_EQ(names_in(dir), std::vector<std::string>{s.script}) << at;
            if (s.fifo) {
                EXPECT_NE(r.exit_code, 0) << at;
                if (r.exit_code == 1)
                    EXPECT_TRUE(r.err == "VOKRCPP: pipe.rc: not a regular file\n" || r.err.empty()) << at << "\n" << r.err;
                else
                    expect_failure_reported(r, "VOKRCPP", {s.script, "standard output"}, error, at);
                return;
            }
            const std::string now = read_file(script);
            // Standard error that cannot be asked what it is might be the
            // script: the run ends before anything, with the failure's
            // number and no message, which would go into the script.
            if (fd == 2 && at.find(": fstat #") != std::string::npos) {
                EXPECT_EQ(r.exit_code, error) << at;
                EXPECT_EQ(r.err, "") << at;
                EXPECT_EQ(r.out, "") << at;
                EXPECT_EQ(now, five_lines) << at;
                return;
            }
            if (r.exit_code == 0) {
                EXPECT_EQ(now, five_lines_repaired) << at;
                EXPECT_EQ(r.out, console(".S.N.")) << at;
                return;
            }
            EXPECT_EQ(now, five_lines) << at;
            RunResult masked = r;
            masked.err = mask_work_names(r.err);
            // The work file named behind the script, or the directory
            // where it could not be made.
            const std::string work = std::string(s.script) + ": work file ASTF.XXXXXX";
            const std::string not_made = std::string(s.script) + ": cannot create a work file in .";
            std::vector<std::string> subjects = {s.script, work, not_made, "standard output"};
            if (fd == script_fd)
                subjects = {s.script};
            else if (fd == work_fd)  // made, but not yet known by its identity: removed again
                subjects = {work, not_made};
            else if (fd == 1)
                subjects = {"standard output"};
            expect_failure_reported(masked, "VOKRCPP", subjects, error, at);
            if (r.out.size() > banner_lines.size() && r.err.rfind("VOKRCPP: standard output: ", 0) != 0) {
                EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n") << at << "\n" << r.out;
            }
        });
    }
}

// The table sees every system call that VOKRCPP makes once it runs: strace's
// calls of the executable from its first own call on equal, by name and
// count, those that the table counted in the same run in-process.
TEST_F(VokrcppHardening, TableCountsEveryCallThatVokrcppMakes)
{
    SKIP_UNLESS_COUNTABLE("the sanitizers make system calls of their own, which no table of the program counts");
    InProcess setup = vokrcpp_in_process(dir, "dlg.rc");
    setup.prepare = [&] { clear(); write_file(path("dlg.rc"), five_lines); };
    expect_table_counts_every_call(setup);
}

// Where the file system offers no locks (flock fails with ENOLCK or
// EOPNOTSUPP, or with EBADF where NFS emulates it by record locks, which
// want a handle open for writing), the run goes on without one.
TEST_F(VokrcppHardening, VokrcppRepairsWhereTheFileSystemOffersNoLocks)
{
    for (const int error : {ENOLCK, EOPNOTSUPP, EBADF}) {
        InProcess setup = vokrcpp_in_process(dir, "dlg.rc");
        setup.prepare = [&] { clear(); write_file(path("dlg.rc"), five_lines); };
        const InProcessRun r = run_in_process(setup, {.call = host_call_flock, .n = 1, .error = error});
        EXPECT_EQ(r.run.exit_code, 0) << strerror(error) << ": " << r.run.err;
        EXPECT_EQ(r.run.err, "") << strerror(error);
        EXPECT_EQ(r.run.out, console(".S.N.")) << strerror(error);
        EXPECT_EQ(read_file(path("dlg.rc")), five_lines_repaired) << strerror(error);
        EXPECT_EQ(count_calls(r.calls)["flock"], 1) << strerror(error);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"}) << strerror(error);
    }
}

// Writes that take none of the data, for standard output or for the
// files the run opens (the work file): the C library's write for the rest.
ssize_t write_nothing_to_output(int fd, const void* buffer, size_t count)
{
    return fd == 1 ? 0 : write(fd, buffer, count);
}
ssize_t write_nothing_to_files(int fd, const void* buffer, size_t count)
{
    return fd > 2 ? 0 : write(fd, buffer, count);
}

// A write that takes nothing fails the run as EIO, never retried for ever:
// such a write routine put into the table from the run's first call on.
TEST_F(VokrcppHardening, WriteThatTakesNothingFailsWithIoError)
{
    struct Case { const char* subject; host_call_type::write_routine write; };
    const Case cases[] = {
        {"standard output", write_nothing_to_output},
        {"dlg.rc: work file ASTF.XXXXXX", write_nothing_to_files},
    };
    InProcess setup = vokrcpp_in_process(dir, "dlg.rc");
    setup.options.deadline_seconds = 20;
    setup.prepare = [&] { clear(); write_file(path("dlg.rc"), five_lines); };
    const InProcessRun clean = run_in_process(setup);
    for (const Case& c : cases) {
        CallFault first = call_at(clean, 0);
        first.act = [&] { replace_host_call<host_call_write>(c.write); };
        RunResult r = run_in_process(setup, first).run;
        r.err = mask_work_names(r.err);
        expect_failure_reported(r, "VOKRCPP", {c.subject}, EIO, c.subject);
        EXPECT_EQ(read_file(path("dlg.rc")), five_lines) << c.subject;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"}) << c.subject;
    }
}

// The exchange of the names and the rename, made to fail with name_error
// (the exchange not offered, EINVAL, where the rename is to fail).
int name_error = 0;
int exchange_failing(int, const char*, int, const char*, unsigned)
{
    errno = name_error;
    return -1;
}
int exchange_not_offered(int, const char*, int, const char*, unsigned)
{
    errno = EINVAL;
    return -1;
}
int rename_failing(int, const char*, int, const char*)
{
    errno = name_error;
    return -1;
}

// A failed exchange or rename names the script, or the work file when it
// is a name that went (ENOENT) while the script's stands.
TEST_F(VokrcppHardening, FailedExchangeOrRenameNamesTheFileItConcerns)
{
    struct Case { const char* step; bool exchange; int error; const char* subject; };
    const Case cases[] = {
        {"exchange", true, ENOENT, "dlg.rc: work file ASTF.XXXXXX"},
        {"exchange", true, EIO, "dlg.rc"},
        {"rename", false, ENOENT, "dlg.rc: work file ASTF.XXXXXX"},
        {"rename", false, EIO, "dlg.rc"},
    };
    InProcess setup = vokrcpp_in_process(dir, "dlg.rc");
    setup.prepare = [&] { clear(); write_file(path("dlg.rc"), five_lines); };
    const InProcessRun clean = run_in_process(setup);
    for (const Case& c : cases) {
        const std::string at = std::string(c.step) + " failing with " + strerror(c.error);
        CallFault first = call_at(clean, 0);
        first.act = [&] {
            name_error = c.error;
            replace_host_call<host_call_renameat2>(c.exchange ? exchange_failing : exchange_not_offered);
            replace_host_call<host_call_renameat>(rename_failing);
        };
        RunResult r = run_in_process(setup, first).run;
        r.err = mask_work_names(r.err);
        expect_failure_reported(r, "VOKRCPP", {c.subject}, c.error, at);
        EXPECT_EQ(read_file(path("dlg.rc")), five_lines) << at;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"}) << at;
    }
}

// A clean run reads the script once to the end: one read per 128 bytes and
// the one that finds the end, none more.
TEST_F(VokrcppHardening, CleanRunMakesExactlyTheReadsItsScriptNeeds)
{
    InProcess setup = vokrcpp_in_process(dir, "dlg.rc");
    expect_reads_of_every_size(setup, [&](const std::string& lines) {
        clear();
        write_file(path("dlg.rc"), lines);
    });
}

// ------------------------------------------------- the surroundings

// A descriptor 0, 1 or 2 closed at start gets /dev/null, so that no file of
// the run takes its number; apart from the use of that handle itself the
// run is unchanged.
TEST_F(VokrcppHardening, VokrcppWithAClosedStandardHandleAtStartChangesNothingElse)
{
    SKIP_UNLESS_CLOSED_DESCRIPTORS_ARE_KEPT();
    struct Case {
        int closed;
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {0, 0, ""},
        {1, EBADF, "VOKRCPP: standard output: Bad file descriptor\n"},
        {2, 0, ""},
    };
    for (const Case& c : cases) {
        const std::string at = "VOKRCPP with descriptor " + std::to_string(c.closed) + " closed";
        clear();
        write_file(path("dlg.rc"), five_lines);
        RunOptions options;
        options.cwd = dir;
        options.close_fds = {c.closed};
        const RunResult r = run_program({vokrcpp, "dlg.rc"}, options);
        EXPECT_EQ(r.exit_code, c.exit_code) << at << "\n" << r.err;
        if (c.closed != 2) {
            EXPECT_EQ(r.err, c.err) << at;
        }
        EXPECT_EQ(read_file(path("dlg.rc")), c.exit_code == 0 ? five_lines_repaired : five_lines) << at;
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"dlg.rc"})) << at;
        if (c.closed != 1) {
            EXPECT_EQ(r.out, console(".S.N.")) << at;
        }
    }
    // A refusal with standard error closed: its message cannot land in the
    // script or the work file.
    clear();
    const std::string long_line = std::string(300, 'x') + "\n";
    write_file(path("dlg.rc"), long_line);
    RunOptions options;
    options.cwd = dir;
    options.close_fds = {2};
    EXPECT_EQ(run_program({vokrcpp, "dlg.rc"}, options).exit_code, 1);
    EXPECT_EQ(read_file(path("dlg.rc")), long_line);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"});
}

// A 200 KB environment (beside the command line that the frame builds in a
// fixed buffer) changes nothing of a run.
TEST_F(VokrcppHardening, LargeEnvironmentChangesNothingOfARun)
{
    write_file(path("dlg.rc"), five_lines);
    RunOptions options;
    options.cwd = dir;
    options.stdin_null = true;
    for (int i = 0; i < 4; ++i)  // one string may not exceed 128 KiB
        options.env.push_back("BIG" + std::to_string(i) + "=" + std::string(50 * 1024, 'e'));
    const RunResult r = run_program({vokrcpp, "dlg.rc"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, console(".S.N."));
    EXPECT_EQ(read_file(path("dlg.rc")), five_lines_repaired);
}
}  // namespace

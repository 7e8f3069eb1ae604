// VOKRCPP beside other programs: what another program does to the script
// during a run is kept (an editor's save, an append), a lock that another
// process holds is waited for with a message that says so, the messages
// name the work file where the user finds it and what any file left
// behind holds, a script with more attribute names than one listing can
// return is repaired, and the C library's own signals end nothing.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/in_process.h"
#include "support/run.h"
#include "support/scratch.h"
#include "support/users.h"
#include "support/vokrcpp_fixture.h"

namespace {

const std::string waiting_message = "VOKRCPP: s.rc: waiting for a lock on this script held by another process\n";

// How long a held run waits at its call, in microseconds: far longer than
// the test needs for its part once strace shows the call.
constexpr int held_for = 2000000;

class VokrcppChange : public ScratchDirTest {
protected:
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        log_dir = make_temp_dir();
    }
    void TearDown() override
    {
        remove_tree(log_dir);
        ScratchDirTest::TearDown();
    }
    RunOptions options() const
    {
        RunOptions o;
        o.cwd = dir;
        o.stdin_null = true;
        return o;
    }
    // program (VOKRCPP or a copy of it) on script under strace, the n-th
    // call of held delayed on entry; the calls in traced traced too (for
    // strace's options more, which may make them fail).  Returns once
    // strace shows the held call, or with a failure once the run has
    // ended without it.
    Background start_held(const std::string& script, const std::string& held, int n,
                          const std::vector<std::string>& more = {}, const std::string& traced = "",
                          const std::string& program = vokrcpp)
    {
        const std::string log = log_dir + "/strace.log";
        unlink(log.c_str());
        std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", log, "-e",
                                         "trace=" + held + (traced.empty() ? "" : "," + traced), "-e",
                                         "inject=" + held + ":delay_enter=" + std::to_string(held_for) +
                                             ":when=" + std::to_string(n)};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.insert(argv.end(), {program, script});
        Background b = start(argv, dir);
        wait_until(
            b,
            [&] {
                int seen = 0;
                for (const std::string& line : lines_of(log))
                    seen += call_in(line) == held ? 1 : 0;
                return seen >= n;
            },
            held + " #" + std::to_string(n) + " in " + b.what);
        return b;
    }
    std::string log_dir;
};

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// ------------------------------------------- another program's change

// An editor's save (a new file renamed over the script) or an append to
// the script, made while the run is held before the work file's flush or
// at the exchange of the names itself, and where no exchange is offered
// (renameat2 failing with EINVAL) before the flush: the script afterwards
// is what the other program made of it, and nothing of the run is left.
TEST_F(VokrcppChange, ChangeMadeDuringTheRunIsKept)
{
    SKIP_UNLESS_TRACEABLE();
    enum Change { save, append, permissions };
    struct Case { const char* what; const char* held; Change change; bool exchange; };
    const Case cases[] = {
        {"an editor's save before the flush", "fsync", save, true},
        {"an editor's save at the exchange", "renameat2", save, true},
        {"an append before the flush", "fsync", append, true},
        {"an append at the exchange", "renameat2", append, true},
        {"a chmod at the exchange", "renameat2", permissions, true},
        {"an editor's save before the flush, no exchange", "fsync", save, false},
        {"an append before the flush, no exchange", "fsync", append, false},
    };
    for (const Case& c : cases) {
        clear();
        write_file(path("s.rc"), five_lines);
        std::vector<std::string> more;
        if (!c.exchange)
            more = {"-e", "inject=renameat2:error=EINVAL"};
        Background b = start_held("s.rc", c.held, 1, more, "renameat2");
        if (c.change == save) {
            write_file(path("saved.rc"), editors_save);
            ASSERT_EQ(rename(path("saved.rc").c_str(), path("s.rc").c_str()), 0) << c.what;
        } else if (c.change == permissions) {
            ASSERT_EQ(chmod(path("s.rc").c_str(), 0600), 0) << c.what;
        } else {
            const int fd = open(path("s.rc").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(fd, 0) << c.what;
            ASSERT_EQ(write(fd, appended_line.data(), appended_line.size()),
                      static_cast<ssize_t>(appended_line.size()));
            close(fd);
        }
        std::string err;
        const int status = finish(b, &err);
        EXPECT_TRUE(exited_with(status, 1)) << c.what << ": " << status;
        EXPECT_EQ(err, changed_message) << c.what;
        EXPECT_EQ(read_file(path("s.rc")), c.change == save     ? editors_save
                                           : c.change == append ? five_lines + appended_line
                                                                : five_lines)
            << c.what;
        if (c.change == permissions) {
            struct stat st{};
            ASSERT_EQ(stat(path("s.rc").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        }
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"}) << c.what;
    }
}

// Where the names cannot be exchanged (the system or the file system does
// not offer it, or a sandbox's filter refuses the call), the script is
// renamed over, after the same check.
TEST_F(VokrcppChange, WhereNamesCannotBeExchangedTheWorkFileIsRenamed)
{
    for (const int error : {EINVAL, ENOSYS, EOPNOTSUPP, EPERM}) {
        InProcess setup = vokrcpp_in_process(dir, "s.rc");
        setup.prepare = [&] { clear(); write_file(path("s.rc"), five_lines); };
        const InProcessRun r = run_in_process(setup, {host_call_renameat2, 1, error});
        EXPECT_EQ(r.run.exit_code, 0) << strerror(error) << ": " << r.run.err;
        EXPECT_EQ(r.run.err, "") << strerror(error);
        EXPECT_EQ(read_file(path("s.rc")), five_lines_repaired) << strerror(error);
        std::map<std::string, int> calls = count_calls(r.calls);
        EXPECT_EQ(calls["renameat2"], 1) << strerror(error);
        EXPECT_EQ(calls["renameat"], 1) << strerror(error);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"}) << strerror(error);
    }
}

// ---------------------------------------------------------- the lock

// A lock that flock(1) holds (as a build tool might) is waited for with a
// message that says so, and the run repairs the script once it is free.
// The holder lets go once the run has said that it waits, however long the
// run took to get there.
TEST_F(VokrcppChange, LockHeldByAnotherProcessIsWaitedForAndSaidSo)
{
    if (!have("/usr/bin/flock"))
        GTEST_SKIP() << "flock (util-linux) is not installed";
    write_file(path("s.rc"), five_lines);
    Background holder = start({"/usr/bin/flock", "s.rc", "/bin/sh", "-c",
                               "echo locked >&2; while [ ! -e release ]; do sleep 0.1; done"},
                              dir);
    ASSERT_EQ(next_err_line(holder), "locked\n");
    Background run = start({vokrcpp, "s.rc"}, dir);
    EXPECT_EQ(next_err_line(run), waiting_message);
    write_file(path("release"), "");
    std::string err;
    const int status = finish(run, &err);
    EXPECT_TRUE(exited_with(status, 0)) << status << ": " << err;
    EXPECT_EQ(err, "");  // after the waiting message
    EXPECT_EQ(read_file(path("s.rc")), five_lines_repaired);
    EXPECT_TRUE(exited_with(finish(holder, nullptr), 0));
    EXPECT_EQ(unlink(path("release").c_str()), 0);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"});
}

// The C library's own signals (32 and 33 with glibc, to 34 with musl) end
// nothing, also before the work file exists: sent while the run waits for
// the lock.
TEST_F(VokrcppChange, LibrarySignalsBeforeTheWorkFileEndNothing)
{
    write_file(path("s.rc"), five_lines);
    const int held = open(path("s.rc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Background b = start({vokrcpp, "s.rc"}, dir);
    EXPECT_EQ(next_err_line(b), waiting_message);
    constexpr int kernel_first_realtime_signal = 32;
    for (int s = kernel_first_realtime_signal; s < SIGRTMIN; ++s)
        ASSERT_EQ(kill(b.pid, s), 0) << s;
    // One that ended the run would do so once it is woken, by the lock or
    // by the signal itself.
    close(held);
    std::string err;
    const int status = finish(b, &err);
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(path("s.rc")), five_lines_repaired);
}

// ---------------------------------------------------- what is named

// A work file that cannot be made in a directory the user may not write
// is named with its directory as the user can find it: the path given,
// with the text of a link to the script in its place.
TEST_F(VokrcppChange, WorkFileThatCannotBeMadeIsNamedWithItsDirectory)
{
    SKIP_IF_ROOT_ELSEWHERE();  // an absolute link
    SKIP_UNLESS_OTHER_USER_RUNS(vokrcpp);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("ro").c_str(), 0555), 0);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    write_file(path("ro/s.rc"), five_lines);
    ASSERT_EQ(chmod(path("ro/s.rc").c_str(), 0666), 0);
    ASSERT_EQ(symlink("ro/s.rc", path("link.rc").c_str()), 0);
    ASSERT_EQ(symlink("../ro/s.rc", path("sub/link.rc").c_str()), 0);
    ASSERT_EQ(symlink(path("ro/s.rc").c_str(), path("absolute.rc").c_str()), 0);
    // The message names the script first, then says what the name it
    // never typed is: the directory where the work file was to be made.
    struct Case { std::string script, directory, cwd; };
    const Case cases[] = {
        {"ro/s.rc", "ro", ""},
        {"./ro//s.rc", "./ro", ""},
        {"link.rc", "ro", ""},
        {"sub/link.rc", "sub/../ro", ""},
        {"absolute.rc", path("ro"), ""},
        {"s.rc", ".", "ro"},
    };
    for (const Case& c : cases) {
        RunOptions in = options();
        if (!c.cwd.empty())
            in.cwd = path(c.cwd);
        const RunResult r = run_program(as_other_user({copy_for_other_user(vokrcpp), c.script}), in);
        EXPECT_EQ(r.exit_code, EACCES) << c.script;
        EXPECT_EQ(r.err, "VOKRCPP: " + c.script + ": cannot create a work file in " + c.directory +
                             ": Permission denied\n")
            << c.script;
        EXPECT_EQ(read_file(path("ro/s.rc")), five_lines) << c.script;
        EXPECT_EQ(names_in(path("ro")), std::vector<std::string>{"s.rc"}) << c.script;
    }
}

// A file that the run could not remove is named, with its directory and
// with what it holds: the repaired script, in an append-only directory (a
// file may be made there, none renamed or removed) and in one that its
// owner makes read-only during the run; the script as it was, when the
// names were exchanged and neither the old script could be removed nor
// the exchange undone.
TEST_F(VokrcppChange, FileLeftBehindIsNamedWithWhatItHolds)
{
    SKIP_UNLESS_OTHER_USER_RUNS(vokrcpp);
    const std::string copy = copy_for_other_user(vokrcpp);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    enum Setting { append_only, made_read_only, old_script_kept };
    struct Case { const char* what; Setting setting; int exit_code; std::string err, script, left; };
    const Case cases[] = {
        {"an append-only directory", append_only, EPERM,
         "VOKRCPP: d/s.rc: Operation not permitted\nVOKRCPP: left d/ASTF.XXXXXX (the repaired script)\n",
         five_lines, five_lines_repaired},
        {"a directory made read-only during the run", made_read_only, EACCES,
         "VOKRCPP: d/s.rc: Permission denied\nVOKRCPP: left d/ASTF.XXXXXX (the repaired script)\n", five_lines,
         five_lines_repaired},
        {"the old script neither removed nor given back its name", old_script_kept, EIO,
         "VOKRCPP: d/s.rc: Input/output error\nVOKRCPP: left d/ASTF.XXXXXX (the script as it was)\n",
         five_lines_repaired, five_lines},
    };
    std::string skipped;  // the cases skipped, with their reasons
    int ran = 0;
    for (const Case& c : cases) {
        std::system(("chattr -a '" + path("d") + "' 2>/dev/null").c_str());
        ASSERT_EQ(chmod(path("d").c_str(), 0755), 0);
        for (const std::string& name : names_in(path("d")))
            remove_tree(path("d/" + name));
        write_file(path("d/s.rc"), five_lines);
        RunResult r;
        if (c.setting == append_only) {
            if (std::system(("chattr +a '" + path("d") + "' 2>/dev/null").c_str()) != 0) {
                skipped += std::string("skipped ") + c.what + ": the file system of " + dir + " has no append-only flag\n";
                continue;
            }
            r = run_program(command_of({vokrcpp, "d/s.rc"}), options());
            EXPECT_EQ(std::system(("chattr -a '" + path("d") + "'").c_str()), 0);
        } else {
            if (!untraceable().empty()) {
                skipped += std::string("skipped ") + c.what + ": " + untraceable() + "\n";
                continue;
            }
            if (c.setting == made_read_only) {
                ASSERT_EQ(chown(path("d").c_str(), other_user, other_user), 0);
                ASSERT_EQ(chown(path("d/s.rc").c_str(), other_user, other_user), 0);
                Background b = start_held("d/s.rc", "fsync", 1, {"-u", other_user_name()}, "", copy);
                ASSERT_EQ(chmod(path("d").c_str(), 0555), 0);
                const int status = finish(b, &r.err);
                r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else {
                // The first removal is the old script's, after the exchange;
                // the second exchange would undo it.
                r = run_program({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=unlinkat,renameat2", "-e",
                                 "inject=unlinkat:error=EIO:when=1", "-e", "inject=renameat2:error=EIO:when=2",
                                 vokrcpp, "d/s.rc"},
                                options());
            }
        }
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
        EXPECT_EQ(mask_work_names(r.err), c.err) << c.what;
        EXPECT_EQ(read_file(path("d/s.rc")), c.script) << c.what;
        const std::vector<std::string> names = names_in(path("d"));
        ASSERT_EQ(names.size(), 2u) << c.what;
        EXPECT_TRUE(is_work_name(names[0])) << c.what << ": " << names[0];
        EXPECT_EQ(read_file(path("d/" + names[0])), c.left) << c.what;
        EXPECT_NE(r.err.find("left d/" + names[0] + " ("), std::string::npos) << c.what;
        ++ran;
    }
    ASSERT_EQ(chmod(path("d").c_str(), 0755), 0);
    std::cout << skipped;
    if (ran == 0)
        GTEST_SKIP() << "every case skipped:\n" << skipped;
}

// ------------------------------------------------------ attributes

// More attribute names than one listing can return (on tmpfs; 300 names of
// about 240 bytes): the script is repaired, its attributes are not copied
// (as cp -a leaves them), with a warning, and its access ACL is.
TEST_F(VokrcppChange, AttributesBeyondOneListingAreLeftWithAWarning)
{
    char shm[] = "/dev/shm/vokrcpp-test-XXXXXX";
    if (!mkdtemp(shm))
        GTEST_SKIP() << "no /dev/shm";
    const std::string tmpfs = shm;
    struct Removed {
        std::string dir;
        ~Removed() { remove_tree(dir); }
    } removed{tmpfs};
    const std::string script = tmpfs + "/s.rc";
    write_file(script, five_lines);
    bool set = true;
    for (int i = 0; i < 300 && set; ++i) {
        const std::string name = "user." + std::to_string(i) + "." + std::string(230, 'a' + i % 26);
        set = setxattr(script.c_str(), name.c_str(), "v", 1, 0) == 0;
    }
    std::vector<char> names(1 << 20);
    const bool too_many = set && listxattr(script.c_str(), names.data(), 65536) < 0 && errno == E2BIG;
    if (!too_many)
        GTEST_SKIP() << (under_fakeroot() ? "under fakeroot: libfakeroot keeps the attributes itself, and its "
                                            "listing of 300 names is never too long"
                                          : "the tmpfs of /dev/shm keeps no 300 user attributes here");
    const RunResult acl_set = run_program({"setfacl", "-m", "u:daemon:r", script});
    const bool acl = acl_set.exit_code == 0;
    if (!acl)
        std::cout << "skipped the access ACL: "
                  << (acl_set.exit_code == 127 ? "setfacl (acl) is not installed"
                                               : acl_set.err.substr(0, acl_set.err.find('\n')))
                  << (under_fakeroot() ? " (under fakeroot: libfakeroot's answer)\n" : "\n");
    std::string acl_before(4096, '\0');
    const ssize_t acl_length =
        acl ? getxattr(script.c_str(), "system.posix_acl_access", acl_before.data(), acl_before.size()) : 0;
    acl_before.resize(acl_length > 0 ? static_cast<size_t>(acl_length) : 0);

    RunOptions o = options();
    o.cwd = tmpfs;
    const RunResult r = run_program(command_of({vokrcpp, "s.rc"}), o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "VOKRCPP: s.rc: extended attributes not copied: too many\n");
    EXPECT_EQ(read_file(script), five_lines_repaired);
    const ssize_t listed = listxattr(script.c_str(), names.data(), names.size());
    ASSERT_GE(listed, 0);
    for (size_t at = 0; at < static_cast<size_t>(listed); at += strlen(names.data() + at) + 1)
        EXPECT_NE(std::string(names.data() + at).rfind("user.", 0), 0u) << names.data() + at;
    if (acl) {
        std::string acl_after(4096, '\0');
        const ssize_t n = getxattr(script.c_str(), "system.posix_acl_access", acl_after.data(), acl_after.size());
        acl_after.resize(n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_EQ(acl_after, acl_before);
        EXPECT_FALSE(acl_after.empty());
    }
    EXPECT_EQ(names_in(tmpfs), std::vector<std::string>{"s.rc"});
}

}  // namespace

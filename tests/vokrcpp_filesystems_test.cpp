// Whole runs of VOKRCPP on real file systems, one test per file system
// (a table of them): ext4, XFS, btrfs, tmpfs, overlayfs (the script in the
// lower layer), FAT through the kernel's vfat and through fusefat, exFAT
// through exfat-fuse, and bindfs.  On each, a repair keeps what the file
// system keeps of the script and says what it could not keep; an append,
// and a write of the same size with the old times put back, made while the
// run is held at its last step, are kept.  Where the names can be
// exchanged the run is held at the exchange; elsewhere (FAT, exFAT, most
// FUSE) at the work file's flush, before the check that precedes the
// rename.  Each file system that cannot be made here skips, saying why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/filesystems.h"
#include "support/run.h"
#include "support/users.h"
#include "support/vokrcpp_fixture.h"

namespace {

// The warning of a repair that went on although the file system would
// not keep what (on fusefat: the permission bits, chmod answering ENOSYS).
std::string not_kept_warning(const std::string& what)
{
    return "VOKRCPP: s.rc: " + what + " not kept: the file system does not keep them\n";
}

// What each file system keeps of a script: its permission bits and its
// owner and group, as the test sets them (0640, nobody:nogroup) before
// the run; and what VOKRCPP's warning names as not kept ("" for none).
// Where a file system keeps neither, every file shows the same bits and
// owner, so the result shows them too.
struct FileSystemRow {
    const char* name;
    bool keeps_mode;
    bool keeps_owner;
    const char* not_kept;
};

const FileSystemRow rows[] = {
    {"ext4", true, true, ""},
    {"xfs", true, true, ""},
    {"btrfs", true, true, ""},
    {"tmpfs", true, true, ""},
    {"overlay", true, true, ""},
    // chmod and chown to another than root: EPERM; every file 0755 (the
    // fmask), root's.  The work file's chmod to that same mode succeeds.
    {"vfat", false, false, ""},
    // chmod and chown: ENOSYS; every file 0700, root's.
    {"fusefat", false, false, "permissions"},
    // chmod: 0, and nothing changes (every file 0777); chown to another
    // than root: EPERM.
    {"exfat", false, false, ""},
    // bindfs, run by root, passes them on to the directory below.
    {"bindfs", true, true, ""},
};

void PrintTo(const FileSystemRow& row, std::ostream* out) { *out << row.name; }

// How long a held run waits at its call, in microseconds: far longer
// than the test needs for its part once strace shows the call.
constexpr int held_for = 3000000;

// The script of the held runs: 24 copies of the five lines, longer than a
// FAT cluster, since fusefat refuses (EPERM) to extend a file that fits in
// its first cluster.
std::string long_script()
{
    std::string s;
    for (int i = 0; i < 24; ++i)
        s += five_lines;
    return s;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

class VokrcppFilesystem : public ::testing::TestWithParam<FileSystemRow> {
protected:
    void TearDown() override
    {
        fs.unmake();
        if (!log_dir.empty())
            remove_tree(log_dir);
    }
    // Makes the row's file system with s.rc holding script (and, by more,
    // whatever else the test wants of it before the mount); skips the test
    // when it cannot be made.
    std::string made(const std::string& script, const std::function<void(const std::string&)>& more = {})
    {
        return fs.make(GetParam().name, [&](const std::string& d) {
            write_file(d + "/s.rc", script);
            if (more)
                more(d + "/s.rc");
        });
    }
    std::string path(const std::string& name) const { return fs.directory + "/" + name; }
    // VOKRCPP on s.rc under strace, the first call of held delayed on
    // entry: returns once strace shows the call, or with a failure once
    // the run has ended without it.
    Background start_held(const std::string& held)
    {
        log_dir = make_temp_dir();
        const std::string log = log_dir + "/strace.log";
        Background b = start({"/usr/bin/strace", "-qq", "-o", log, "-e", "trace=fsync,renameat2,renameat,rename",
                              "-e", "inject=" + held + ":delay_enter=" + std::to_string(held_for) + ":when=1",
                              vokrcpp, "s.rc"},
                             fs.directory);
        wait_until(
            b,
            [&] {
                for (const std::string& line : lines_of(log))
                    if (call_in(line) == held)
                        return true;
                return false;
            },
            held + " in " + b.what);
        return b;
    }
    // The call a run is held at for a change to be made meanwhile: the
    // exchange where the file system offers one (the change then comes
    // after the last look at the script, before its name moves); else the
    // work file's flush, before the check that precedes the rename.
    std::string held_call() { return answers().exchange == 0 ? "renameat2" : "fsync"; }
    // What the file system answers, told in the test's output.
    FileSystemAnswers answers()
    {
        const FileSystemAnswers a = answers_of(fs.root);
        std::cout << GetParam().name << " (" << fs.driver << "): exchange " << answer_text(a.exchange)
                  << ", modification times kept to " << a.time_step_ns << " ns\n";
        return a;
    }
    // What a held run said: the "changed" message, after the row's warning
    // where it has one (said before the change is found, or not at all).
    void expect_changed_message(const std::string& err) const
    {
        const std::string warning = *GetParam().not_kept ? not_kept_warning(GetParam().not_kept) : "";
        if (warning.empty() || err == changed_message)
            EXPECT_EQ(err, changed_message);
        else
            EXPECT_EQ(err, warning + changed_message);
    }
    MadeFileSystem fs;
    std::string log_dir;
};

// The README's dialog script repaired byte for byte, nothing else left in
// its directory, its permission bits, owner and group as they stood where
// the file system keeps them (as every file shows them where it does not),
// its user attribute and access ACL where they could be set; a warning
// exactly where something could not be kept.
TEST_P(VokrcppFilesystem, RepairKeepsWhatTheFileSystemKeeps)
{
    const FileSystemRow& row = GetParam();
    const std::string dialog = read_file(std::string(SOURCE_DIR) + "/examples/dialog.rc");
    const std::string repaired = read_file(std::string(SOURCE_DIR) + "/examples/dialog.rc.expected");
    ASSERT_FALSE(dialog.empty());
    std::string notes;  // what the file system answered to the test's own settings
    const std::string why = made(dialog, [&](const std::string& script) {
        notes += std::string("chmod: ") + (chmod(script.c_str(), 0640) == 0 ? "0" : strerrorname_np(errno));
        notes += std::string(", chown: ") +
                 (chown(script.c_str(), other_user, other_user) == 0 ? "0" : strerrorname_np(errno));
        notes += std::string(", setxattr: ") +
                 (setxattr(script.c_str(), "user.origin", "dialog editor", 13, 0) == 0 ? "0" : strerrorname_np(errno));
        const RunResult acl = run_program({"/bin/sh", "-c", "setfacl -m u:daemon:r \"$0\" 2>&1", script});
        notes += ", setfacl: " + (acl.exit_code == 0     ? std::string("0")
                                  : acl.exit_code == 127 ? std::string("setfacl (acl) is not installed")
                                                         : acl.out.substr(0, acl.out.find('\n')));
    });
    SKIP_FOR(why);
    std::cout << row.name << " (" << fs.driver << "): " << notes << "\n";
    answers();

    struct stat before{};
    ASSERT_EQ(stat(path("s.rc").c_str(), &before), 0);
    EXPECT_EQ((before.st_mode & 07777) == 0640, row.keeps_mode) << "mode " << std::oct << (before.st_mode & 07777);
    EXPECT_EQ(before.st_uid == other_user && before.st_gid == other_user, row.keeps_owner)
        << before.st_uid << ":" << before.st_gid;
    const std::string attribute = attribute_of(path("s.rc"), "user.origin");
    const std::string acl = attribute_of(path("s.rc"), "system.posix_acl_access");

    RunOptions options;
    options.cwd = fs.directory;
    options.stdin_null = true;
    const RunResult r = run_program({vokrcpp, "s.rc"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, *row.not_kept ? not_kept_warning(row.not_kept) : "");
    EXPECT_EQ(read_file(path("s.rc")), repaired);
    EXPECT_EQ(names_in(fs.directory), std::vector<std::string>{"s.rc"});

    struct stat after{};
    ASSERT_EQ(stat(path("s.rc").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(attribute_of(path("s.rc"), "user.origin"), attribute);
    EXPECT_EQ(attribute_of(path("s.rc"), "system.posix_acl_access"), acl);
}

// An append made while the run is held: the run refuses with the
// "changed" message, and the script holds the append.
TEST_P(VokrcppFilesystem, AppendDuringTheRunIsKept)
{
    SKIP_UNLESS_TRACEABLE();
    const std::string script = long_script();
    SKIP_FOR(made(script));
    const std::string held = held_call();
    Background b = start_held(held);
    const int fd = open(path("s.rc").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(write(fd, appended_line.data(), appended_line.size()), static_cast<ssize_t>(appended_line.size()))
        << strerror(errno);
    close(fd);
    std::string err;
    const int status = finish(b, &err);
    EXPECT_TRUE(exited_with(status, 1)) << status_text(status) << ": " << err;
    expect_changed_message(err);
    EXPECT_EQ(read_file(path("s.rc")), script + appended_line);
    EXPECT_EQ(names_in(fs.directory), std::vector<std::string>{"s.rc"});
}

// A write of the same size with the old access and modification times put
// back afterwards (as touch -r or cp -p would), made while the run is
// held: the content tells the change, the run refuses with the "changed"
// message and leaves the other program's version under the script's name.
TEST_P(VokrcppFilesystem, SameSizeWriteWithTheOldTimesPutBackIsKept)
{
    SKIP_UNLESS_TRACEABLE();
    const std::string script = long_script();
    SKIP_FOR(made(script));
    const std::string held = held_call();
    Background b = start_held(held);
    struct stat st{};
    ASSERT_EQ(stat(path("s.rc").c_str(), &st), 0);
    // "DLGTEMPLATE 100" becomes "DLGTEMPLATE 900".
    const size_t at = strlen("DLGTEMPLATE ");
    std::string written = script;
    written[at] = '9';
    const int fd = open(path("s.rc").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(pwrite(fd, "9", 1, static_cast<off_t>(at)), 1) << strerror(errno);
    close(fd);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path("s.rc").c_str(), times, 0), 0) << strerror(errno);
    struct stat now{};
    ASSERT_EQ(stat(path("s.rc").c_str(), &now), 0);
    EXPECT_EQ(now.st_size, st.st_size);
    EXPECT_EQ(now.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, st.st_mtim.tv_nsec);

    std::string err;
    const int status = finish(b, &err);
    EXPECT_TRUE(exited_with(status, 1)) << status_text(status) << ": " << err;
    expect_changed_message(err);
    EXPECT_EQ(read_file(path("s.rc")), written);
    EXPECT_EQ(names_in(fs.directory), std::vector<std::string>{"s.rc"});
}

INSTANTIATE_TEST_SUITE_P(FileSystems, VokrcppFilesystem, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<FileSystemRow>& info) { return info.param.name; });

}  // namespace

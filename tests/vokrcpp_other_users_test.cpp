// VOKRCPP on other users' scripts and among their files: the result is the
// script's own file in every respect (owner, group, mode, ACL,
// attributes), or the user's own where the owner cannot be kept; a
// directory that cannot be flushed; files planted in a sticky directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/run.h"
#include "support/vokrcpp_fixture.h"
#include "support/users.h"

namespace {

struct FileState {
    uint32_t owner = 0, group = 0, mode = 0;
    std::string acl, note;
    bool operator==(const FileState&) const = default;
};

std::string attribute(const std::string& path, const char* name)
{
    char value[4096];
    const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("(none)") : std::string(value, static_cast<size_t>(n));
}

FileState state_of(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, st.st_mode & 07777, attribute(path, "system.posix_acl_access"),
            attribute(path, "user.note")};
}

std::ostream& operator<<(std::ostream& out, const FileState& s)
{
    return out << s.owner << ":" << s.group << " " << std::oct << s.mode << std::dec << " acl "
               << s.acl.size() << " bytes, note " << s.note;
}

class VokrcppOtherUser : public VokrcppReplace {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_OTHER_USER_RUNS(vokrcpp);
        VokrcppReplace::SetUp();
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    // The program (its copy) as nobody (65534), with the given
    // supplementary groups.
    RunResult run_as_nobody(const std::string& script, const std::string& groups = "")
    {
        RunOptions options;
        options.cwd = dir;
        options.stdin_null = true;
        return run_program(as_other_user({copy_for_other_user(vokrcpp), script}, groups), options);
    }
    RunResult run_as_root(const std::string& script)
    {
        RunOptions options;
        options.cwd = dir;
        options.stdin_null = true;
        return run_program({vokrcpp, script}, options);
    }
};

constexpr uint32_t nobody = 65534;
constexpr uint32_t users = 100;

// Whether the file system of dir keeps user attributes (tmpfs before
// Linux 6.6 keeps none).
bool keeps_user_attributes(const std::string& dir)
{
    const std::string probe = dir + "/attribute-probe";
    write_file(probe, "");
    const bool kept = setxattr(probe.c_str(), "user.note", "kept", 4, 0) == 0;
    unlink(probe.c_str());
    return kept;
}

// Owner, group, mode with its set-id bits, ACL and attributes are the
// script's when root replaces another user's script; an ACL that the
// directory would give a new file does not reach it.
TEST_F(VokrcppOtherUser, ResultIsTheScriptsOwnFileInEveryRespect)
{
    if (!have("/usr/bin/setfacl"))
        GTEST_SKIP() << "setfacl (acl) is not installed";
    if (!keeps_user_attributes(dir))
        GTEST_SKIP() << "the file system of " << dir << " keeps no user attributes";
    const std::string script = script_numbered(0, 4);
    if (std::system(("setfacl -d -m u:" + std::to_string(nobody) + ":rwx '" + dir + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "the file system of " << dir << " keeps no ACLs";
    struct Case { const char* what; uint32_t owner, group, mode; bool acl, note; };
    const Case cases[] = {
        {"another user's set-id script with an ACL and an attribute", nobody, nobody, 06755, true, true},
        {"root's script with the group users", 0, users, 02750, false, true},
        {"a script without any ACL in a directory with a default ACL", nobody, users, 0644, false, false},
    };
    for (const Case& c : cases) {
        remove_tree(path("s.rc"));
        write_file(path("s.rc"), script);
        // The directory's default ACL came with it: none but the case's own.
        ASSERT_EQ(std::system(("setfacl -b '" + path("s.rc") + "'").c_str()), 0);
        ASSERT_EQ(chown(path("s.rc").c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path("s.rc").c_str(), c.mode), 0);
        if (c.acl) {
            ASSERT_EQ(std::system(("setfacl -m u:daemon:rw '" + path("s.rc") + "'").c_str()), 0);
        }
        if (c.note) {
            ASSERT_EQ(setxattr(path("s.rc").c_str(), "user.note", "kept", 4, 0), 0);
        }
        const FileState before = state_of(path("s.rc"));
        EXPECT_EQ(before.acl == "(none)", !c.acl) << c.what;
        const RunResult r = run_as_root("s.rc");
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(read_file(path("s.rc")), repaired_alone(script)) << c.what;
        EXPECT_EQ(state_of(path("s.rc")), before) << c.what;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"}) << c.what;
    }
}

// A user who may replace a script but not give it its owner (or group)
// gets a result of their own, without set-id bits, as cp gives.
TEST_F(VokrcppOtherUser, OwnerThatCannotBeKeptTakesTheSetIdBitsWithIt)
{
    if (!keeps_user_attributes(dir))
        GTEST_SKIP() << "the file system of " << dir << " keeps no user attributes";
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string script = script_numbered(0, 4);
    struct Case { const char* what; uint32_t owner, group, mode; std::string groups; FileState after; };
    const Case cases[] = {
        {"root's set-id script", 0, 0, 06755, "", {nobody, nobody, 0755, "(none)", "kept"}},
        {"root's script of a group the user belongs to", 0, users, 02775, std::to_string(users),
         {nobody, users, 0775, "(none)", "kept"}},
        {"the user's own set-user-ID script", nobody, nobody, 04755, "", {nobody, nobody, 04755, "(none)", "kept"}},
    };
    for (const Case& c : cases) {
        remove_tree(path("s.rc"));
        write_file(path("s.rc"), script);
        ASSERT_EQ(chown(path("s.rc").c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path("s.rc").c_str(), c.mode), 0);
        ASSERT_EQ(setxattr(path("s.rc").c_str(), "user.note", "kept", 4, 0), 0);
        const RunResult r = run_as_nobody("s.rc", c.groups);
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(read_file(path("s.rc")), repaired_alone(script)) << c.what;
        EXPECT_EQ(state_of(path("s.rc")), c.after) << c.what;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"}) << c.what;
    }
}

// A directory the user may search and write but not read cannot be opened
// for flushing: the result stands, and the warning says what is not sure.
TEST_F(VokrcppOtherUser, DirectoryThatCannotBeFlushedGivesAWarning)
{
    SKIP_IF_ROOT_ELSEWHERE();  // absolute names
    const std::string script = script_numbered(0, 4);
    write_file(path("s.rc"), script);
    ASSERT_EQ(chown(path("s.rc").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0300), 0);
    const RunResult r = run_as_nobody(path("s.rc"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "VOKRCPP: " + path("s.rc") + ": the result may not survive a power loss\n");
    EXPECT_EQ(read_file(path("s.rc")), repaired_alone(script));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"});
}

// In a sticky world-writable directory another user plants files and links
// under work-file names: none is used, emptied or removed, and nothing
// reaches the file a link leads to.  Root's runs go on as usual; the other
// user may not replace root's script there, and the message says so.
TEST_F(VokrcppOtherUser, FilesPlantedInAStickyDirectoryAreNeverUsed)
{
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    write_file(path("secret"), "root only\n");
    ASSERT_EQ(chmod(path("secret").c_str(), 0600), 0);
    const std::string script = script_numbered(0, 4);
    write_file(path("s.rc"), script);
    ASSERT_EQ(chmod(path("s.rc").c_str(), 0644), 0);
    const std::string plant =
        "umask 0; echo planted >'ASTF.$$$'; echo planted >ASTF.XXXXXX; ln -s secret ASTF.aaaaaa; "
        "ln -s nowhere ASTF.bbbbbb; mkfifo ASTF.cccccc";
    RunOptions options;
    options.cwd = dir;
    ASSERT_EQ(run_program(as_other_user({"/bin/sh", "-c", plant}), options).exit_code, 0);
    const std::vector<std::string> planted = {"ASTF.$$$", "ASTF.XXXXXX", "ASTF.aaaaaa", "ASTF.bbbbbb", "ASTF.cccccc"};
    std::map<std::string, FileState> states;
    for (const std::string& name : planted)
        states[name] = state_of(path(name));

    std::string expected = script;
    for (int run = 0; run < 3; ++run) {
        const RunResult r = run_as_root("s.rc");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expected = repaired_alone(expected);
    }
    EXPECT_EQ(read_file(path("s.rc")), expected);
    EXPECT_EQ(state_of(path("s.rc")).owner, 0u);
    EXPECT_EQ(read_file(path("secret")), "root only\n");
    EXPECT_EQ(state_of(path("secret")), (FileState{0, 0, 0600, "(none)", "(none)"}));
    for (const std::string& name : planted)
        EXPECT_EQ(state_of(path(name)), states[name]) << name;
    EXPECT_EQ(read_file(path("ASTF.$$$")), "planted\n");
    EXPECT_EQ(read_file(path("ASTF.XXXXXX")), "planted\n");
    char target[64] = {};
    EXPECT_GT(readlink(path("ASTF.aaaaaa").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "secret");
    EXPECT_FALSE(file_exists(path("nowhere")));

    const RunResult other = run_as_nobody("s.rc");
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_EQ(other.err, "VOKRCPP: s.rc: Operation not permitted\n");
    EXPECT_EQ(read_file(path("s.rc")), expected);
    std::vector<std::string> names = planted;
    names.insert(names.end(), {"s.rc", "secret"});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(dir), names);
}

}  // namespace

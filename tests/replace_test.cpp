// The replacement service on real directories, links and files: where a
// path leads, and what a commit carries over to the new file.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "host_calls.h"
#include "replace.h"
#include "support/replacement.h"
#include "support/run.h"
#include "support/str.h"
#include "support/users.h"

namespace {

struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
};

Identity identity_of_path(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

Identity identity_of_handle(uint32_t handle)
{
    struct stat st{};
    EXPECT_EQ(fstat(static_cast<int>(handle), &st), 0);
    return {st.st_dev, st.st_ino};
}

class Replacement : public ScratchWorkingDirTest {};

// ------------------------------------------------------- resolving paths

TEST_F(Replacement, PathLeadsToTheDirectoryThatHoldsTheLastNameAfterEveryLink)
{
    SKIP_IF_ROOT_ELSEWHERE();  // absolute names
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("a/b").c_str(), 0755), 0);
    write_file(path("a/b/f.rc"), "x\n");
    ASSERT_EQ(symlink("a/b/f.rc", path("rel").c_str()), 0);
    ASSERT_EQ(symlink(path("a/b/f.rc").c_str(), path("abs").c_str()), 0);
    ASSERT_EQ(symlink("rel", path("chain").c_str()), 0);
    ASSERT_EQ(symlink("a", path("dl").c_str()), 0);
    ASSERT_EQ(symlink("../b/f.rc", path("a/b/up").c_str()), 0);
    ASSERT_EQ(symlink("b/", path("a/slash").c_str()), 0);
    struct Case { std::string path, directory, name; HostFileKind kind; };
    const Case cases[] = {
        {"a/b/f.rc", "a/b", "f.rc", host_kind_regular},
        {path("a/b/f.rc"), "a/b", "f.rc", host_kind_regular},
        {"rel", "a/b", "f.rc", host_kind_regular},
        {"abs", "a/b", "f.rc", host_kind_regular},
        {"chain", "a/b", "f.rc", host_kind_regular},
        {"dl/b/f.rc", "a/b", "f.rc", host_kind_regular},
        {"a/b/up", "a/b", "f.rc", host_kind_regular},
        {".//a/./b//../b/f.rc", "a/b", "f.rc", host_kind_regular},
        {"a/b/", "a/b", ".", host_kind_directory},
        {"a/slash", "a/b", ".", host_kind_directory},
        {"a/b/missing.rc", "a/b", "", host_kind_other},
    };
    for (const Case& c : cases) {
        uint32_t directory = 0;
        char name[path_name_size];
        HostFileInfo info;
        const uint32_t code = resolve_path(c.path.c_str(), &directory, name, &info);
        if (c.name.empty()) {
            EXPECT_EQ(code, static_cast<uint32_t>(ENOENT)) << c.path;
            continue;
        }
        ASSERT_EQ(code, 0u) << c.path;
        EXPECT_EQ(identity_of_handle(directory), identity_of_path(path(c.directory))) << c.path;
        EXPECT_EQ(std::string(name), c.name) << c.path;
        EXPECT_EQ(info.kind, c.kind) << c.path;
        close(static_cast<int>(directory));
    }
}

TEST_F(Replacement, PathThatLeadsNowhereFailsAsTheSystemWould)
{
    write_file(path("f.rc"), "x\n");
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop2", path("loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", path("loop2").c_str()), 0);
    struct Case { std::string path; int error; };
    const Case cases[] = {
        {"", ENOENT},
        {"dangling", ENOENT},
        {"loop1", ELOOP},
        {"loop1/x", ELOOP},
        {"f.rc/", ENOTDIR},
        {"f.rc/x", ENOTDIR},
        {std::string(300, 'n'), ENAMETOOLONG},
        {"missing/f.rc", ENOENT},
    };
    int open_before = 0;
    for (int fd = 0; fd < 1024; ++fd)
        open_before += fcntl(fd, F_GETFD) != -1;
    for (const Case& c : cases) {
        uint32_t directory = 0;
        char name[path_name_size];
        HostFileInfo info;
        EXPECT_EQ(resolve_path(c.path.c_str(), &directory, name, &info), static_cast<uint32_t>(c.error))
            << c.path;
    }
    int open_after = 0;
    for (int fd = 0; fd < 1024; ++fd)
        open_after += fcntl(fd, F_GETFD) != -1;
    EXPECT_EQ(open_after, open_before) << "a failed resolution left a handle open";
}

// The system's answer for a whole path, made for the walk to disagree
// with: the file saved over (a new file renamed onto the name) right after
// the system answered, as an editor that saves again and again; or, every
// time, the answer for another file, as a link of /proc's whose text leads
// to another file than the link.
int saving_stat(const char* name, struct ::stat* status)
{
    const int answered = stat(name, status);
    write_file("saved.new", "saved again\n");
    rename("saved.new", name);
    return answered;
}
int other_file_stat(const char*, struct ::stat* status) { return stat("other.rc", status); }

// The walk disagrees with the system at each attempt: a file that changes
// under every attempt was changed by another program (path_changed), one
// that the system answers for alike each time is held by no name here
// (ENOENT).  Nothing stays open.
TEST_F(Replacement, PathThatKeepsChangingIsToldFromOneNoNameHolds)
{
    write_file(path("f.rc"), "x\n");
    write_file(path("other.rc"), "y\n");
    struct Case { const char* what; host_call_type::stat_routine stat; uint32_t code; };
    const Case cases[] = {
        {"saved over after each answer", saving_stat, path_changed},
        {"answered for another file each time", other_file_stat, static_cast<uint32_t>(ENOENT)},
    };
    int open_before = 0;
    for (int fd = 0; fd < 1024; ++fd)
        open_before += fcntl(fd, F_GETFD) != -1;
    for (const Case& c : cases) {
        replace_host_call<host_call_stat>(c.stat);
        uint32_t directory = 0;
        char name[path_name_size];
        HostFileInfo info;
        const uint32_t code = resolve_path("f.rc", &directory, name, &info);
        restore_host_call(host_call_stat);
        EXPECT_EQ(code, c.code) << c.what;
    }
    int open_after = 0;
    for (int fd = 0; fd < 1024; ++fd)
        open_after += fcntl(fd, F_GETFD) != -1;
    EXPECT_EQ(open_after, open_before) << "a failed resolution left a handle open";
}

// A chain of links named prefix1, prefix2 ... prefixN, the last leading to
// target: the path prefix1 takes N links to follow.
std::string make_chain(const std::string& prefix, int links, const std::string& target)
{
    for (int k = 1; k <= links; ++k) {
        const std::string to = k == links ? target : prefix + std::to_string(k + 1);
        EXPECT_EQ(symlink(to.c_str(), (prefix + std::to_string(k)).c_str()), 0);
    }
    return prefix + "1";
}

// 40 links resolve and the 41st fails with ELOOP, as open(2) has it for the
// same path: in the last place, where the walk follows each link's text
// itself, and on the way, where the system follows them.  The walk is asked
// alone as well, since resolve_path lets the system answer for the whole
// path first, which would fail a chain too long for the walk on its own.
TEST_F(Replacement, PathFollowsFortyLinksAsTheSystemDoes)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/f.rc", "x\n");
    struct Case { std::string path; int error; };
    const Case cases[] = {
        {make_chain("last40_", 40, "d/f.rc"), 0},
        {make_chain("last41_", 41, "d/f.rc"), ELOOP},
        {make_chain("way40_", 40, "d") + "/f.rc", 0},
        {make_chain("way41_", 41, "d") + "/f.rc", ELOOP},
    };
    using Resolver = uint32_t (*)(const char*, uint32_t*, char*, HostFileInfo*);
    for (const Case& c : cases) {
        const int fd = open(c.path.c_str(), O_RDONLY);
        EXPECT_EQ(fd < 0 ? errno : 0, c.error) << "open(2) of " << c.path;
        if (fd >= 0)
            close(fd);
        for (const Resolver resolve : {resolve_path, walk_path}) {
            const char* const which = resolve == resolve_path ? "resolve_path " : "walk_path ";
            uint32_t directory = 0;
            char name[path_name_size];
            HostFileInfo info;
            const uint32_t code = resolve(c.path.c_str(), &directory, name, &info);
            ASSERT_EQ(code, static_cast<uint32_t>(c.error)) << which << c.path;
            if (code != 0)
                continue;
            EXPECT_EQ(identity_of_handle(directory), identity_of_path("d")) << which << c.path;
            EXPECT_STREQ(name, "f.rc") << which << c.path;
            close(static_cast<int>(directory));
        }
    }
}

// A name of 255 bytes is asked of the system (missing here: ENOENT) and
// one of 256 fails with ENAMETOOLONG, as open(2) has it, in the last place
// and on the way.
TEST_F(Replacement, NameComponentsUpTo255BytesAreAskedAsTheSystemDoes)
{
    for (const size_t length : {255, 256}) {
        const std::string component(length, 'n');
        for (const std::string& path : {component, component + "/f.rc"}) {
            const int fd = open(path.c_str(), O_RDONLY);
            const int expected = fd < 0 ? errno : 0;
            if (fd >= 0)
                close(fd);
            EXPECT_EQ(expected, length == 255 ? ENOENT : ENAMETOOLONG) << "open(2) of " << length << " bytes";
            uint32_t directory = 0;
            char name[path_name_size];
            HostFileInfo info;
            EXPECT_EQ(walk_path(path.c_str(), &directory, name, &info), static_cast<uint32_t>(expected))
                << length << " bytes" << (path == component ? "" : ", on the way");
        }
    }
}

// Below a working directory whose path is longer than the system's limit
// for one path, and through a link whose text is longer than 255 bytes.
TEST_F(Replacement, PathResolvesAtAnyDepth)
{
    const std::string component(200, 'd');
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(mkdir(component.c_str(), 0755), 0);
        ASSERT_EQ(chdir(component.c_str()), 0);
    }
    write_file("f.rc", "x\n");
    std::string up;
    for (int i = 0; i < 3; ++i)
        up += "../";
    const std::string down = component + "/" + component + "/" + component + "/f.rc";
    ASSERT_EQ(symlink((up + down).c_str(), "deep"), 0);
    for (const std::string& given : {std::string("f.rc"), std::string("deep")}) {
        uint32_t directory = 0;
        char name[path_name_size];
        HostFileInfo info;
        ASSERT_EQ(resolve_path(given.c_str(), &directory, name, &info), 0u) << given;
        struct stat here{};
        ASSERT_EQ(stat(".", &here), 0);
        EXPECT_EQ(identity_of_handle(directory), (Identity{here.st_dev, here.st_ino})) << given;
        EXPECT_STREQ(name, "f.rc");
        close(static_cast<int>(directory));
    }
}

// ------------------------------------------------------------ a commit

// The commit as a program makes it, on a file with attributes, in a
// directory whose default ACL a new file would take.
TEST_F(Replacement, CommitCarriesTheAttributesOverAndNothingFromTheDirectory)
{
    write_file(path("f.rc"), "old\n");
    ASSERT_EQ(chmod(path("f.rc").c_str(), 0640), 0);
    if (setxattr(path("f.rc").c_str(), "user.note", "kept", 4, 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system";
    const RunResult acl_set = run_program({"setfacl", "-d", "-m", "u:65534:rwx", dir});
    const bool acls = acl_set.exit_code == 0;
    if (!acls)
        std::cout << "skipped the directory's default ACL: "
                  << (acl_set.exit_code == 127 ? "setfacl (acl) is not installed"
                                               : acl_set.err.substr(0, acl_set.err.find('\n')))
                  << (under_fakeroot() ? " (under fakeroot: libfakeroot's answer)\n" : "\n");

    FileReplacement r{};
    ASSERT_EQ(replace_open(r, "f.rc"), 0u);
    bool same = false;
    ASSERT_EQ(replace_lock(r, false), 0u);
    ASSERT_EQ(replace_name_still_leads_to_original(r, &same), 0u);
    ASSERT_TRUE(same);
    TextFile in;
    assign_text(in, s255("f.rc"));
    replace_read(r, in);
    TextFile out;
    ASSERT_EQ(replace_begin(r, "ASTF.", out).code, 0u);
    const std::vector<std::string> during = names_in(dir);
    ASSERT_EQ(during.size(), 2u);
    EXPECT_TRUE(is_work_name(during[0])) << during[0];
    EXPECT_STREQ(out.file_name, during[0].c_str());
    Str255 line;
    read_line(in, line, 255);
    write_str(out, s255("new " + str(line)), 0);
    write_line_end(out);
    close_text(out);
    close_text(in);
    EXPECT_EQ(io_result, 0u);
    bool flushed = false;
    ASSERT_EQ(replace_commit(r, &flushed).code, 0u);
    EXPECT_TRUE(flushed);
    EXPECT_FALSE(r.directory_open || r.original_open || r.work_open || r.work_exists);

    EXPECT_EQ(read_file(path("f.rc")), "new old\r\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"f.rc"});
    struct stat st{};
    ASSERT_EQ(stat(path("f.rc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    char value[16] = {};
    EXPECT_EQ(getxattr(path("f.rc").c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    if (acls) {
        EXPECT_EQ(getxattr(path("f.rc").c_str(), "system.posix_acl_access", nullptr, 0), -1);
        EXPECT_EQ(errno, ENODATA);
    }
}

TEST_F(Replacement, AbortRemovesTheWorkFileAndNothingElse)
{
    SKIP_IF_ROOT_ELSEWHERE();  // absolute names
    write_file(path("f.rc"), "old\n");
    write_file(path("ASTF.XXXXXX"), "someone else's\n");
    FileReplacement r{};
    ASSERT_EQ(replace_open(r, path("f.rc").c_str()), 0u);
    TextFile out;
    ASSERT_EQ(replace_begin(r, "ASTF.", out).code, 0u);
    EXPECT_EQ(names_in(dir).size(), 3u);
    write_str(out, s255("partial"), 0);
    close_text(out);
    replace_close(r);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"ASTF.XXXXXX", "f.rc"}));
    EXPECT_EQ(read_file(path("f.rc")), "old\n");
    EXPECT_EQ(read_file(path("ASTF.XXXXXX")), "someone else's\n");
}

}  // namespace

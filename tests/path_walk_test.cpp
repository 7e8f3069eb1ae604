// The path walk at its edges: a component that changes between its
// question and its opening, an absolute link text, and the shown path at
// the end of its room.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host_calls.h"
#include "path_walk.h"
#include "support/run.h"
#include "support/scratch.h"
#include "support/str.h"

namespace {

class PathWalk : public ScratchDirTest {
protected:
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        ASSERT_EQ(getcwd(previous, sizeof previous), previous);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        restore_host_call(host_call_openat);
        EXPECT_EQ(chdir(previous), 0);
        ScratchDirTest::TearDown();
    }
    char previous[4096];
};

ino_t inode_of_handle(uint32_t handle)
{
    struct stat st{};
    EXPECT_EQ(fstat(static_cast<int>(handle), &st), 0);
    return st.st_ino;
}

ino_t inode_of(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// What the opening of "d" meets: d was a directory when the walk asked,
// and is a link to another one when it opens it.
const char* swap_to = nullptr;

int openat_after_swapping(int directory, const char* name, int flags, mode_t mode)
{
    if (swap_to && std::string(name) == "d") {
        EXPECT_EQ(renameat(directory, "d", directory, "old-d"), 0);
        EXPECT_EQ(symlinkat(swap_to, directory, "d"), 0);
        swap_to = nullptr;
    }
    return reinterpret_cast<host_call_type::openat_routine>(host_calls[host_call_openat].standard)(directory, name,
                                                                                                   flags, mode);
}

// A directory on the way that becomes a link between its question and its
// opening (the opening, which does not follow links, fails with ELOOP or
// ENOTDIR) is asked again and followed as a link.
TEST_F(PathWalk, ComponentThatBecomesALinkBeforeItsOpeningIsAskedAgain)
{
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write_file(path("d/f.rc"), "old\n");
    write_file(path("real/f.rc"), "new\n");
    swap_to = "real";
    replace_host_call<host_call_openat>(openat_after_swapping);
    uint32_t directory = 0;
    char name[path_name_size];
    HostFileInfo info;
    ASSERT_EQ(walk_path("d/f.rc", &directory, name, &info), 0u);
    EXPECT_EQ(swap_to, nullptr) << "the opening of d was never reached";
    EXPECT_EQ(inode_of_handle(directory), inode_of(path("real")));
    EXPECT_EQ(std::string(name), "f.rc");
    close(static_cast<int>(directory));
}

// The shown path of a link's file: a relative text is shown from the
// link's directory, an absolute one from the root alone.
TEST_F(PathWalk, ShownPathOfALinkStartsAtTheRootForAnAbsoluteText)
{
    SKIP_IF_ROOT_ELSEWHERE();  // absolute names
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("t").c_str(), 0755), 0);
    write_file(path("t/f.rc"), "x\n");
    ASSERT_EQ(symlink(path("t/f.rc").c_str(), path("a/absolute").c_str()), 0);
    ASSERT_EQ(symlink("../t/f.rc", path("a/relative").c_str()), 0);
    struct Case { const char* path; std::string shown; };
    const Case cases[] = {
        {"a/absolute", path("t") + "/"},
        {"a/relative", "a/../t/"},
        {"t/f.rc", "t/"},
        {"t/../a/absolute", path("t") + "/"},
    };
    for (const Case& c : cases) {
        uint32_t directory = 0;
        char name[path_name_size];
        HostFileInfo info;
        char shown[path_shown_size];
        ASSERT_EQ(resolve_path_shown(c.path, &directory, name, &info, shown), 0u) << c.path;
        EXPECT_EQ(std::string(shown), c.shown) << c.path;
        EXPECT_EQ(std::string(name), "f.rc") << c.path;
        close(static_cast<int>(directory));
    }
}

// A shown path of path_shown_size - 1 bytes fits with its zero; one byte
// more does not fit, and the resolution shows "" and writes nothing past
// the room.  The long directory part comes from a link's text, in a
// directory d1 whose own path adds "d1/".
TEST_F(PathWalk, ShownPathFillsItsRoomAndNotOneByteMore)
{
    struct Case { size_t shown_length; bool fits; };
    const Case cases[] = {{path_shown_size - 2, true}, {path_shown_size - 1, true}, {path_shown_size, false}};
    for (const Case& c : cases) {
        clear();
        ASSERT_EQ(mkdir(path("d1").c_str(), 0755), 0);
        // The link's directory part: components of 200 bytes and a last
        // one for the rest, each with its slash.
        const size_t part = c.shown_length - 3;
        std::string text;
        int at = open(path("d1").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(at, 0);
        while (text.size() < part) {
            const size_t left = part - text.size();
            const std::string component(left > 201 ? 200 : left - 1, 'x');
            ASSERT_EQ(mkdirat(at, component.c_str(), 0755), 0) << text.size();
            const int inner = openat(at, component.c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(inner, 0);
            close(at);
            at = inner;
            text += component + "/";
        }
        const int file = openat(at, "f", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(file, 0);
        close(file);
        close(at);
        text += "f";
        ASSERT_EQ(symlink(text.c_str(), path("d1/lnk").c_str()), 0);

        uint32_t directory = 0;
        char name[path_name_size];
        HostFileInfo info;
        char shown[path_shown_size + 1];
        shown[path_shown_size] = '#';
        ASSERT_EQ(resolve_path_shown("d1/lnk", &directory, name, &info, shown), 0u) << c.shown_length;
        close(static_cast<int>(directory));
        EXPECT_EQ(std::string(name), "f");
        EXPECT_EQ(shown[path_shown_size], '#') << c.shown_length;
        if (c.fits)
            EXPECT_EQ(std::string(shown), "d1/" + text.substr(0, text.size() - 1)) << c.shown_length;
        else
            EXPECT_EQ(std::string(shown), "") << c.shown_length;
    }
}

}  // namespace

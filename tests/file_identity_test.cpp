// Which file a handle is: a block device is the same file as another node
// of the same device, and never a file of another kind whose numbers
// happen to be equal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "host_calls.h"
#include "support/run.h"
#include "support/scratch.h"
#include "support/str.h"
#include "text.h"

namespace {

// What the handle answers for (the regular file it is, or a block device
// of that device number), through the host's fstat.
bool handle_is_block_device = false;
dev_t handle_device_number = 0;

int fstat_as_told(int fd, struct ::stat* status)
{
    const int result = fstat(fd, status);
    if (result == 0 && handle_is_block_device) {
        status->st_mode = S_IFBLK | (status->st_mode & 07777);
        status->st_rdev = handle_device_number;
    }
    return result;
}

class FileIdentity : public ScratchDirTest {
protected:
    void TearDown() override
    {
        restore_host_calls();
        handle_is_block_device = false;
        ScratchDirTest::TearDown();
    }
};

TEST_F(FileIdentity, BlockDeviceIsTheSameFileOnlyAsANodeOfTheSameBlockDevice)
{
    write_file(path("f"), "x\n");
    TextFile file;
    assign_text(file, s255(path("f")));
    reset_text(file);
    ASSERT_EQ(io_result, 0u);
    replace_host_call<host_call_fstat>(fstat_as_told);
    struct stat real{};
    ASSERT_EQ(stat(path("f").c_str(), &real), 0);
    // Numbers that are no other file's: another device and inode than the
    // handle's.
    const HostFileId elsewhere = {static_cast<uint64_t>(real.st_dev) + 1, static_cast<uint64_t>(real.st_ino) + 1};
    const dev_t number = makedev(7, 0);
    struct Case {
        const char* what;
        HostFileKind other_kind;
        uint64_t other_number;
        bool handle_block;
        dev_t handle_number;
        bool same;
    };
    const Case cases[] = {
        {"a block device and a node of the same device", host_kind_block_device, number, true, number, true},
        {"a block device and a node of another device", host_kind_block_device, number, true, makedev(7, 1), false},
        // A regular file's device number is 0.
        {"a block device of number 0 and a regular file", host_kind_block_device, 0, false, 0, false},
        {"a regular file and a block device of its number", host_kind_regular, number, true, number, false},
        {"a FIFO and a block device of its number", host_kind_fifo, number, true, number, false},
    };
    for (const Case& c : cases) {
        handle_is_block_device = c.handle_block;
        handle_device_number = c.handle_number;
        HostFileInfo other{};
        other.id = elsewhere;
        other.kind = c.other_kind;
        other.device_number = c.other_number;
        HostFileInfo info{};
        bool same = !c.same;
        EXPECT_EQ(same_file_as(file, other, &info, &same), 0u) << c.what;
        EXPECT_EQ(same, c.same) << c.what;
        EXPECT_EQ(info.kind, c.handle_block ? host_kind_block_device : host_kind_regular) << c.what;
    }
    restore_host_calls();
    close_text(file);
    EXPECT_EQ(io_result, 0u);
}

// A device that the system does not tell (a file that wine hands a Windows
// program as a standard handle) leaves the file number to decide alone,
// against a file on any file system but never against a pipe or a
// character device (no device, its number the handle's).
TEST(FileIdentityNumbers, DeviceNotToldLeavesTheFileNumberToDecide)
{
    struct Case {
        HostFileId a;
        HostFileId b;
        bool same;
    };
    const Case cases[] = {
        {{5, 9}, {5, 9}, true},
        {{5, 9}, {6, 9}, false},
        {{5, 9}, {5, 8}, false},
        {{host_device_unknown, 9}, {5, 9}, true},
        {{5, 9}, {host_device_unknown, 9}, true},
        {{host_device_unknown, 9}, {host_device_unknown, 9}, true},
        {{host_device_unknown, 9}, {5, 8}, false},
        {{host_device_unknown, 9}, {host_device_none, 9}, false},
        {{host_device_none, 9}, {host_device_unknown, 9}, false},
        {{host_device_none, 9}, {host_device_none, 9}, true},
    };
    for (const Case& c : cases) {
        HostFileInfo a{};
        HostFileInfo b{};
        a.id = c.a;
        b.id = c.b;
        EXPECT_EQ(host_same_file(a, b), c.same) << c.a.device << ":" << c.a.inode << " and " << c.b.device << ":"
                                                 << c.b.inode;
    }
}

}  // namespace

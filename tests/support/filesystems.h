// Real file systems for a test, made in a scratch directory of their own
// and unmade at the test's end, whatever became of it: ext4, XFS and btrfs
// on loop devices over sparse images, tmpfs, overlayfs, FAT (the kernel's
// vfat, and fusefat), exFAT (exfat-fuse) and bindfs.  Only real root makes
// them (fakeroot only pretends).  One that cannot be made here says why:
// a tool missing and its package, no loop device, no /dev/fuse, the mount
// refused with the tool's own message.
//
// Every mount is in /proc/self/mountinfo by the time make returns (a FUSE
// helper that daemonizes is waited for with a deadline), and unmade in
// the reverse order: umount, umount -l where that fails (a FUSE daemon
// that hangs, a busy mount).  A loop device is detached as soon as it is
// mounted, so the kernel frees it with its last user, also when the test
// is killed.  What a killed earlier run left (a scratch directory whose
// lock no process holds any more) is unmounted lazily and removed by the
// next.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The file systems this support makes, by the names make takes.
const std::vector<std::string>& file_system_names();

class MadeFileSystem {
public:
    MadeFileSystem() = default;
    MadeFileSystem(const MadeFileSystem&) = delete;
    MadeFileSystem& operator=(const MadeFileSystem&) = delete;
    ~MadeFileSystem() { unmake(); }

    // Makes the file system called name and an empty directory "d" on it
    // (directory): "" once it is mounted, else why it cannot be made here.
    // populate is called with the directory where the test's files go
    // before it is used: for overlayfs, in the lower layer before the
    // mount, so that they are the lower layer's files seen through the
    // merged directory; elsewhere, directory itself.
    std::string make(const std::string& name, const std::function<void(const std::string&)>& populate = {});
    // Unmounts everything in the reverse order, and removes the scratch
    // directory once nothing is mounted below it.  A failure where a mount
    // stays (then the directory stays too).
    void unmake();

    std::string directory;  // the test's directory on the file system
    std::string root;       // the file system's top directory (its mount point)
    std::string driver;     // what mountinfo calls it ("ext4", "fuse.fusefat", "fuseblk" ...)

private:
    std::string scratch;
    int lock = -1;  // on its owner.lock, while this process uses it
    std::vector<std::string> mounts;  // in the order made
    std::string log;                  // what the last command said
    // Runs argv with a deadline, standard input /dev/null and both outputs
    // to log (never a pipe: a daemon that a helper forks keeps its
    // outputs): "" when it exits with 0, else the command and what it said.
    std::string run(const std::vector<std::string>& argv);
    std::string mount(const std::vector<std::string>& argv, const std::string& at);
    std::string attach(const std::string& image, std::string* device);
    std::string image(const std::string& name, long long mebibytes, const std::vector<std::string>& mkfs,
                      const std::string& package);
};

// Why a tool is missing here (searched on PATH and in /sbin, /usr/sbin),
// naming its package, or "" when it is there.
std::string tool_missing(const std::string& tool, const std::string& package);

// What the file system of directory answers for these, by trying them on
// two files made there (and removed): renameat2's RENAME_EXCHANGE (0 or
// the errno), and the finest step of modification times it keeps, in
// nanoseconds (set to 1 000 000 001.987654321 and read back).
struct FileSystemAnswers {
    int exchange = 0;
    long long time_step_ns = 1;
};
FileSystemAnswers answers_of(const std::string& directory);

// The errno text of an answer ("0" for success), for notes.
std::string answer_text(int error);

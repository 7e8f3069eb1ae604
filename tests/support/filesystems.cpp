/*
 * Mounts a file system of a chosen kind under a fresh directory in /tmp and takes it down again.
 * make checks for root and a known name, sweeps what ended runs left, locks its own scratch
 * directory and then follows the branch for the kind: image, loop device and mount, or fewer steps
 * where no device is needed. The steps answer with a string, empty for success and otherwise the
 * reason, and why carries the first failure past the steps after it. The member mounts records
 * what was mounted in order, and unmake walks it backwards. The kernel's mount table, not a
 * helper's exit code alone, decides what counts as mounted.
 */
#include "support/filesystems.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/run.h"
#include "support/users.h"

namespace {

// The scratch directories: the prefix, then the process id and six random
// characters.
const std::string scratch_prefix = "/tmp/vokrcpp-filesystems-";

// The helpers that mount or make file systems get this long; a FUSE mount
// this long to appear.  Generous: they bound a hang, they measure nothing.
constexpr int command_seconds = 120;

struct MountEntry {
    std::string point;
    std::string type;
};

// mountinfo's fields escape a blank, a tab, a line feed and a backslash
// as \ooo.
std::string unescaped(const std::string& field)
{
    std::string plain;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three digits must follow the backslash. In "/a\040b" the backslash is at 2, "040" read
        // as octal is 32, a blank, and i moves on to 5, so the loop goes on with "b" and the
        // result is "/a b".
        if (field[i] == '\\' && i + 3 < field.size()) {
            plain += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            plain += field[i];
        }
    }
    return plain;
}

std::vector<MountEntry> mount_table()
{
    std::vector<MountEntry> entries;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;)
            fields.push_back(w);
        // A varying number of optional fields stands before the "-", so the type is found as the
        // word after it and not by a fixed index. The mount point comes before them, at index 4.
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end())
            continue;
        entries.push_back({unescaped(fields[4]), *(dash + 1)});
    }
    return entries;
}

bool mounted(const std::string& point)
{
    for (const MountEntry& e : mount_table())
        if (e.point == point)
            return true;
    return false;
}

// Sorted in descending order, a path comes before its own parent, since a prefix compares as less:
// "/s/mnt/d" precedes "/s/mnt". Callers can therefore unmount in the order given. The "/" added to
// dir keeps out dir itself and a neighbour such as "/s2" when dir is "/s".
std::vector<std::string> mounts_below(const std::string& dir)
{
    std::vector<std::string> points;
    for (const MountEntry& e : mount_table())
        if (e.point.rfind(dir + "/", 0) == 0)
            points.push_back(e.point);
    // The deepest first.
    std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) { return a > b; });
    return points;
}

// umount, then umount -l (detached now, freed once no one uses it).
bool unmount(const std::string& point)
{
    // The mount table is read again after either attempt, and the command's exit status and
    // messages are dropped, so a point that was not mounted to begin with also gives true.
    for (const char* how : {"", " -l"}) {
        std::system(("umount" + std::string(how) + " '" + point + "' >/dev/null 2>&1").c_str());
        if (!mounted(point))
            return true;
    }
    return false;
}

// Removes dir without crossing into another file system.
void remove_scratch(const std::string& dir)
{
    std::system(("rm -rf --one-file-system '" + dir + "'").c_str());
}

// Each scratch directory holds this file, locked (flock) by the process
// that made it for as long as it lives: the kernel lets go of the lock when
// the process ends, however it ends, and in whatever process id namespace.
const char owner_lock[] = "/owner.lock";

// Whether the scratch directory dir was left by a run that has ended: its
// lock can be taken; or, before it had one, its process is gone.
bool stale(const std::string& dir, const std::string& name)
{
    // flock works on a descriptor opened for reading, and O_RDONLY without O_CREAT leaves a
    // directory that has no lock file as it is.
    const int fd = open((dir + owner_lock).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // name lacks the "/tmp/" of scratch_prefix, hence the 5 taken off: in
        // "vokrcpp-filesystems-4321-aB3dE9" atol starts at "4321" and stops at the dash. Signal 0
        // sends nothing and just asks; ESRCH alone means gone, as EPERM would mean a process of
        // another user.
        const pid_t pid = static_cast<pid_t>(atol(name.c_str() + scratch_prefix.size() - 5));
        return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
    }
    // LOCK_NB makes a held lock answer at once instead of waiting for its owner. flock belongs to
    // the open file and not to the process, so a directory that another object in this same
    // process holds is also seen as in use. The close lets go of a lock taken here.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// What a killed earlier run of this support left: its scratch directories,
// their mounts unmounted lazily.
void sweep_stale_runs()
{
    DIR* tmp = opendir("/tmp");
    if (!tmp)
        return;
    const std::string stem = scratch_prefix.substr(5);
    // Collected first and removed after closedir, so that /tmp is not changed by the sweep while
    // it is being read.
    std::vector<std::string> left;
    while (dirent* e = readdir(tmp)) {
        const std::string name = e->d_name;
        if (name.rfind(stem, 0) == 0 && stale("/tmp/" + name, name))
            left.push_back("/tmp/" + name);
    }
    closedir(tmp);
    for (const std::string& dir : left) {
        for (const std::string& point : mounts_below(dir))
            unmount(point);
        // The table is read once more: a directory where a mount stayed is kept, to be tried again
        // by a later sweep.
        if (mounts_below(dir).empty())
            remove_scratch(dir);
    }
}

}  // namespace

const std::vector<std::string>& file_system_names()
{
    // These names must match the branches in make. A name listed here without a branch would pass
    // the check there, leave why empty and get its directory under an unmounted root, with success
    // reported.
    static const std::vector<std::string> names = {"ext4",  "xfs",     "btrfs", "tmpfs", "overlay",
                                                   "vfat",  "fusefat", "exfat", "bindfs"};
    return names;
}

namespace {

// Where tool is: on PATH, or in the directories of root's tools, which an
// ordinary user's PATH may lack; "" when nowhere.
std::string tool_path(const std::string& tool)
{
    // The extra directories come last, so a tool found on PATH wins over one of the same name
    // there.
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    for (std::string d; std::getline(in, d, ':');)
        if (!d.empty() && access((d + "/" + tool).c_str(), X_OK) == 0)
            return d + "/" + tool;
    return "";
}

}  // namespace

std::string tool_missing(const std::string& tool, const std::string& package)
{
    return tool_path(tool).empty() ? tool + " (" + package + ") is not installed" : "";
}

std::string MadeFileSystem::run(const std::vector<std::string>& argv)
{
    // This joined form is for the failure message; what runs is the separate words further down.
    std::string command;
    for (const std::string& word : argv)
        command += (command.empty() ? "" : " ") + word;
    RunOptions options;
    options.stdin_null = true;
    options.deadline_seconds = command_seconds;
    const std::string log_path = scratch + "/command.log";
    // With sh -c the word after the script is $0, here the log's path, and the rest are "$@", the
    // command. The words thus reach the command unsplit, with no quoting needed even for a blank
    // in a path.
    std::vector<std::string> shell = {"/bin/sh", "-c", "\"$@\" </dev/null >\"$0\" 2>&1", log_path};
    shell.insert(shell.end(), argv.begin(), argv.end());
    // Index 4 is the command's own name, after sh, -c, the script and the log path. The full path
    // replaces it because the shell's PATH may lack root's tools; if none was found the bare name
    // stays and the shell's own message ends up in the log.
    if (const std::string found = tool_path(argv[0]); !found.empty())
        shell[4] = found;
    const RunResult r = run_program(shell, options);
    // Read on success too, since attach takes the device's name from it.
    log = read_file(log_path);
    while (!log.empty() && log.back() == '\n')
        log.pop_back();
    if (r.exit_code == 0)
        return "";
    return command + " failed (" + (r.exit_code >= 0 ? "exit code " + std::to_string(r.exit_code) : "a signal") +
           "): " + (log.empty() ? "no message" : log);
}

std::string MadeFileSystem::mount(const std::vector<std::string>& argv, const std::string& at)
{
    if (const std::string failed = run(argv); !failed.empty())
        return failed;
    // A FUSE helper may return before its daemon has mounted.
    if (!wait_until([&] { return mounted(at); }, "the mount of " + at + " by " + argv[0], command_seconds))
        return argv[0] + " said nothing, but nothing was mounted on " + at;
    // Recorded once seen in the mount table. One that appears after the deadline is not in this
    // list, but unmake still finds it through mounts_below.
    mounts.push_back(at);
    // The last entry for the point wins. For overlay this runs twice, first for the layers' tmpfs
    // and then for root, so driver ends as the type of the mount at root.
    for (const MountEntry& e : mount_table())
        if (e.point == at)
            driver = e.type;
    return "";
}

std::string MadeFileSystem::attach(const std::string& image_path, std::string* device)
{
    if (const std::string missing = tool_missing("losetup", "mount"); !missing.empty())
        return missing;
    // losetup picks a free device and prints its name, which run leaves in log; the first line,
    // such as "/dev/loop3", becomes the device.
    if (const std::string failed = run({"losetup", "--find", "--show", image_path}); !failed.empty())
        return "no loop device here: " + failed;
    *device = log.substr(0, log.find('\n'));
    return "";
}

std::string MadeFileSystem::image(const std::string& name, long long mebibytes, const std::vector<std::string>& mkfs,
                                  const std::string& package)
{
    if (const std::string missing = tool_missing(mkfs[0], package); !missing.empty())
        return missing;
    const std::string path = scratch + "/" + name + ".img";
    // Sparse: costs nothing but what the file system writes.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The shift turns mebibytes into bytes: 64 becomes 67108864.
    if (fd < 0 || ftruncate(fd, mebibytes << 20) != 0) {
        // Taken before close, which may change errno.
        const std::string why = strerror(errno);
        if (fd >= 0)
            close(fd);
        return "cannot make the image " + path + ": " + why;
    }
    close(fd);
    // The image path goes last, after the options in mkfs.
    std::vector<std::string> argv = mkfs;
    argv.push_back(path);
    return run(argv);
}

// A failure after the scratch directory exists undoes nothing here: scratch, lock and mounts keep
// what was reached, and unmake, which the destructor also calls, clears it. An object holds one
// file system at a time, so unmake must come before a second make, which would overwrite scratch
// and lock.
std::string MadeFileSystem::make(const std::string& name, const std::function<void(const std::string&)>& populate)
{
    if (const std::string why = needs_root("to make file systems"); !why.empty())
        return why;
    if (std::find(file_system_names().begin(), file_system_names().end(), name) == file_system_names().end())
        return "no file system called " + name;
    sweep_stale_runs();
    std::string dir_template = scratch_prefix + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(dir_template.data()))
        return "cannot make a scratch directory: " + std::string(strerror(errno));
    // Set as soon as the directory exists, because unmake does nothing while scratch is empty.
    scratch = dir_template;
    // Locked before it has its name, so that no sweep finds it unlocked.
    const std::string unnamed = scratch + owner_lock + ".new";
    // O_CLOEXEC keeps the descriptor from the programs that run starts. A FUSE daemon that
    // inherited it would hold the lock after this process has ended, and the directory would not
    // look stale.
    lock = open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The lock is on the open file, not on its name, so it stays held across the rename.
    if (lock < 0 || flock(lock, LOCK_EX) != 0 || rename(unnamed.c_str(), (scratch + owner_lock).c_str()) != 0)
        return "cannot lock " + scratch + owner_lock + ": " + strerror(errno);
    root = scratch + "/mnt";
    mkdir(root.c_str(), 0755);
    directory = root + "/d";
    const bool fuse = name == "fusefat" || name == "exfat" || name == "bindfs";
    if (fuse) {
        // Opened just to see that FUSE is there, before time goes into making an image.
        const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return "no /dev/fuse here: " + std::string(strerror(errno));
        close(fd);
    }
    // Both the usual path and the overlay branch use this, so populate runs right after the mkdir,
    // on whichever directory is to hold the files.
    auto made_directory = [&](const std::string& d) -> std::string {
        if (::mkdir(d.c_str(), 0755) != 0)
            return "cannot make " + d + ": " + strerror(errno);
        if (populate)
            populate(d);
        return "";
    };

    std::string why;
    std::string device;
    if (name == "ext4" || name == "xfs" || name == "btrfs" || name == "vfat") {
        struct Block {
            const char* name;
            long long mebibytes;
            std::vector<std::string> mkfs;
            const char* package;
            const char* type;
        };
        // XFS wants at least 300 MiB, btrfs about 110 MiB.
        static const Block blocks[] = {
            {"ext4", 64, {"mkfs.ext4", "-q", "-F"}, "e2fsprogs", "ext4"},
            {"xfs", 320, {"mkfs.xfs", "-q", "-f"}, "xfsprogs", "xfs"},
            {"btrfs", 128, {"mkfs.btrfs", "-q", "-f"}, "btrfs-progs", "btrfs"},
            {"vfat", 64, {"mkfs.vfat"}, "dosfstools", "vfat"},
        };
        // The result needs no check against the end: the condition above lets through just the
        // four names in this table.
        const Block& b = *std::find_if(std::begin(blocks), std::end(blocks),
                                       [&](const Block& x) { return name == x.name; });
        why = image(b.name, b.mebibytes, b.mkfs, b.package);
        if (why.empty())
            why = attach(scratch + "/" + b.name + ".img", &device);
        if (why.empty()) {
            // The detach that follows runs whether or not the mount worked, so a refused mount
            // does not keep the loop device. Its result is dropped, and why still holds the
            // mount's own answer.
            why = mount({"mount", "-t", b.type, device, root}, root);
            // Detached now: the kernel frees it with the mount.
            run({"losetup", "--detach", device});
        }
    } else if (name == "tmpfs") {
        why = mount({"mount", "-t", "tmpfs", "-o", "size=16m,mode=0755", "tmpfs", root}, root);
    } else if (name == "overlay") {
        // The three layers on a tmpfs of their own, which overlayfs takes
        // as upper layer wherever the scratch directory is.
        const std::string layers = scratch + "/layers";
        mkdir(layers.c_str(), 0755);
        // Mounted before the overlay and so recorded before it; unmake, going backwards, takes the
        // overlay off first, while its layers are still there.
        why = mount({"mount", "-t", "tmpfs", "-o", "size=16m,mode=0755", "tmpfs", layers}, layers);
        if (why.empty()) {
            for (const char* layer : {"/lower", "/upper", "/work"})
                mkdir((layers + layer).c_str(), 0755);
            // populate runs here, before the overlay exists, so its files belong to the lower
            // layer.
            why = made_directory(layers + "/lower/d");
        }
        if (why.empty())
            why = mount({"mount", "-t", "overlay", "-o",
                         "lowerdir=" + layers + "/lower,upperdir=" + layers + "/upper,workdir=" + layers + "/work",
                         "overlay", root},
                        root);
        // Returns before the common step at the end: "d" already shows through from the lower
        // layer, and a second mkdir of it would fail with EEXIST.
        if (why.empty())
            return "";
    } else if (name == "fusefat") {
        // fusefat is given the image file itself, so this branch needs no loop device.
        why = image("fusefat", 64, {"mkfs.vfat"}, "dosfstools");
        if (why.empty())
            why = tool_missing("fusefat", "fusefat");
        if (why.empty())
            why = mount({"fusefat", "-o", "rw+", scratch + "/fusefat.img", root}, root);
    } else if (name == "exfat") {
        why = image("exfat", 64, {"mkfs.exfat"}, "exfatprogs");
        if (why.empty())
            why = tool_missing("mount.exfat-fuse", "exfat-fuse");
        // exfat-fuse, run by root, wants a block device.
        if (why.empty())
            why = attach(scratch + "/exfat.img", &device);
        if (why.empty()) {
            why = mount({"mount.exfat-fuse", device, root}, root);
            run({"losetup", "--detach", device});
        }
    } else if (name == "bindfs") {
        // bindfs shows an existing directory at another place, so the files really lie in the
        // scratch directory, on whatever file system /tmp has.
        const std::string source = scratch + "/source";
        mkdir(source.c_str(), 0755);
        why = tool_missing("bindfs", "bindfs");
        if (why.empty())
            why = mount({"bindfs", source, root}, root);
    }
    // Made after the mount, so that the directory is on the new file system and not hidden beneath
    // it.
    if (why.empty())
        why = made_directory(directory);
    return why;
}

void MadeFileSystem::unmake()
{
    // Makes a second call harmless, as when a test calls unmake and the destructor follows.
    if (scratch.empty())
        return;
    for (auto m = mounts.rbegin(); m != mounts.rend(); ++m)
        EXPECT_TRUE(unmount(*m)) << "cannot unmount " << *m;
    mounts.clear();
    // Anything a test mounted below it too.
    for (const std::string& point : mounts_below(scratch))
        EXPECT_TRUE(unmount(point)) << "cannot unmount " << point;
    if (mounts_below(scratch).empty())
        remove_scratch(scratch);
    else
        ADD_FAILURE() << scratch << " stays: something is still mounted below it";
    scratch.clear();
    // Let go after the removal, so that another process's sweep does not take the directory while
    // it is being cleared. Where the directory had to stay, the free lock lets a later sweep find
    // it.
    if (lock >= 0)
        close(lock);
    lock = -1;
}

FileSystemAnswers answers_of(const std::string& directory)
{
    FileSystemAnswers answers;
    const std::string a = directory + "/answers.a";
    const std::string b = directory + "/answers.b";
    write_file(a, "a");
    write_file(b, "b");
    errno = 0;
    answers.exchange = syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */) == 0
                           ? 0
                           : errno;
    // The digits make a coarser step show: the fraction has no zero at its end, and the odd second
    // tells a step of one second from one of two.
    constexpr long long asked = 1000000001LL * 1000000000LL + 987654321LL;
    const struct timespec times[2] = {{1000000001, 987654321}, {1000000001, 987654321}};
    struct stat st{};
    if (utimensat(AT_FDCWD, a.c_str(), times, 0) == 0 && stat(a.c_str(), &st) == 0) {
        const long long kept = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        answers.time_step_ns = 1;
        // A step fits when the kept time is a multiple of it and lost less than one step, and the
        // coarsest that fits stays. With microseconds the fraction comes back as 987654000: 321 ns
        // are lost, so 100 is too small, 1000 fits and 10000 does not divide it. With two-second
        // steps it comes back as 1000000000 s, 1.987654321 s less, and just the last step fits.
        for (const long long step : {10LL, 100LL, 1000LL, 10000LL, 100000LL, 1000000LL, 10000000LL, 100000000LL,
                                     1000000000LL, 2000000000LL})
            if (kept != asked && kept % step == 0 && asked - kept < step)
                answers.time_step_ns = step;
    }
    unlink(a.c_str());
    unlink(b.c_str());
    return answers;
}

// Gives the constant's name, such as "EINVAL", and not the message that strerror would.
std::string answer_text(int error) { return error == 0 ? "0" : strerrorname_np(error); }

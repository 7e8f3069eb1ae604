// The output is never damaged: an input that cannot be read leaves it
// alone, defmill refuses to write over what it reads (the same file by any
// name, a FIFO, a block device), a FIFO as the output waits for its
// reader, and after a failed write the output holds a prefix of the right
// one.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/defmill_fixture.h"
#include "support/run.h"
#include "support/users.h"

namespace {

TEST_F(DefmillRun, MissingInputLeavesAnExistingOutputAlone)
{
    write_file(path("out.inc"), "keep me");
    const RunResult r = run_program({defmill, path("typo.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, ENOENT);
    EXPECT_EQ(read_file(path("out.inc")), "keep me");
    EXPECT_EQ(run_program({defmill, path("typo.h"), path("new.inc")}).exit_code, ENOENT);
    EXPECT_FALSE(file_exists(path("new.inc")));
}

TEST_F(DefmillRun, RefusesToWriteOverItsInput)
{
    write_file(path("x.h"), header);
    ASSERT_EQ(symlink(path("x.h").c_str(), path("link.h").c_str()), 0);
    ASSERT_EQ(link(path("x.h").c_str(), path("hard.h").c_str()), 0);
    for (const std::string& output : {path("x.h"), path("link.h"), path("hard.h")}) {
        const RunResult r = run_program({defmill, path("x.h"), output});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "defmill: " + path("x.h") + ": input and output are the same file\n");
        EXPECT_EQ(read_file(path("x.h")), header);
    }
    // Standard output appending to the input would never reach the end.
    const RunResult appended =
        run_program({"/bin/sh", "-c", shell_line("\"$0\" \"$1\" >> \"$1\""), defmill, path("x.h")});
    EXPECT_EQ(appended.exit_code, 1);
    EXPECT_EQ(read_file(path("x.h")), header);
}

// Writing a FIFO or a block device that defmill reads would change what it
// still has to read: refused like a regular file, before anything is
// written.  Two nodes of one block device are one file.  A character device
// read and written (a terminal, /dev/null) is no harm.
TEST_F(DefmillRun, RefusesToWriteOverAFifoOrADeviceItReads)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    // A writer that stays, so that opening the FIFO waits for nobody and
    // its data never end: a run that wrote into it would never finish.
    const int writer = open(path("fifo").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    RunOptions bounded;
    bounded.deadline_seconds = 20;
    const RunResult fifo = run_program({defmill, path("fifo"), path("fifo")}, bounded);
    close(writer);
    EXPECT_EQ(fifo.exit_code, 1);
    EXPECT_EQ(fifo.err, "defmill: " + path("fifo") + ": input and output are the same file\n");

    const RunResult null = run_program({defmill, "/dev/null", "/dev/null"});
    EXPECT_EQ(null.exit_code, 0);
    EXPECT_EQ(null.err, "");

    SKIP_UNLESS_ROOT("for a loop device");
    const std::string image = path("disk.img");
    write_file(image, header + std::string(4096 - header.size() % 4096, '\n'));
    const RunResult attached = run_program({"losetup", "--find", "--show", image});
    if (attached.exit_code != 0)
        GTEST_SKIP() << "no loop device here: " << attached.err;
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    struct stat node{};
    ASSERT_EQ(stat(device.c_str(), &node), 0);
    const bool second_node = mknod(path("disk").c_str(), S_IFBLK | 0600, node.st_rdev) == 0;
    const std::string before = read_file(image);
    for (const std::string& output : {device, second_node ? path("disk") : device}) {
        const RunResult r = run_program({defmill, device, output}, bounded);
        EXPECT_EQ(r.exit_code, 1) << output;
        EXPECT_EQ(r.err, "defmill: " + device + ": input and output are the same file\n") << output;
    }
    EXPECT_EQ(run_program({"losetup", "--detach", device}).exit_code, 0);
    EXPECT_EQ(read_file(image), before);
    EXPECT_TRUE(second_node) << "mknod: " << strerror(errno);
}

// The input proves readable before the output is created or emptied.
TEST_F(DefmillRun, InputThatCannotBeReadLeavesTheOutputAlone)
{
    mkdir(path("adir").c_str(), 0755);
    struct Case { std::string input; int exit_code; std::string reason; };
    const Case cases[] = {
        {path("adir"), EISDIR, "Is a directory"},
        {"/proc/self/mem", EIO, "Input/output error"},  // opens, but the first read fails
    };
    for (const Case& c : cases) {
        const std::string old_content = "  ID_MAIN                               = 1;\r\n";
        write_file(path("ids.inc"), old_content);
        const RunResult r = run_program({defmill, c.input, path("ids.inc")});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.input;
        EXPECT_EQ(r.err, "defmill: " + c.input + ": " + c.reason + "\n");
        EXPECT_EQ(read_file(path("ids.inc")), old_content) << c.input;

        EXPECT_EQ(run_program({defmill, c.input, path("new.inc")}).exit_code, c.exit_code);
        EXPECT_FALSE(file_exists(path("new.inc"))) << c.input;
    }
}

// Whether process pid waits in a system call whose arguments are those of
// openat(AT_FDCWD, name, O_WRONLY ...): an open for writing only.  Told by
// the arguments and not by the call's number, which for a program run
// through an emulator is the build machine's.
bool waits_in_an_open_for_writing(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, directory, name, flags;
    if (!(in >> number >> directory >> name >> flags) || number == "running")
        return false;
    const uint32_t at_fdcwd = static_cast<uint32_t>(AT_FDCWD);
    return static_cast<uint32_t>(std::stoull(directory, nullptr, 16)) == at_fdcwd &&
           (std::stoull(flags, nullptr, 16) & O_ACCMODE) == O_WRONLY;
}

// Whether one of the descriptors of process pid is the file of st.
bool holds_open(pid_t pid, const struct stat& st)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : names_in(fds)) {
        struct stat open_file;
        if (stat((fds + "/" + fd).c_str(), &open_file) == 0 && open_file.st_dev == st.st_dev &&
            open_file.st_ino == st.st_ino)
            return true;
    }
    return false;
}

// A FIFO as output waits for its reader, as shell redirection does, and
// gets everything, also more than a pipe holds.
TEST_F(DefmillRun, FifoAsOutputWaitsForItsReader)
{
    std::string big, expected;
    for (int i = 0; i < 3000; ++i) {
        big += "#define NAME_" + std::to_string(i) + " " + std::to_string(i) + "\n";
        const std::string name = "  NAME_" + std::to_string(i);
        expected += name + std::string(40 - name.size(), ' ') + "= " + std::to_string(i) + ";\r\n";
    }
    ASSERT_GT(expected.size(), 100000u);
    write_file(path("in.h"), big);
    ASSERT_EQ(mkfifo(path("out.fifo").c_str(), 0600), 0);
    struct stat fifo;
    ASSERT_EQ(stat(path("out.fifo").c_str(), &fifo), 0);

    const pid_t pid = fork();
    if (pid == 0) {
        exec_program({defmill, path("in.h"), path("out.fifo")});
        _exit(127);
    }
    // Until it waits for the reader.  A run that ends first gave its output
    // to no one; one that holds the FIFO open before there is a reader
    // (opened for reading and writing) writes into it and waits for ever
    // once it is full.
    std::string failure;
    int status = 0;
    const bool waiting = wait_until(
        [&] {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                failure = "ended without a reader, exit " + std::to_string(WEXITSTATUS(status));
                return true;
            }
            if (holds_open(pid, fifo)) {
                kill(pid, SIGKILL);
                wait_for_exit(pid, "defmill, killed");
                failure = "opened the FIFO with no reader";
                return true;
            }
            return waits_in_an_open_for_writing(pid);
        },
        "defmill to wait for the FIFO's reader");
    if (!waiting) {
        kill(pid, SIGKILL);
        wait_for_exit(pid, "defmill, killed");
        return;
    }
    ASSERT_EQ(failure, "");
    const int reader = open(path("out.fifo").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string got = read_all(reader);
    close(reader);
    status = wait_for_exit(pid, "defmill");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, expected);
}

// After a failed write nothing more is written to the file: what it holds
// is the start of the right output, never bytes from behind the lost piece.
TEST_F(DefmillRun, FailedWriteLeavesAPrefixOfTheOutput)
{
    SKIP_UNLESS_TRACEABLE();
    std::string lines, lines_converted;
    for (int i = 0; i < 20; ++i) {
        lines += "line " + std::to_string(i) + " of some text to fill the buffers\n";
        lines_converted += "line " + std::to_string(i) + " of some text to fill the buffers\r\n";
    }
    // A line of 255 bytes behind a short one fills the buffer twice in one
    // write: the second piece must not follow the lost first one.
    const std::string long_line = std::string(255, 'L');
    const std::string long_converted = "x\r\n" + long_line + "\r\n";
    struct Case {
        std::string input;
        int failing_write;  // of the output's writes, from 1
        std::string expected;
    };
    const Case cases[] = {
        {lines, 2, lines_converted.substr(0, 128)},
        {"x\n" + long_line + "\n", 1, ""},
        {"x\n" + long_line + "\n", 2, long_converted.substr(0, 128)},
    };
    for (const Case& c : cases) {
        const std::string at = "write " + std::to_string(c.failing_write) + " of " + std::to_string(c.input.size());
        write_file(path("in.h"), c.input);
        const RunResult r = run_program({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                                         "inject=write:error=EIO:when=" + std::to_string(c.failing_write), defmill,
                                         path("in.h"), path("out.inc")});
        EXPECT_EQ(r.exit_code, EIO) << at;
        EXPECT_EQ(r.err, "defmill: " + path("out.inc") + ": Input/output error\n") << at;
        EXPECT_EQ(read_file(path("out.inc")), c.expected) << at;
    }
}

}  // namespace

// The emulator of a cross build, and what it changes for the programs run
// through it: the words that start one of the project's executables, and
// the questions that tell a test whether the emulator keeps closed
// descriptors closed and "/" where it is.
#include "emulator.h"
#include "process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The emulator's words as the build gives them (tests/CMakeLists.txt).
const char* const emulator_words[] = {EMULATOR_WORDS nullptr};

// The ELF machine of the executable at path (followed through links), or
// -1 when it is none.  e_machine is a 16-bit field at offset 18, in the
// byte order that EI_DATA (offset 5) names.
int elf_machine(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    unsigned char head[20];
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof head) || memcmp(head, "\x7f" "ELF", 4) != 0)
        return -1;
    return head[5] == 2 ? head[18] << 8 | head[19] : head[19] << 8 | head[18];
}

std::string quoted_for_shell(const std::string& word)
{
    std::string q = "'";
    for (const char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::string without_emulator_notice(const std::string& err)
{
    if (!emulated())
        return err;
    static const std::string notice = "qemu: uncaught target signal ";
    std::string kept;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(start, notice.size(), notice) != 0)
            kept += err.substr(start, end - start);
        start = end;
    }
    return kept;
}

const std::vector<std::string>& emulator()
{
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        for (const char* const* p = emulator_words; *p; ++p)
            w.push_back(*p);
        return w;
    }();
    return words;
}

// Whether the file at path is a Windows executable (PE, behind the "MZ" of
// its DOS stub), which runs through wine.
static bool is_windows_executable(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[2];
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    return n == 2 && head[0] == 'M' && head[1] == 'Z';
}

bool is_target_executable(const std::string& path)
{
    if (is_windows_executable(path.c_str()))
        return true;
#if defined(WINDOWS_PROGRAMS)
    // Every other executable is the build machine's own.
    return false;
#endif
    // The running test program is the target's: under the emulator,
    // /proc/self/exe is the program the emulator runs.
    static const int target_machine = elf_machine("/proc/self/exe");
    return target_machine >= 0 && elf_machine(path.c_str()) == target_machine;
}

std::vector<std::string> program_command(const std::string& executable)
{
    std::vector<std::string> words;
    if (emulated() && is_target_executable(executable))
        words = emulator();
    words.push_back(executable);
    return words;
}

std::vector<std::string> command_of(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return argv;
    std::vector<std::string> command = program_command(argv[0]);
    command.insert(command.end(), argv.begin() + 1, argv.end());
    return command;
}

std::string shell_line(const std::string& script)
{
    std::string prefix;
    for (const std::string& word : emulator())
        prefix += quoted_for_shell(word) + " ";
    if (prefix.empty())
        return script;
    const std::string program = "\"$0\"";
    std::string line;
    size_t from = 0;
    for (size_t at; (at = script.find(program, from)) != std::string::npos; from = at + program.size())
        line += script.substr(from, at - from) + prefix + program;
    return line + script.substr(from);
}

void exec_program(const std::vector<std::string>& argv)
{
    const std::vector<std::string> command = command_of(argv);
    std::vector<char*> args = c_strings(command);
    execvp(args[0], args.data());
}

namespace {

// A test program started with TEST_SUPPORT_ASK=open-descriptors in its
// environment does nothing but answer, in its exit status, which of the
// descriptors 0, 1 and 2 it has open (bit n for descriptor n).
// The answer lies in the file of closed_descriptors_not_kept, the one
// that asks: a test program from the support library that can ask is
// linked with the answer.
const char open_descriptors_question[] = "TEST_SUPPORT_ASK=open-descriptors";

struct OpenDescriptorsAnswer {
    OpenDescriptorsAnswer()
    {
        const char* asked = getenv("TEST_SUPPORT_ASK");
        if (!asked || strcmp(asked, strchr(open_descriptors_question, '=') + 1) != 0)
            return;
        int open = 0;
        for (int fd = 0; fd < 3; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                open |= 1 << fd;
        _exit(open);
    }
} open_descriptors_answer;

}  // namespace

std::string closed_descriptors_not_kept()
{
    static const std::string reason = [] {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return std::string("the test program's own file is not known (no /proc/self/exe)");
        self[n] = 0;
        RunOptions closed;
        closed.close_fds = {0, 1, 2};
        closed.env = {open_descriptors_question};
        const RunResult r = run_program({self}, closed);
        if (r.exit_code == 0)
            return std::string();
        return "descriptors closed at the start are open when a program's code begins here (the emulator's "
               "own files, or binfmt_misc's open-binary flag, take their numbers): answer " +
               std::to_string(r.exit_code) + (r.signal ? ", signal " + std::to_string(r.signal) : "");
    }();
    return reason;
}

std::string root_elsewhere()
{
    // Opened as the programs open it (qemu-user maps the name for some
    // calls and not for others).
    auto directory = [](const char* name, struct stat* st) {
        const int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool known = fd >= 0 && fstat(fd, st) == 0;
        if (fd >= 0)
            close(fd);
        return known;
    };
    struct stat root, real_root;
    if (!directory("/", &root) || !directory("/proc/self/root", &real_root))
        return "";
    if (root.st_dev == real_root.st_dev && root.st_ino == real_root.st_ino)
        return "";
    return "the emulator shows the programs another directory as \"/\" (qemu-user's -L: the target's libraries), "
           "so that names resolved from \"/\" are not found there";
}

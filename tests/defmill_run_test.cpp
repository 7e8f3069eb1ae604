// defmill run as a user runs it: bytes written, exit code, standard error.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/scratch.h"
#include "support/users.h"

namespace {

const std::string defmill = DEFMILL_PATH;

const std::string header =
    "/* ids */\n"
    "#define ID_MAIN 1000\r\n"
    "   #define   ID_ABOUT   1001   /* about */\n"
    "#define\tTAB 1\n"
    "\n"
    "int f(void);";  // no line end
const std::string converted =
    "/* ids */\r\n"
    "  ID_MAIN                               = 1000;\r\n"
    "  ID_ABOUT                              = 1001;\r\n"
    "#define\tTAB 1\r\n"
    "\r\n"
    "int f(void);\r\n";
// The summary's lines at the end of a run, each kind's text behind "1 " and
// behind "N ", in the order the run tells them.
struct SummaryText {
    std::string kind;
    std::string one;
    std::string many;
};
const std::vector<SummaryText> summary_texts = {
    {"tab",
     "define line holds a tab, which does not separate words (convert the file first: expand -t1)",
     "define lines hold a tab, which does not separate words (convert the file first: expand -t1)"},
    {"look-alike",
     "line that looks like a define was copied (a tab after #define, or a blank after #;"
     " convert the file first: expand -t1 | sed 's/^ *# *define /#define /')",
     "lines that look like defines were copied (a tab after #define, or a blank after #;"
     " convert the file first: expand -t1 | sed 's/^ *# *define /#define /')"},
    {"continued",
     "define line ends with a backslash, and the lines that continue it were copied as they are"
     " (join the lines first: sed -e :a -e '/\\\\$/N; s/\\\\\\n//; ta')",
     "define lines end with a backslash, and the lines that continue them were copied as they are"
     " (join the lines first: sed -e :a -e '/\\\\$/N; s/\\\\\\n//; ta')"},
    {"function-like",
     "define line is a function-like macro, converted with its parameters in the name"
     " (to leave such lines out: grep -v '^ *#define  *[^ ]*(')",
     "define lines are function-like macros, converted with their parameters in the name"
     " (to leave such lines out: grep -v '^ *#define  *[^ ]*(')"},
    {"comment value",
     "define line had a comment as the value, of which only the first word was kept"
     " (put the comment on a line of its own)",
     "define lines had a comment as the value, of which only the first word was kept"
     " (put each comment on a line of its own)"},
    {"words dropped",
     "define line had words after the value dropped (a value with blanks inside;"
     " write it without them, as (1<<0))",
     "define lines had words after the value dropped (a value with blanks inside;"
     " write such values without them, as (1<<0))"},
};

// The summary's line for count lines of the kind, or "" for none.
std::string summary_line(const std::string& label, const std::string& kind, uint64_t count)
{
    for (const SummaryText& text : summary_texts) {
        if (text.kind == kind)
            return count == 0 ? "" : "defmill: " + label + ": " + std::to_string(count) + " " +
                                         (count == 1 ? text.one : text.many) + "\n";
    }
    ADD_FAILURE() << "no summary line for " << kind;
    return "";
}

// The header's tab after the keyword is not a define, and the run says so.
std::string copied_warning(const std::string& label) { return summary_line(label, "look-alike", 1); }

class DefmillRun : public ScratchDirTest {};

TEST_F(DefmillRun, FileToFile)
{
    write_file(path("in.h"), header);
    const RunResult r = run_program({defmill, path("in.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, copied_warning(path("in.h")));
    EXPECT_EQ(read_file(path("out.inc")), converted);
}

// ------------------------------------------------------ the command line

const std::string usage = "defmill [INPUT [OUTPUT]]";

// --help and --version as the one argument answer on standard output and
// touch nothing; anywhere else they are file names like any other.
TEST_F(DefmillRun, HelpAndVersionOnlyAsTheSoleArgument)
{
    RunOptions in_dir;
    in_dir.cwd = dir;
    expect_help_and_version(defmill, "defmill", usage, PROJECT_VERSION, in_dir);

    // A help that cannot be written is a failure like any other.
    RunOptions full;
    full.stdout_dev_full = true;
    const RunResult lost = run_program({defmill, "--help"}, full);
    EXPECT_EQ(lost.exit_code, ENOSPC);
    EXPECT_EQ(lost.err, "defmill: standard output: No space left on device\n");

    // Not alone: a file name.
    write_file(path("in.h"), header);
    const RunResult as_input = run_program({defmill, "--help", "out.inc"}, in_dir);
    EXPECT_EQ(as_input.exit_code, ENOENT);
    EXPECT_EQ(as_input.err, "defmill: --help: No such file or directory (try 'defmill --help')\n");
    // Any name that begins with '-' and names no file is taken for a wrong
    // option: the message points to the help.
    for (const std::string option : {"-h", "-v", "-"}) {
        const RunResult r = run_program({defmill, option}, in_dir);
        EXPECT_EQ(r.exit_code, ENOENT) << option;
        EXPECT_EQ(r.err, "defmill: " + option + ": No such file or directory (try 'defmill --help')\n");
    }
    // A name with a dash that names something is a name: no hint.
    ASSERT_EQ(mkdir(path("-d").c_str(), 0755), 0);
    const RunResult directory = run_program({defmill, "-d"}, in_dir);
    EXPECT_EQ(directory.exit_code, EISDIR);
    EXPECT_EQ(directory.err, "defmill: -d: Is a directory\n");
    ASSERT_EQ(rmdir(path("-d").c_str()), 0);
    const RunResult as_output = run_program({defmill, "in.h", "--version"}, in_dir);
    EXPECT_EQ(as_output.exit_code, 0);
    EXPECT_EQ(read_file(path("--version")), converted);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"--version", "in.h"}));
}

// The help's summary of exit statuses covers what a run gives: a file
// operation that fails with EPERM ends with 1, its number, as a refusal does.
TEST_F(DefmillRun, HelpTellsTheStatusOfAnOperationThatFailedWithEperm)
{
    write_file(path("in.h"), header);
    write_file(path("fixed.inc"), "keep");
    SKIP_UNLESS_ROOT("to make a file immutable");
    const RunResult immutable = run_program({"/usr/bin/chattr", "+i", path("fixed.inc")});
    if (immutable.exit_code != 0)
        GTEST_SKIP() << "the file system keeps no immutable files: " << immutable.err;
    const RunResult r = run_program({defmill, path("in.h"), path("fixed.inc")});
    run_program({"/usr/bin/chattr", "-i", path("fixed.inc")});
    EXPECT_EQ(r.exit_code, EPERM);
    EXPECT_EQ(r.err, "defmill: " + path("fixed.inc") + ": Operation not permitted\n");
    EXPECT_EQ(read_file(path("fixed.inc")), "keep");

    // The rows of "Exit status:" that hold 1, with their continuation lines.
    const std::string help = run_program({defmill, "--help"}).out;
    const size_t table = help.find("\nExit status:\n");
    ASSERT_NE(table, std::string::npos);
    std::string rows_for_1;
    bool in_row = false;
    size_t at = table + 14;
    for (size_t end; (end = help.find('\n', at)) != std::string::npos && end > at; at = end + 1) {
        const std::string row = help.substr(at, end - at);
        if (row.size() > 1 && row[0] == ' ' && row[1] != ' ') {
            const int low = std::stoi(row.substr(1));
            const size_t dash = row.find('-');
            const int high = dash != std::string::npos && dash < row.find(' ', 1) ? std::stoi(row.substr(dash + 1)) : low;
            in_row = low <= 1 && 1 <= high;
        }
        if (in_row)
            rows_for_1 += row + "\n";
    }
    EXPECT_NE(rows_for_1.find("file operation"), std::string::npos) << rows_for_1;
}

// defmill *.h: more than two arguments end the run before any file is
// opened (a FIFO as the input would hold it), and nothing is touched.
TEST_F(DefmillRun, SurplusArgumentsAreRefusedBeforeAnyFile)
{
    write_file(path("a.h"), header);
    write_file(path("b.h"), "#define B 2\n");
    ASSERT_EQ(mkfifo(path("fifo.h").c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"a.h", "b.h", "c.h"},
        {"a.h", "b.h", "c.h", "d.h", "e.h"},
        {"fifo.h", "b.h", "a.h"},
        {"--help", "--version", "b.h"},
    };
    RunOptions in_dir;
    in_dir.cwd = dir;
    for (const std::vector<std::string>& args : cases) {
        std::vector<std::string> argv = {"/usr/bin/timeout", "60"};
        for (const std::vector<std::string>& part : {program_command(defmill), args})
            argv.insert(argv.end(), part.begin(), part.end());
        const RunResult r = run_program(argv, in_dir);
        EXPECT_EQ(r.exit_code, 1) << args.size() << " arguments";
        EXPECT_EQ(r.err, "defmill: argument 3: too many arguments (usage: " + usage + ")\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(path("a.h")), header);
        EXPECT_EQ(read_file(path("b.h")), "#define B 2\n");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.h", "b.h", "fifo.h"}));
    }
}

// ---------------------------------------------------------- conversions

TEST_F(DefmillRun, MissingNamesStandForTheStandardStreams)
{
    write_file(path("in.h"), header);
    const RunResult one = run_program({defmill, path("in.h")});
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_EQ(one.out, converted);

    RunOptions piped;
    piped.input = header;  // the writer goes away after this: end of data
    const RunResult none = run_program({defmill}, piped);
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, converted);
    EXPECT_EQ(none.err, copied_warning("standard input"));

    // Standard output redirected to a disk file is still written in full.
    RunOptions to_file;
    to_file.stdout_path = path("redirected");
    EXPECT_EQ(run_program({defmill, path("in.h")}, to_file).exit_code, 0);
    EXPECT_EQ(read_file(path("redirected")), converted);
}

TEST_F(DefmillRun, EmptyInputGivesEmptyOutput)
{
    write_file(path("in.h"), "");
    write_file(path("out.inc"), "old content");
    EXPECT_EQ(run_program({defmill, path("in.h"), path("out.inc")}).exit_code, 0);
    EXPECT_EQ(read_file(path("out.inc")), "");
}

TEST_F(DefmillRun, FailedOperationsNameTheFileAndExitWithTheirNumber)
{
    mkdir(path("adir").c_str(), 0755);
    write_file(path("in.h"), header);
    struct Case {
        std::vector<std::string> args;
        bool stdout_full;
        int exit_code;
        std::string message;
    };
    const Case cases[] = {
        {{path("typo.h"), path("out.inc")}, false, ENOENT, path("typo.h") + ": No such file or directory"},
        {{path("adir"), path("out.inc")}, false, EISDIR, path("adir") + ": Is a directory"},
        {{path("in.h"), path("nodir/out.inc")}, false, ENOENT, path("nodir/out.inc") + ": No such file or directory"},
        {{path("in.h"), "/dev/full"}, false, ENOSPC, "/dev/full: No space left on device"},
        {{path("in.h")}, true, ENOSPC, "standard output: No space left on device"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {defmill};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunOptions options;
        options.stdout_dev_full = c.stdout_full;
        const RunResult r = run_program(argv, options);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.message;
        EXPECT_EQ(r.err, "defmill: " + c.message + "\n");
    }
}

// A name is written as it is, unless it holds a byte that a terminal may
// act on: a line feed would end the message early and let the rest of the
// name pass for a message of its own, a carriage return take the terminal
// back over it, an escape sequence (C0 or C1, raw as an 8-bit terminal
// takes 0x9B for CSI, or UTF-8 encoded) reach the terminal.  Such a name,
// and one with bytes that are not UTF-8, is written in the shell's $'...'
// form; letters of any script stay as they are.
TEST_F(DefmillRun, NamesKeepEachMessageOnOneLineOfPlainText)
{
    RunOptions in_dir;
    in_dir.cwd = dir;
    const RunResult forged = run_program({defmill, "x.h\ndefmill: y.h: Permission denied", "out.inc"}, in_dir);
    EXPECT_EQ(forged.exit_code, ENOENT);
    EXPECT_EQ(forged.err, "defmill: $'x.h\\ndefmill: y.h: Permission denied': No such file or directory\n");
    EXPECT_FALSE(file_exists(path("out.inc")));

    struct Case { std::string name, written; };
    const Case cases[] = {
        {"a\tb'c\\d\x1b[31m\x7f.h", "$'a\\tb\\'c\\\\d\\033[31m\\177.h'"},
        {"x\r.h", "$'x\\r.h'"},
        {"\r\n.h", "$'\\r\\n.h'"},
        // Without such a byte the name stays as it is, quotes and all.
        {"it's.h", "it's.h"},
        {"caf\xc3\xa9-\xe6\x97\xa5\xf0\x9f\x98\x80.h", "caf\xc3\xa9-\xe6\x97\xa5\xf0\x9f\x98\x80.h"},
        {"a\x9b" "31mb.h", "$'a\\233" "31mb.h'"},                   // raw CSI
        {"a\xc2\x9b" "31mb.h", "$'a\\302\\233" "31mb.h'"},       // U+009B, UTF-8 encoded
        {"a\xc2\xa0\xc2\x85.h", "$'a\xc2\xa0\\302\\205.h'"},  // NBSP stays, NEL does not
        {"l\xe9gal.h", "$'l\\351gal.h'"},                           // Latin-1, not UTF-8
        {"a\xc0\xaf.h", "$'a\\300\\257.h'"},                     // an overlong '/'
        {"a\xed\xa0\x80.h", "$'a\\355\\240\\200.h'"},         // a surrogate
        {"a\xe6\x97.h", "$'a\\346\\227.h'"},                     // a cut sequence
        {"a\xf4\x90\x80\x80.h", "$'a\\364\\220\\200\\200.h'"},  // above U+10FFFF
        {"a\xe0\x80\xaf.h", "$'a\\340\\200\\257.h'"},             // overlong, 3 bytes
        {"a\xf0\x80\x80\xaf.h", "$'a\\360\\200\\200\\257.h'"},  // overlong, 4 bytes
        // Letters at the edges of each length, and a letter last, stay.
        {"\xdf\xbf\xef\xbf\xbd\xf4\x8f\xbf\xbf-caf\xc3\xa9", "\xdf\xbf\xef\xbf\xbd\xf4\x8f\xbf\xbf-caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        write_file(path(c.name), std::string(300, 'l') + "\n");
        const RunResult warned = run_program({defmill, c.name, "out.inc"}, in_dir);
        EXPECT_EQ(warned.exit_code, 0) << c.written;
        EXPECT_EQ(warned.err, "defmill: " + c.written + ":1: line longer than 255 bytes, cut\n");
    }
}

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

TEST_F(DefmillRun, FullDiskIsAFailureNotASuccess)
{
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += std::string(200, 'x') + "\n";
    write_file(path("in.h"), many);
    // A 4 KiB file size limit stands for a full disk.
    const RunResult r = run_program({"/bin/sh", "-c", shell_line("trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$1\" \"$2\""),
                                     defmill, path("in.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, EFBIG);
    EXPECT_EQ(r.err, "defmill: " + path("out.inc") + ": File too large\n");
}

TEST_F(DefmillRun, ClosedStandardHandlesFailLoudlyAndTakeNoFileNumber)
{
    SKIP_UNLESS_CLOSED_DESCRIPTORS_ARE_KEPT();
    write_file(path("in.h"), header);
    RunOptions closed_out;
    closed_out.close_fds = {1};
    const RunResult out = run_program({defmill, path("in.h")}, closed_out);
    EXPECT_EQ(out.exit_code, EBADF);
    EXPECT_EQ(out.err, "defmill: standard output: Bad file descriptor\n");

    RunOptions closed_in;
    closed_in.close_fds = {0};
    const RunResult in = run_program({defmill}, closed_in);
    EXPECT_EQ(in.exit_code, EBADF);
    EXPECT_EQ(in.err, "defmill: standard input: Bad file descriptor\n");

    // With standard error closed, the output file does not take number 2, so
    // the warning cannot land in it.
    write_file(path("long.h"), std::string(300, 'l') + "\n");
    RunOptions closed_err;
    closed_err.close_fds = {2};
    EXPECT_EQ(run_program({defmill, path("long.h"), path("out.inc")}, closed_err).exit_code, 0);
    EXPECT_EQ(read_file(path("out.inc")), std::string(255, 'l') + "\r\n");
}

TEST_F(DefmillRun, CutsAndIgnoredBytesAreWarnedAbout)
{
    const std::string in = "a\n" + std::string(300, 'x') + "\n#define N " + std::string(230, 'v') +
                           "\nlast\x1a" "after\n";
    write_file(path("in.h"), in);
    const RunResult r = run_program({defmill, path("in.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "defmill: " + path("in.h") + ":2: line longer than 255 bytes, cut\n"
                     "defmill: " + path("in.h") + ":3: converted line longer than 255 bytes, cut\n"
                     "defmill: " + path("in.h") + ": data after the end-of-file mark (Ctrl-Z) ignored\n");
    const std::string declaration = "  N" + std::string(37, ' ') + "= " + std::string(213, 'v');
    EXPECT_EQ(read_file(path("out.inc")), "a\r\n" + std::string(255, 'x') + "\r\n" + declaration + "\r\nlast\r\n");

    // A Ctrl-Z that is the last byte is simply the end.
    write_file(path("z.h"), "z\n\x1a");
    const RunResult z = run_program({defmill, path("z.h"), path("z.inc")});
    EXPECT_EQ(z.err, "");
    EXPECT_EQ(read_file(path("z.inc")), "z\r\n");
}

TEST_F(DefmillRun, ReaderThatGoesAwayEndsItQuietlyBySigpipe)
{
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "#define NAME_" + std::to_string(i) + " " + std::to_string(i) + "\n";
    write_file(path("big.h"), big);
    const RunResult r = run_program(
        {"/bin/bash", "-c", shell_line("\"$0\" \"$1\" | head -c 10 >/dev/null; echo \"${PIPESTATUS[0]}\""), defmill,
         path("big.h")});
    EXPECT_EQ(r.out, "141\n");  // 128 + SIGPIPE
    EXPECT_EQ(r.err, "");
}

TEST_F(DefmillRun, LargeEnvironmentLeavesTheStackCheckAlone)
{
    write_file(path("in.h"), header);
    RunOptions options;
    for (int i = 0; i < 4; ++i)  // one string may not exceed 128 KiB
        options.env.push_back("BIG" + std::to_string(i) + "=" + std::string(50 * 1024, 'e'));
    const RunResult r = run_program({defmill, path("in.h")}, options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, converted);
}

// ------------------------------------------- the output is never damaged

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

// ------------------------------------------------------ the Ctrl-Z mark

// Bytes after a Ctrl-Z are never read where reading takes them from
// someone else or waits for them: standard input, a pipe.
TEST_F(DefmillRun, NothingIsReadPastTheEndOfFileMarkOfAStream)
{
    // A writer that stays: reading on would wait for ever.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"/dev/stdin"}}) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ASSERT_EQ(write(fds[1], "ab\x1a", 3), 3);
        RunOptions options;
        options.stdin_fd = fds[0];
        std::vector<std::string> argv = {"/usr/bin/timeout", "60"};
        for (const std::vector<std::string>& part : {program_command(defmill), args})
            argv.insert(argv.end(), part.begin(), part.end());
        const RunResult r = run_program(argv, options);
        close(fds[0]);
        close(fds[1]);
        EXPECT_EQ(r.exit_code, 0) << args.size();  // 124: it waited
        EXPECT_EQ(r.out, "ab\r\n");
        EXPECT_EQ(r.err, "");
    }

    // Standard input shared with the next reader: the bytes after the mark
    // are left to it.
    const std::string mark_ends_buffer = std::string(127, 'x') + "\x1a";
    write_file(path("f"), mark_ends_buffer + "after\n");
    const RunResult shared =
        run_program({"/bin/sh", "-c", shell_line("{ \"$0\" >/dev/null; cat; } < \"$1\""), defmill, path("f")});
    EXPECT_EQ(shared.out, "after\n");
    EXPECT_EQ(shared.err, "");

    // The program's own regular file is read on, and the bytes are warned about.
    const RunResult named = run_program({defmill, path("f"), path("f.inc")});
    EXPECT_EQ(named.err, "defmill: " + path("f") + ": data after the end-of-file mark (Ctrl-Z) ignored\n");
    EXPECT_EQ(read_file(path("f.inc")), std::string(127, 'x') + "\r\n");
}

// ----------------------------------------------------- closed handles

// Closed standard handles and no /dev/null (an empty /dev in a mount
// namespace of its own): no file opened later takes the numbers, so no
// warning lands in the output file.
TEST_F(DefmillRun, ClosedStandardHandlesWithoutDevNullTakeNoFileNumber)
{
    SKIP_UNLESS_CLOSED_DESCRIPTORS_ARE_KEPT();
    SKIP_UNLESS_ROOT("for a mount namespace");
    const RunResult empty_dev = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs none /dev"});
    if (empty_dev.exit_code != 0)
        GTEST_SKIP() << "no mount namespace with an empty /dev here: " << empty_dev.err;
    write_file(path("long.h"), std::string(300, 'l') + "\n");
    for (const char* closing : {">&- 2>&-", "<&- >&- 2>&-"}) {
        const RunResult r = run_program(
            {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
             shell_line(std::string("mount -t tmpfs none /dev && exec \"$0\" \"$1\" \"$2\" ") + closing), defmill,
             path("long.h"), path("out.inc")});
        EXPECT_EQ(r.exit_code, 0) << closing;
        EXPECT_EQ(read_file(path("out.inc")), std::string(255, 'l') + "\r\n") << closing;
    }
}

// A /dev/null that is a FIFO (bound over it in a mount namespace of its
// own): reserving a closed handle with it must not wait for the FIFO's
// other end.
TEST_F(DefmillRun, ClosedStandardHandlesWithAFifoAsDevNullDoNotWait)
{
    SKIP_UNLESS_CLOSED_DESCRIPTORS_ARE_KEPT();
    SKIP_UNLESS_ROOT("for a mount namespace");
    ASSERT_EQ(mkfifo(path("null").c_str(), 0666), 0);
    const RunResult bound =
        run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /dev/null", path("null")});
    if (bound.exit_code != 0)
        GTEST_SKIP() << "no mount namespace with a FIFO bound over /dev/null here: " << bound.err;
    write_file(path("in.h"), header);
    struct Case {
        const char* closing;
        int exit_code;
        std::string out;
    };
    const Case cases[] = {
        {"2>&-", 0, converted},
        {">&-", EBADF, ""},
        {"<&-", 0, converted},
    };
    for (const Case& c : cases) {
        remove_tree(path("out.inc"));
        const std::string output = c.out.empty() ? "" : " \"$2\"";
        const RunResult r = run_program(
            {"/usr/bin/timeout", "60", "/usr/bin/unshare", "-m", "/bin/sh", "-c",
             shell_line(std::string("mount --bind \"$3\" /dev/null && exec \"$0\" \"$1\"") + output + " " + c.closing),
             defmill, path("in.h"), path("out.inc"), path("null")});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.closing;  // 124: it waited
        if (!c.out.empty()) {
            EXPECT_EQ(read_file(path("out.inc")), c.out) << c.closing;
        }
    }
}

// ------------------------------------------------------------ messages

// The text files' own numbers 102 to 105 are also the system's (ENETRESET
// to ENOBUFS on most processors; ECONNRESET, 104 there, is 131 on mips): a
// system's failure is told as the system's.
TEST_F(DefmillRun, SystemFailureInTheLayersRangeIsToldAsTheSystemsOwn)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(write(sv[0], "x", 1), 1);  // into the other end, never read there
    close(sv[1]);                         // closed unread: the reader's read is reset
    RunOptions options;
    options.stdin_fd = sv[0];
    const RunResult r = run_program({defmill}, options);
    close(sv[0]);
    EXPECT_EQ(r.exit_code, ECONNRESET);
    EXPECT_EQ(r.err, "defmill: standard input: Connection reset by peer\n");
}

// ------------------------------------------------------------ warnings

// Tabs are word bytes: the output is the rule's, and the end of the run
// says how many lines a tab or a blank after "#" kept from their meaning.
TEST_F(DefmillRun, DefinesThatTabsKeepFromTheirMeaningAreCounted)
{
    struct Case { std::string in, out, err; };
    const Case cases[] = {
        {"#define EX_OK\t\t0\t/* successful */\n"
         "#define\tEX_USAGE 64\n"
         "# define EX_DATAERR 65\n"
         "\t#define EX_NOINPUT 66\n"
         "#define EX_SOFTWARE 70 /*\tdropped */\n"
         "#define EX_OSERR\t71\n"
         "\tint x;\n",
         "  EX_OK\t\t0\t/*" + std::string(27, ' ') + "= successful;\r\n"
         "#define\tEX_USAGE 64\r\n"
         "# define EX_DATAERR 65\r\n"
         "\t#define EX_NOINPUT 66\r\n"
         "  EX_SOFTWARE" + std::string(27, ' ') + "= 70;\r\n"
         "  EX_OSERR\t71" + std::string(27, ' ') + "= ;\r\n"
         "\tint x;\r\n",
         summary_line("in.h", "tab", 2) + summary_line("in.h", "look-alike", 3)},
        {"#define A\t1\n#  define B 2\n#defined(C)\n#DEFINE D 4\n",
         "  A\t1" + std::string(35, ' ') + "= ;\r\n#  define B 2\r\n#defined(C)\r\n#DEFINE D 4\r\n",
         summary_line("in.h", "tab", 1) + summary_line("in.h", "look-alike", 1)},
        {"#define A 1\n#include <x.h>\n", "  A" + std::string(37, ' ') + "= 1;\r\n#include <x.h>\r\n", ""},
    };
    RunOptions here;
    here.cwd = dir;
    for (const Case& c : cases) {
        write_file(path("in.h"), c.in);
        const RunResult r = run_program({defmill, "in.h", "out.inc"}, here);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(path("out.inc")), c.out);
    }
}

// The words behind a value are dropped by the rule; the end of the run says
// how many lines lost some, unless what was dropped is a comment.  A
// comment as the value has a count of its own.
TEST_F(DefmillRun, DefinesWithWordsDroppedBehindTheValueAreCounted)
{
    const std::string in =
        "#define SHF_WRITE (1 << 0)\n"      // counted
        "#define SHF_ALLOC (1<<1)\n"
        "#define EX_OK 0 /* successful */\n"
        "#define EX_USAGE 64 // usage\n"
        "#define EMPTY /* nothing */\n"    // a comment as the value
        "#define ALONE\n"
        "#define NAME_ONLY   \n"
        "#define PAIR 1 2\n"                 // counted
        "#define TABBED\t1 2\n";             // counted as a tab line only
    const auto declared = [](const std::string& name, const std::string& value) {
        return "  " + name + std::string(38 - name.size(), ' ') + "= " + value + ";\r\n";
    };
    const std::string out = declared("SHF_WRITE", "(1") + declared("SHF_ALLOC", "(1<<1)") + declared("EX_OK", "0") +
                            declared("EX_USAGE", "64") + declared("EMPTY", "/*") + declared("ALONE", "") +
                            declared("NAME_ONLY", "") + declared("PAIR", "1") +
                            declared("TABBED\t1", "2");
    write_file(path("in.h"), in);
    RunOptions here;
    here.cwd = dir;
    const RunResult r = run_program({defmill, "in.h", "out.inc"}, here);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err,
              summary_line("in.h", "tab", 1) + summary_line("in.h", "comment value", 1) +
                  summary_line("in.h", "words dropped", 2));
    EXPECT_EQ(read_file(path("out.inc")), out);

    write_file(path("in.h"), "#define X 1 + 2\n");
    EXPECT_EQ(run_program({defmill, "in.h", "out.inc"}, here).err, summary_line("in.h", "words dropped", 1));
}

// A real header: the C library's elf.h (libc6-dev, which g++ brings) holds
// values with blanks inside ("(1 << 0)"), tab lines and look-alikes; each
// count is told once, at the end, and the output has a line for each line.
TEST_F(DefmillRun, RealHeaderTellsEachKindOfLossOnce)
{
    const std::string header_file = "/usr/include/elf.h";
    if (!file_exists(header_file))
        GTEST_SKIP() << header_file << " is not installed (libc6-dev)";
    const RunResult r = run_program({defmill, header_file, path("elf.inc")});
    EXPECT_EQ(r.exit_code, 0);
    const std::string prefix = "defmill: " + header_file + ": ";
    for (const std::string& what : {" " + summary_texts[0].many + "\n", " " + summary_texts[1].many + "\n",
                                   " " + summary_texts[5].many + "\n"}) {
        const size_t at = r.err.find(what);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(what, at + 1), std::string::npos) << what;
        EXPECT_EQ(r.err.rfind(prefix, at), r.err.rfind('\n', at) + 1) << what;
    }
    // One of them: "#define LL_REQUIRE_MINOR  (1 << 2)".
    EXPECT_NE(read_file(path("elf.inc")).find("\n  LL_REQUIRE_MINOR" + std::string(22, ' ') + "= (1;\r\n"),
              std::string::npos);
}

// A UTF-8 byte order mark in front of the first line stays in front of the
// output and keeps no define from being converted; anywhere else it is a
// byte like any other.
TEST_F(DefmillRun, ByteOrderMarkStaysInFrontAndTheFirstDefineIsConverted)
{
    const std::string mark = "\xEF\xBB\xBF";
    struct Case { std::string in, out; };
    const Case cases[] = {
        {mark + "#define BOM 1\n#define X 2\n",
         mark + "  BOM" + std::string(35, ' ') + "= 1;\r\n  X" + std::string(37, ' ') + "= 2;\r\n"},
        {mark + "int x;\n", mark + "int x;\r\n"},
        {mark, mark + "\r\n"},
        {"int x;\n" + mark + "#define X 2\n", "int x;\r\n" + mark + "#define X 2\r\n"},
    };
    for (const Case& c : cases) {
        write_file(path("in.h"), c.in);
        const RunResult r = run_program({defmill, path("in.h"), path("out.inc")});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path("out.inc")), c.out) << c.in;
    }
}

// Also when carriage returns alone end the lines (an old Mac file): the
// warning tells how to convert such a file.
TEST_F(DefmillRun, CarriageReturnInsideALineIsWarnedAbout)
{
    const std::string dropped =
        ": carriage return inside a line dropped (if carriage returns alone end the lines,"
        " convert the file first: tr '\\r' '\\n')\n";
    write_file(path("in.h"), "a\rb\nc\r\nd\r");
    const RunResult r = run_program({defmill, path("in.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "defmill: " + path("in.h") + ":1" + dropped + "defmill: " + path("in.h") + ":3" + dropped);
    EXPECT_EQ(read_file(path("out.inc")), "ab\r\nc\r\nd\r\n");
}

// Each kind of define line that the rule damages is counted in a line of
// its own, each line in one count only: a tab first, then a backslash at the
// end, a "(" in the name, a comment as the value, words dropped behind the
// value.  The output stays the rule's.
TEST_F(DefmillRun, EachKindOfDamagedDefineIsCountedOnce)
{
    const auto declared = [](const std::string& name, const std::string& value) {
        return "  " + name + std::string(name.size() < 38 ? 38 - name.size() : 0, ' ') + "= " + value + ";\r\n";
    };
    struct Case {
        std::string what, in, out, err;
    };
    const Case cases[] = {
        {"comment values", "#define X /* c */\n#define Y // c\n#define Z 1 /* not the value */\n",
         declared("X", "/*") + declared("Y", "//") + declared("Z", "1"), summary_line("in.h", "comment value", 2)},
        {"a continued define with two body lines", "#define M(a) \\\n  ((a) + \\\n   1)\nint x;\n",
         declared("M(a)", "\\") + "  ((a) + \\\r\n   1)\r\nint x;\r\n", summary_line("in.h", "continued", 1)},
        {"continued defines: a value, a comment, none", "#define A 1 + \\\n 2\n#define B /* c */ \\\n#define C \\\n",
         declared("A", "1") + " 2\r\n" + declared("B", "/*") + declared("C", "\\"), summary_line("in.h", "continued", 3)},
        {"a function-like macro", "#define MAX(a,b) ((a)>(b)?(a):(b))\n",
         declared("MAX(a,b)", "((a)>(b)?(a):(b))"), summary_line("in.h", "function-like", 1)},
        {"function-like macros with blanks and comments",
         "#define MIN(a, b) x\n#define F(x) (x + 1)\n#define G(x) /* nothing */\n#define H()\n",
         declared("MIN(a,", "b)") + declared("F(x)", "(x") + declared("G(x)", "/*") + declared("H()", ""),
         summary_line("in.h", "function-like", 4)},
        {"a tab before all else", "#define T(a)\t\\\n#define U\t/* c */\n#define V 1\t2 3\n",
         declared("T(a)\t\\", "") + declared("U\t/*", "c") + declared("V", "1\t2"), summary_line("in.h", "tab", 3)},
        {"not function-like: a blank before the parenthesis", "#define P (1)\n#define Q (1 << 2)\n",
         declared("P", "(1)") + declared("Q", "(1"), summary_line("in.h", "words dropped", 1)},
        {"every kind, in the summary's order",
         "#define L1 x\\\n#define\tLOOK 1\n#define F(x) x\n#define C /**/\n#define D 1 2\n#define T\t1\n",
         declared("L1", "x\\") + "#define\tLOOK 1\r\n" + declared("F(x)", "x") + declared("C", "/**/") +
             declared("D", "1") + declared("T\t1", ""),
         summary_line("in.h", "tab", 1) + summary_line("in.h", "look-alike", 1) + summary_line("in.h", "continued", 1) +
             summary_line("in.h", "function-like", 1) + summary_line("in.h", "comment value", 1) +
             summary_line("in.h", "words dropped", 1)},
        {"none of them", "#define A 1\n#define B (1<<2) /* b */\n#define C\n/* #define D \\ */ x\nint f(int a);\n\\\n",
         declared("A", "1") + declared("B", "(1<<2)") + declared("C", "") + "/* #define D \\ */ x\r\nint f(int a);\r\n\\\r\n",
         ""},
    };
    RunOptions here;
    here.cwd = dir;
    for (const Case& c : cases) {
        write_file(path("in.h"), c.in);
        const RunResult r = run_program({defmill, "in.h", "out.inc"}, here);
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(read_file(path("out.inc")), c.out) << c.what;
    }
}

// ------------------------------------------- counts against a scan of ours

// The lines of each kind in a header, found by a scan of this test's own:
// each line split at blanks into words as the rule splits it, and sorted
// by its words alone.
std::map<std::string, uint64_t> scanned_counts(const std::string& text)
{
    std::map<std::string, uint64_t> counts;
    const std::regex look_alike("^[ \t]*#[ \t]*define([ \t].*)?$");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        line = line.substr(0, 255);
        std::vector<std::string> words;
        std::string word;
        for (const char byte : line + " ") {
            if (byte != ' ') {
                word += byte;
            } else if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        }
        const auto is_comment = [](const std::string& w) { return w.rfind("/*", 0) == 0 || w.rfind("//", 0) == 0; };
        if (words.empty() || words[0] != "#define") {
            if (std::regex_match(line, look_alike))
                ++counts["look-alike"];
            continue;
        }
        const std::string name = words.size() > 1 ? words[1] : "";
        const std::string value = words.size() > 2 ? words[2] : "";
        if ((name + value).find('\t') != std::string::npos)
            ++counts["tab"];
        else if (line.back() == '\\')
            ++counts["continued"];
        else if (name.find('(') != std::string::npos)
            ++counts["function-like"];
        else if (is_comment(value))
            ++counts["comment value"];
        else if (words.size() > 3 && !is_comment(words[3]))
            ++counts["words dropped"];
    }
    return counts;
}

// The summary a run on the header named label should end with.
std::string summary_of(const std::string& label, const std::map<std::string, uint64_t>& counts)
{
    std::string summary;
    for (const SummaryText& text : summary_texts) {
        const auto found = counts.find(text.kind);
        summary += summary_line(label, text.kind, found == counts.end() ? 0 : found->second);
    }
    return summary;
}

// Headers of the C library (libc6-dev), as they are and with their lines
// joined and their tabs made blanks: the counts are those of the scan, and
// among them every kind occurs.
TEST_F(DefmillRun, RealHeadersAreCountedAsAScanOfTheirWordsCountsThem)
{
    std::vector<std::string> headers;
    for (const char* h : {"/usr/include/elf.h", "/usr/include/math.h", "/usr/include/tgmath.h"}) {
        if (file_exists(h))
            headers.push_back(h);
    }
    // mtio.h lies in the multiarch directory of the processor.
    const RunResult mtio = run_program({"/bin/sh", "-c", "ls /usr/include/*/sys/mtio.h /usr/include/sys/mtio.h 2>/dev/null"});
    if (!mtio.out.empty())
        headers.push_back(mtio.out.substr(0, mtio.out.find('\n')));
    if (headers.empty())
        GTEST_SKIP() << "none of elf.h, math.h, tgmath.h, sys/mtio.h is installed (libc6-dev)";
    std::map<std::string, uint64_t> seen;
    for (const std::string& header : headers) {
        const std::string name = header.substr(header.rfind('/') + 1);
        // Continued lines joined, tabs made blanks (a scan of its own needs
        // the text: the filter is no part of what is compared).
        const RunResult joined = run_program({"/bin/sh", "-c",
                                              "sed -e :a -e '/\\\\$/N; s/\\\\\\n//; ta' \"$0\" | expand -t1 > \"$1\"",
                                              header, path(name)});
        ASSERT_EQ(joined.exit_code, 0) << joined.err;
        for (const std::string& input : {header, path(name)}) {
            const std::string text = read_file(input);
            const std::map<std::string, uint64_t> counts = scanned_counts(text);
            const RunResult r = run_program({defmill, input, path("out.inc")});
            EXPECT_EQ(r.exit_code, 0) << input;
            // The warnings about single lines (long lines cut) left out.
            std::string summary;
            for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1) {
                const std::string message = r.err.substr(at, end + 1 - at);
                const std::string head = "defmill: " + input + ":";
                if (message.rfind(head, 0) != 0 || !isdigit(static_cast<unsigned char>(message[head.size()])))
                    summary += message;
            }
            EXPECT_EQ(summary, summary_of(input, counts)) << input;
            for (const auto& [kind, count] : counts)
                seen[kind] += count;
            // One output line for each input line.
            EXPECT_EQ(lines_of(path("out.inc")).size(), static_cast<size_t>(std::count(text.begin(), text.end(), '\n')))
                << input;
        }
    }
    for (const SummaryText& text : summary_texts)
        EXPECT_GT(seen[text.kind], 0u) << "no header here has a line of the kind: " << text.kind;
}

// ------------------------------------------------ the documented remedies

// The blocks of a markdown text that begin with "```sh", each without its
// fence lines.
std::vector<std::string> shell_blocks(const std::string& text)
{
    std::vector<std::string> blocks;
    for (size_t at = text.find("\n```sh\n"); at != std::string::npos; at = text.find("\n```sh\n", at + 1)) {
        const size_t start = at + 7;
        const size_t end = text.find("\n```\n", start);
        if (end == std::string::npos)
            break;
        blocks.push_back(text.substr(start, end + 1 - start));
    }
    return blocks;
}

// The shell functions that README.md shows are examples/defmill_through.sh
// byte for byte, and the commands it shows with them, run as written on a
// real header in a directory of its own, convert the filtered header with
// every message naming it, never "standard input"; the tabs and the
// continued lines that the filters mend are no longer counted, nothing is
// left in the temporary directory, and defmill(1) shows the same commands.
TEST_F(DefmillRun, DocumentedRemediesKeepTheHeadersNameInTheMessages)
{
    const std::string header_file = "/usr/include/elf.h";
    if (!file_exists(header_file))
        GTEST_SKIP() << header_file << " is not installed (libc6-dev)";
    const std::string functions_file = std::string(SOURCE_DIR) + "/examples/defmill_through.sh";
    const std::vector<std::string> blocks = shell_blocks(read_file(std::string(SOURCE_DIR) + "/README.md"));
    const std::string functions = read_file(functions_file);
    size_t shown = 0;
    while (shown < blocks.size() && blocks[shown] != functions)
        ++shown;
    ASSERT_LT(shown + 1, blocks.size()) << "README.md shows no block equal to examples/defmill_through.sh";
    std::vector<std::string> commands;
    for (size_t at = 0, end; (end = blocks[shown + 1].find('\n', at)) != std::string::npos; at = end + 1)
        commands.push_back(blocks[shown + 1].substr(at, end - at));
    ASSERT_EQ(commands.size(), 2u) << blocks[shown + 1];

    // defmill by its name, as the functions call it, through the emulator
    // where one is needed.
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("work").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("tmp").c_str(), 0755), 0);
    std::string words;
    for (const std::string& word : program_command(defmill))
        words += " '" + word + "'";
    write_file(path("bin/defmill"), "#!/bin/sh\nexec" + words + " \"$@\"\n");
    ASSERT_EQ(chmod(path("bin/defmill").c_str(), 0755), 0);
    write_file(path("work/elf.h"), read_file(header_file));

    RunOptions in_work;
    in_work.cwd = path("work");
    in_work.env = {"PATH=" + path("bin") + ":/usr/bin:/bin", "TMPDIR=" + path("tmp")};
    const std::vector<std::string> cleared = {"tab", "continued"};
    for (size_t k = 0; k < commands.size(); ++k) {
        const std::string& command = commands[k];
        const RunResult r = run_program({"/bin/sh", "-c", ". \"$0\" && " + command, functions_file}, in_work);
        EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
        ASSERT_FALSE(r.err.empty()) << command;
        EXPECT_EQ(r.err.find("standard input"), std::string::npos) << command;
        for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
            EXPECT_EQ(r.err.substr(at, 15), "defmill: elf.h:") << command << ": " << r.err.substr(at, end - at);
        EXPECT_EQ(r.err.find(summary_texts[0].many), std::string::npos) << command << ": tabs still counted";
        if (k == 1) {
            EXPECT_EQ(r.err.find(summary_texts[2].one), std::string::npos) << command << ": continued lines counted";
            EXPECT_EQ(r.err.find(summary_texts[1].many), std::string::npos) << command << ": look-alikes counted";
        }
        EXPECT_TRUE(file_exists(path("work/elf.inc"))) << command;
        EXPECT_EQ(names_in(path("tmp")), std::vector<std::string>{}) << command;
        EXPECT_EQ(read_file(path("work/elf.h")), read_file(header_file)) << command;
    }

    // defmill(1) shows the same commands, written in roff.
    const std::string page = read_file(std::string(SOURCE_DIR) + "/man/defmill.1");
    for (const std::string& command : commands) {
        std::string roff;
        for (const char byte : command)
            roff += byte == '-' ? "\\-" : byte == '\\' ? "\\e" : byte == '\'' ? "\\(aq" : std::string(1, byte);
        EXPECT_NE(page.find("\n" + roff + "\n"), std::string::npos) << "defmill(1) does not show: " << command;
    }
}

}  // namespace

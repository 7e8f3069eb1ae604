// defmill against failing system calls and hostile surroundings: each file
// system call made to fail in turn, closed standard handles at start, a
// pipe whose writer has gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/every_call.h"
#include "support/in_process.h"
#include "support/run.h"
#include "support/scratch.h"

int defmill_program_main(int argc, char** argv);

namespace {

const std::string defmill = DEFMILL_PATH;

// More than one 128-byte buffer, so that the output is written in pieces.
const std::string header =
    "/* ids */\n"
    "#define ID_MAIN 1000\r\n"
    "   #define   ID_ABOUT   1001   /* about */\n"
    "#DEFINE TAB 1\n"
    "\n"
    "#define ID_A_LONGER_NAME_THAT_FILLS_THE_FIELD 0x7FFF\n"
    "int f(void);\n"
    "#define ID_LAST 9";
const std::string converted =
    "/* ids */\r\n"
    "  ID_MAIN                               = 1000;\r\n"
    "  ID_ABOUT                              = 1001;\r\n"
    "#DEFINE TAB 1\r\n"
    "\r\n"
    "  ID_A_LONGER_NAME_THAT_FILLS_THE_FIELD = 0x7FFF;\r\n"
    "int f(void);\r\n"
    "  ID_LAST                               = 9;\r\n";

class DefmillHardening : public ScratchDirTest {};

// ------------------------------------------------ each call failing

// The runs whose every file call fails in turn (fail_every_call), with
// ENOSPC, EIO, EINTR and EXDEV.
struct FailingScenario {
    const char* name;
    std::vector<std::string> args;      // in the scratch directory
    bool from_standard_input;           // the header on standard input, else in.h
    std::string output;                 // the output file, or "" for standard output
    std::vector<std::string> subjects;  // what a message may name
    bool refused;                       // the run never succeeds: input and output are one file
};

const FailingScenario failing_scenarios[] = {
    {"defmill file to file", {"in.h", "out.inc"}, false, "out.inc", {"in.h", "out.inc"}, false},
    {"defmill file to standard output", {"in.h"}, false, "", {"in.h", "standard output"}, false},
    {"defmill standard input to standard output", {}, true, "", {"standard input", "standard output"}, false},
    // Whatever fails, the file that is both input and output stays whole.
    {"defmill onto its own input", {"in.h", "in.h"}, false, "", {"in.h"}, true},
};

TEST_F(DefmillHardening, DefmillReportsEveryFailedFileCall)
{
    for (const FailingScenario& s : failing_scenarios) {
        InProcess setup;
        setup.main = defmill_program_main;
        setup.argv = {defmill};
        setup.argv.insert(setup.argv.end(), s.args.begin(), s.args.end());
        setup.options.cwd = dir;
        if (s.from_standard_input)
            setup.options.input = header;
        else
            setup.prepare = [&] { clear(); write_file(path("in.h"), header); };
        fail_every_call(s.name, setup, every_call_errors(), [&](const RunResult& r, int error, const std::string& at) {
            if (!s.from_standard_input) {
                EXPECT_EQ(read_file(path("in.h")), header) << at;
            }
            if (s.refused) {
                EXPECT_NE(r.exit_code, 0) << at;
                // The message itself may be what failed.
                if (r.exit_code == 1)
                    EXPECT_TRUE(r.err == "defmill: in.h: input and output are the same file\n" || r.err.empty())
                        << at << "\n" << r.err;
                else
                    expect_failure_reported(r, "defmill", s.subjects, error, at);
            } else if (r.exit_code == 0) {
                EXPECT_EQ(s.output.empty() ? r.out : read_file(path(s.output)), converted) << at;
                EXPECT_EQ(r.err, "") << at;
            } else {
                expect_failure_reported(r, "defmill", s.subjects, error, at);
            }
        });
    }
}

// The table sees every system call that defmill makes once it runs: strace's
// calls of the executable from its first own call on equal, by name and
// count, those that the table counted in the same run in-process.
TEST_F(DefmillHardening, TableCountsEveryCallThatDefmillMakes)
{
    SKIP_UNLESS_TRACEABLE("the sanitizers make system calls of their own, which no table of the program counts");
    write_file(path("in.h"), header);
    const std::string log = make_temp_dir() + "/strace.log";
    RunOptions options;
    options.cwd = dir;
    const RunResult traced = run_program({"/usr/bin/strace", "-qq", "-o", log, defmill, "in.h", "out.inc"}, options);
    ASSERT_EQ(traced.exit_code, 0) << traced.err;
    InProcess setup;
    setup.main = defmill_program_main;
    setup.argv = {defmill, "in.h", "out.inc"};
    setup.options = options;
    const InProcessRun counted = run_in_process(setup);
    ASSERT_EQ(counted.run.exit_code, 0) << counted.run.err;
    ASSERT_FALSE(counted.calls.empty());
    EXPECT_EQ(strace_calls_by_row(lines_of(log), counted.calls[0]), table_calls_by_row(counted.calls));
    remove_tree(log.substr(0, log.rfind('/')));
}

// size bytes of lines of up to 100 bytes, the last one ended too.
std::string lines_of_size(size_t size)
{
    std::string text;
    while (text.size() < size) {
        const size_t line = std::min<size_t>(size - text.size(), 100);
        text += std::string(line - 1, 'x') + "\n";
    }
    return text;
}

// A clean run reads its input once to the end: one read per 128 bytes and
// the one that finds the end, none more (for lines that end with a line
// end, as a header's and a script's do).
TEST_F(DefmillHardening, CleanRunMakesExactlyTheReadsItsInputNeeds)
{
    for (const size_t size : {0, 1, 127, 128, 129, 256, 1000}) {
        InProcess setup;
        setup.main = defmill_program_main;
        setup.argv = {defmill, "in.h", "out.inc"};
        setup.options.cwd = dir;
        write_file(path("in.h"), lines_of_size(size));
        const InProcessRun r = run_in_process(setup);
        EXPECT_EQ(r.run.exit_code, 0) << size << " bytes: " << r.run.err;
        EXPECT_EQ(count_calls(r.calls)["read"], static_cast<int>((size + 127) / 128 + 1)) << size << " bytes";
    }
}

// ------------------------------------------- a name that changes

// The output's name is only a question asked of a directory: someone who can
// write there may point it at the input while the run is under way.  Here
// the run is stopped right after its first read of the input, before it
// opens the output, and the output's name is made a link to the input; the
// run that goes on must find out through the descriptor it opens, and leave
// the input whole.
TEST_F(DefmillHardening, OutputNamePointedAtTheInputDuringTheRunIsRefused)
{
    SKIP_UNLESS_TRACEABLE("the sanitizers' own start-up reads files, so the reads are counted differently");
    std::string big;
    for (int i = 0; i < 40; ++i)
        big += header + "\n";
    const std::string in = path("in.h");
    const std::string out = path("out.inc");
    const std::string log = path("strace.log");
    write_file(in, big);

    // Which read of the run is its first read of the input.
    const RunResult clean =
        run_program({"/usr/bin/strace", "-qq", "-o", log, "-e", "trace=" + trace_list({"open", "read"}), defmill, in, out});
    ASSERT_EQ(clean.exit_code, 0) << clean.err;
    std::string input_fd;
    int reads = 0;
    int first_input_read = 0;
    for (const std::string& line : lines_of(log)) {
        const std::string call = call_in(line);
        if (is_name_of(call, "open") && line.find("\"" + in + "\"") != std::string::npos)
            input_fd = line.substr(line.rfind(' ') + 1);
        if (call == "read") {
            ++reads;
            if (!input_fd.empty() && first_argument_in(line) == input_fd) {
                first_input_read = reads;
                break;
            }
        }
    }
    ASSERT_GT(first_input_read, 0) << "no read of the input";
    ASSERT_EQ(unlink(out.c_str()), 0);

    // The run again, stopped by a SIGSTOP right after that read.
    const std::string err = path("err.txt");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        const std::string when = "inject=read:signal=SIGSTOP:when=" + std::to_string(first_input_read);
        exec_program({"/usr/bin/strace", "-qq", "-o", log, "-e", "trace=read", "-e", when, defmill, in, out});
        _exit(127);
    }
    wait_until([&] { return read_file(log).find("--- stopped by SIGSTOP ---") != std::string::npos; },
               "the run to stop after its first read of the input");
    EXPECT_EQ(symlink(in.c_str(), out.c_str()), 0);
    kill(-pid, SIGCONT);
    const int status = wait_for_exit(pid, "the run");

    EXPECT_TRUE(read_file(in) == big) << "the input was changed:\n" << read_file(in).substr(0, 200);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(err), "defmill: " + in + ": input and output are the same file\n");
}

// ----------------------------------------- what only the flush shows

// A failed query of the output's kind counts it as a disk file: a named pipe
// then gets its bytes per 128 and at closing instead of per line.  The bytes
// are the same; only when they leave changes.
TEST_F(DefmillHardening, FailedKindQueryOfTheOutputOnlyChangesWhenItIsFlushed)
{
    SKIP_UNLESS_TRACEABLE("the sanitizers' own start-up makes further queries of the same kind");
    const std::string in = path("in.h");
    const std::string fifo = path("out.fifo");
    const std::string log = path("strace.log");
    write_file(in, header);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The query of a descriptor is fstat, fstat64, newfstatat, fstatat64 or
    // statx, as the processor and the C library have it.
    struct Query { std::string call; int n = 0; };  // the n-th call of that name
    // Runs defmill onto the pipe, with the query failing (n 0: none); gives
    // what came through, the number of writes to the pipe and the query of
    // the output's kind.
    auto run = [&](const Query& failing, int& writes) {
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0);
        std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", log, "-e",
                                         "trace=" + trace_list({"open", "fstat", "write"})};
        if (failing.n > 0)
            argv.push_back("-e"), argv.push_back("inject=" + failing.call + ":error=ENOSPC:when=" + std::to_string(failing.n));
        argv.insert(argv.end(), {defmill, in, fifo});
        const RunResult r = run_program(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string got;
        char chunk[4096];
        for (ssize_t k; (k = read(reader, chunk, sizeof chunk)) > 0;)
            got.append(chunk, static_cast<size_t>(k));
        close(reader);
        // The pipe's descriptor is the one its opening returned.  It is
        // asked who it is (not the input?) and then what kind it is: the
        // kind query is the last query of that descriptor before the first
        // write.
        std::string output = "none";
        writes = 0;
        std::map<std::string, int> made;
        Query output_query;
        for (const std::string& line : lines_of(log)) {
            const std::string call = call_in(line);
            if (is_name_of(call, "open") && line.find(fifo) != std::string::npos)
                output = line.substr(line.rfind(' ') + 1);
            if (call == "write" && first_argument_in(line) == output)
                ++writes;
            if (is_name_of(call, "fstat")) {
                const int n = ++made[call];
                if (writes == 0 && first_argument_in(line) == output)
                    output_query = {call, n};
            }
        }
        return std::make_pair(got, output_query);
    };
    int writes_per_line = 0;
    const auto [clean, query] = run(Query{}, writes_per_line);
    EXPECT_EQ(clean, converted);
    ASSERT_GT(query.n, 0) << "no query of the output's kind";
    EXPECT_EQ(writes_per_line, 8 + 1);  // every line, and the closing

    int writes_per_buffer = 0;
    const auto [failed, unused] = run(query, writes_per_buffer);
    (void)unused;
    EXPECT_EQ(failed, converted);
    EXPECT_EQ(writes_per_buffer, static_cast<int>(converted.size() / 128) + 1);
}

// ------------------------------------------------- the surroundings

// A descriptor 0, 1 or 2 closed at start gets /dev/null, so that no file of
// the run takes its number; apart from the use of that handle itself the
// run is unchanged.
TEST_F(DefmillHardening, DefmillWithAClosedStandardHandleAtStartChangesNothingElse)
{
    SKIP_UNLESS_CLOSED_DESCRIPTORS_ARE_KEPT();
    for (int closed : {0, 1, 2}) {
        const std::string at = "defmill with descriptor " + std::to_string(closed) + " closed";
        clear();
        write_file(path("in.h"), header);
        RunOptions options;
        options.cwd = dir;
        options.close_fds = {closed};
        const RunResult r = run_program({defmill, "in.h", "out.inc"}, options);
        EXPECT_EQ(r.exit_code, 0) << at << "\n" << r.err;
        if (closed != 2) {
            EXPECT_EQ(r.err, "") << at;
        }
        EXPECT_EQ(read_file(path("out.inc")), converted) << at;
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in.h", "out.inc"})) << at;
    }
}

// Reading a pipe whose writer has gone is the end of the data, not a
// failure, on standard input and through a name alike.
TEST_F(DefmillHardening, PipeWhoseWriterHasGoneEndsTheData)
{
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string out;
    };
    const Case cases[] = {
        {{}, header, converted},
        {{"/dev/stdin"}, header, converted},
        {{}, "", ""},
        {{"/dev/stdin"}, "", ""},
        {{}, "#define LAST 1", "  LAST                                  = 1;\r\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {defmill};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunOptions options;
        options.input = c.input;  // written, then the writer closes
        const RunResult r = run_program(argv, options);
        EXPECT_EQ(r.exit_code, 0) << c.input;
        EXPECT_EQ(r.err, "") << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
    }
}

}  // namespace

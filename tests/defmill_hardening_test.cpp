// defmill against failing system calls and hostile surroundings: each file
// system call made to fail in turn, closed standard handles at start, a
// pipe whose writer has gone.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

class DefmillHardening : public ScratchDirTest {
protected:
    // defmill's routines with the arguments, in the scratch directory.
    InProcess on(const std::vector<std::string>& args) const
    {
        InProcess setup;
        setup.main = defmill_program_main;
        setup.argv = {defmill};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.options.cwd = dir;
        return setup;
    }
};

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
        InProcess setup = on(s.args);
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
    SKIP_UNLESS_COUNTABLE("the sanitizers make system calls of their own, which no table of the program counts");
    InProcess setup = on({"in.h", "out.inc"});
    setup.prepare = [&] { clear(); write_file(path("in.h"), header); };
    expect_table_counts_every_call(setup);
}

// A clean run reads its input once to the end: one read per 128 bytes and
// the one that finds the end, none more.
TEST_F(DefmillHardening, CleanRunMakesExactlyTheReadsItsInputNeeds)
{
    InProcess setup = on({"in.h", "out.inc"});
    expect_reads_of_every_size(setup, [&](const std::string& lines) { write_file(path("in.h"), lines); });
}

// ------------------------------------------- a name that changes

// The output's name is only a question asked of a directory: someone who can
// write there may point it at the input while the run is under way.  Here
// the run is held right after its first read of the input, before it opens
// the output, and the output's name is made a link to the input; the run
// that goes on must find out through the descriptor it opens, and leave the
// input whole.
TEST_F(DefmillHardening, OutputNamePointedAtTheInputDuringTheRunIsRefused)
{
    std::string big;
    for (int i = 0; i < 40; ++i)
        big += header + "\n";
    const std::string in = path("in.h");
    const std::string out = path("out.inc");
    InProcess setup = on({in, out});
    setup.prepare = [&] { clear(); write_file(in, big); };

    // Which call of the run follows its first read of the input, the
    // descriptor that the first read is made on (nothing else is read).
    const InProcessRun clean = run_in_process(setup);
    ASSERT_EQ(clean.run.exit_code, 0) << clean.run.err;
    const auto first_read = std::find(clean.calls.begin(), clean.calls.end(), "read");
    ASSERT_NE(first_read, clean.calls.end()) << "no read of the input";
    const size_t after = static_cast<size_t>(first_read - clean.calls.begin()) + 1;
    ASSERT_LT(after, clean.calls.size());
    EXPECT_EQ(std::count(clean.calls.begin() + static_cast<long>(after), clean.calls.end(), "openat"), 1)
        << "the output is opened after it";

    // The run again, the name re-pointed before that call.
    CallFault held = call_at(clean, after);
    held.act = [&] { (void)symlink(in.c_str(), out.c_str()); };
    const RunResult r = run_in_process(setup, held).run;
    EXPECT_TRUE(read_file(in) == big) << "the input was changed:\n" << read_file(in).substr(0, 200);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "defmill: " + in + ": input and output are the same file\n");
}

// ----------------------------------------- what only the flush shows

// A failed query of the output's kind counts it as a disk file: a named pipe
// then gets its bytes per 128 and at closing instead of per line.  The bytes
// are the same; only when they leave changes.
TEST_F(DefmillHardening, FailedKindQueryOfTheOutputOnlyChangesWhenItIsFlushed)
{
    const std::string fifo = path("out.fifo");
    write_file(path("in.h"), header);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    InProcess setup = on({"in.h", "out.fifo"});

    // Runs defmill onto the pipe with the fault; gives what came through,
    // the run's calls and the number of writes to the pipe.
    struct Onto {
        std::string got;
        InProcessRun run;
        int writes = 0;
    };
    const auto run = [&](const CallFault& fault) {
        Onto onto;
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0);
        onto.run = run_in_process(setup, fault);
        EXPECT_EQ(onto.run.run.exit_code, 0) << onto.run.run.err;
        char chunk[4096];
        for (ssize_t k; (k = read(reader, chunk, sizeof chunk)) > 0;)
            onto.got.append(chunk, static_cast<size_t>(k));
        close(reader);
        // The pipe is what the first write goes to: nothing else is
        // written before the output's first bytes.
        const auto first_write = std::find(onto.run.calls.begin(), onto.run.calls.end(), "write");
        EXPECT_NE(first_write, onto.run.calls.end());
        const long output = onto.run.first_arguments[static_cast<size_t>(first_write - onto.run.calls.begin())];
        for (size_t i = 0; i < onto.run.calls.size(); ++i)
            onto.writes += onto.run.calls[i] == "write" && onto.run.first_arguments[i] == output ? 1 : 0;
        return std::make_pair(onto, output);
    };
    const auto [clean, output] = run({});
    EXPECT_EQ(clean.got, converted);
    EXPECT_EQ(clean.writes, 8 + 1);  // every line, and the closing

    // The pipe's descriptor is asked who it is (not the input?) and then
    // what kind it is: the kind query is the last query of that descriptor
    // before the first write.
    size_t query = clean.run.calls.size();
    for (size_t i = 0; i < clean.run.calls.size() && clean.run.calls[i] != "write"; ++i)
        if (clean.run.calls[i] == "fstat" && clean.run.first_arguments[i] == output)
            query = i;
    ASSERT_LT(query, clean.run.calls.size()) << "no query of the output's kind";
    CallFault failing = call_at(clean.run, query);
    failing.error = ENOSPC;
    const auto [failed, same_output] = run(failing);
    EXPECT_EQ(same_output, output);
    EXPECT_EQ(failed.got, converted);
    EXPECT_EQ(failed.writes, static_cast<int>(converted.size() / 128) + 1);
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

// Both programs against failing system calls and hostile surroundings: each
// file system call made to fail in turn, closed standard handles at start, a
// pipe whose writer has gone, a large environment.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/run.h"

namespace {

const std::string defmill = DEFMILL_PATH;

// More than one 128-byte buffer, so that the output is written in pieces.
const std::string header =
    "/* ids */\n"
    "#define ID_MAIN 1000\r\n"
    "   #define   ID_ABOUT   1001   /* about */\n"
    "#define\tTAB 1\n"
    "\n"
    "#define ID_A_LONGER_NAME_THAT_FILLS_THE_FIELD 0x7FFF\n"
    "int f(void);\n"
    "#define ID_LAST 9";
const std::string converted =
    "/* ids */\r\n"
    "  ID_MAIN                               = 1000;\r\n"
    "  ID_ABOUT                              = 1001;\r\n"
    "#define\tTAB 1\r\n"
    "\r\n"
    "  ID_A_LONGER_NAME_THAT_FILLS_THE_FIELD = 0x7FFF;\r\n"
    "int f(void);\r\n"
    "  ID_LAST                               = 9;\r\n";

// Five script lines, rule 1 on the second and rule 2 on the fourth.
const std::string script_text =
    "DLGTEMPLATE 100\n"
    "  CONTROL \"Name:\", 101, 8, 140, 40, 8, WC_STATIC, SLS_PRIMARYSCALE2 | DT_LEFT\n"
    "  ENTRYFIELD \"\", 102, 52, 140, 120, 8, ES_MARGIN\n"
    "  CONTROL \"\", 103, 8, 24, 224, 108, WC_NOTEBOOK, BKS_SPIRALBIND | WS_VISIBLE\n"
    "END\n";
const std::string repaired =
    "/* This file has been post-processed by VOK RC Post-processor v1.0 */\r\n"
    "DLGTEMPLATE 100\r\n"
    "  CONTROL \"Name:\", 101, 8, 140, 40, 8, WC_STATIC, SS_TEXT | DT_VCENTER | DT_LEFT\r\n"
    "  ENTRYFIELD \"\", 102, 52, 140, 120, 8, ES_MARGIN\r\n"
    "  CONTROL \"\", 103, 8, 24, 224, 108, WC_NOTEBOOK, BKS_SPIRALBIND | 0x800 | WS_VISIBLE\r\n"
    "END\r\n";
const std::string console = "VOK RC Post-processor v1.0 by Ostrik\r\n\r\n.S.N.\r\n";

std::vector<std::string> lines_of(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The calls through which a program reaches files; a failure of any other
// call is not a file operation's to report.
const std::set<std::string> file_calls = {
    "openat", "open", "read", "write", "close", "fstat", "newfstatat", "statx", "stat", "lstat",
    "fchmod", "ftruncate", "fsync", "fdatasync", "rename", "renameat", "renameat2", "unlink",
    "unlinkat", "readlink", "readlinkat", "lseek", "fcntl", "dup2", "dup3",
};

// One run with the n-th call of one kind failing with ENOSPC.
struct Injected {
    RunResult run;
    std::string call;  // the failed call as strace shows it; empty: there was no n-th call
};

struct Scenario {
    std::string name;
    std::function<void()> prepare;  // lays out the files afresh
    std::vector<std::string> argv;
    RunOptions options;
    // Checks one run; at names the failed call.
    std::function<void(const Injected&, const std::string& at)> check;
};

// The system calls of a run that reach files, by name.
std::set<std::string> file_calls_of(const Scenario& s, const std::string& log)
{
    s.prepare();
    std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", log};
    argv.insert(argv.end(), s.argv.begin(), s.argv.end());
    run_program(argv, s.options);
    std::set<std::string> names;
    for (const std::string& line : lines_of(log)) {
        const std::string name = line.substr(0, line.find('('));
        if (file_calls.count(name))
            names.insert(name);
    }
    return names;
}

// Makes the first, second, ... call of each kind fail in turn until there
// is no such call, and checks every run.  Returns the failures that left
// the run as if nothing had happened, for the record.
std::vector<std::string> fail_each_call(const Scenario& s, const std::string& log)
{
    std::vector<std::string> unnoticed;
    const std::set<std::string> calls = file_calls_of(s, log);
    EXPECT_TRUE(calls.count("openat") && calls.count("read") && calls.count("write")) << s.name;
    for (const std::string& call : calls) {
        for (int n = 1;; ++n) {
            s.prepare();
            // A run that waits for ever ends with 124.
            std::vector<std::string> argv = {"/usr/bin/timeout", "20", "/usr/bin/strace", "-qq", "-o", log,
                                             "-e", "trace=" + call,
                                             "-e", "inject=" + call + ":error=ENOSPC:when=" + std::to_string(n)};
            argv.insert(argv.end(), s.argv.begin(), s.argv.end());
            Injected injected;
            injected.run = run_program(argv, s.options);
            for (const std::string& line : lines_of(log)) {
                if (line.find("(INJECTED)") != std::string::npos)
                    injected.call = line;
            }
            if (injected.call.empty())
                break;
            const std::string at = s.name + ": " + call + " #" + std::to_string(n) + ": " + injected.call;
            s.check(injected, at);
            if (injected.run.exit_code == 0)
                unnoticed.push_back(at);
            if (n == 300) {
                ADD_FAILURE() << "no end of " << call << " calls";
                break;
            }
        }
    }
    return unnoticed;
}

// The dynamic loader's own opens and reads come first; when one fails, the
// program never starts.
bool loader_failed(const RunResult& r)
{
    return r.exit_code == 127 && r.err.find("error while loading shared libraries") != std::string::npos;
}

// One line "program: subject: No space left on device" and the failure's
// number.
void expect_failure_reported(const RunResult& r, const std::string& program,
                             const std::vector<std::string>& subjects, const std::string& at)
{
    EXPECT_EQ(r.exit_code, 28) << at << "\n" << r.err;
    bool named = false;
    for (const std::string& subject : subjects)
        named = named || r.err == program + ": " + subject + ": No space left on device\n";
    EXPECT_TRUE(named) << at << "\n" << r.err;
}

class Hardening : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { remove_tree(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void clear() const
    {
        for (const std::string& name : names_in(dir))
            remove_tree(path(name));
    }
    std::string dir;
};

void record(const std::vector<std::string>& unnoticed)
{
    for (const std::string& at : unnoticed)
        std::cout << "failure without effect: " << at << "\n";
}

// ------------------------------------------------ each call failing

TEST_F(Hardening, DefmillReportsEveryFailedFileCall)
{
#ifdef SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own start-up opens and reads files, and a failure there is theirs";
#endif
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const std::string in = path("in.h");
    const std::string out = path("out.inc");
    const std::string log = make_temp_dir() + "/strace.log";

    Scenario files{"defmill file to file",
                   [&] { clear(); write_file(in, header); },
                   {defmill, in, out},
                   {},
                   [&](const Injected& i, const std::string& at) {
                       EXPECT_EQ(read_file(in), header) << at;
                       if (loader_failed(i.run)) {
                           EXPECT_FALSE(file_exists(out)) << at;
                       } else if (i.run.exit_code == 0) {
                           EXPECT_EQ(read_file(out), converted) << at;
                           EXPECT_EQ(i.run.err, "") << at;
                       } else {
                           expect_failure_reported(i.run, "defmill", {in, out}, at);
                       }
                   }};
    Scenario streams{"defmill standard input to standard output",
                     [] {},
                     {defmill},
                     {},
                     [&](const Injected& i, const std::string& at) {
                         if (loader_failed(i.run))
                             return;
                         if (i.run.exit_code == 0) {
                             EXPECT_EQ(i.run.out, converted) << at;
                             EXPECT_EQ(i.run.err, "") << at;
                         } else {
                             expect_failure_reported(i.run, "defmill", {"standard input", "standard output"}, at);
                         }
                     }};
    streams.options.input = header;
    // Whatever fails, the file that is both input and output stays whole.
    Scenario same{"defmill onto its own input",
                  [&] { clear(); write_file(in, header); },
                  {defmill, in, in},
                  {},
                  [&](const Injected& i, const std::string& at) {
                      EXPECT_EQ(read_file(in), header) << at;
                      EXPECT_NE(i.run.exit_code, 0) << at;
                      if (!loader_failed(i.run) && i.run.exit_code != 1)
                          expect_failure_reported(i.run, "defmill", {in}, at);
                  }};
    for (const Scenario* s : {&files, &streams, &same})
        record(fail_each_call(*s, log));
    remove_tree(log.substr(0, log.rfind('/')));
}

#ifdef VOKRCPP_PATH
TEST_F(Hardening, VokrcppReportsEveryFailedFileCallAndKeepsTheScript)
{
#ifdef SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own start-up opens and reads files, and a failure there is theirs";
#endif
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const std::string script = path("dlg.rc");
    const std::string log = make_temp_dir() + "/strace.log";
    Scenario s{"VOKRCPP",
               [&] { clear(); write_file(script, script_text); },
               {VOKRCPP_PATH, "dlg.rc"},
               {},
               [&](const Injected& i, const std::string& at) {
                   const std::string now = read_file(script);
                   if (i.run.exit_code == 0) {
                       EXPECT_EQ(now, repaired) << at;
                       EXPECT_EQ(i.run.out, console) << at;
                   } else {
                       EXPECT_EQ(now, script_text) << at;
                       RunResult masked = i.run;
                       masked.err = mask_work_names(i.run.err);
                       if (!loader_failed(i.run))
                           expect_failure_reported(masked, "VOKRCPP", {"dlg.rc", "ASTF.XXXXXX", "standard output"}, at);
                   }
                   EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"}) << at;
               }};
    s.options.cwd = dir;
    s.options.stdin_null = true;
    // Whatever fails, a script named like the fixed work file of old is
    // whole, old or new, and is the only file there.
    const std::string work = path("ASTF.$$$");
    Scenario itself{"VOKRCPP on ASTF.$$$",
                    [&] { clear(); write_file(work, script_text); },
                    {VOKRCPP_PATH, "ASTF.$$$"},
                    s.options,
                    [&](const Injected& i, const std::string& at) {
                        const std::string now = read_file(work);
                        EXPECT_EQ(now, i.run.exit_code == 0 ? repaired : script_text) << at;
                        RunResult masked = i.run;
                        masked.err = mask_work_names(i.run.err);
                        if (!loader_failed(i.run) && i.run.exit_code != 0)
                            expect_failure_reported(masked, "VOKRCPP", {"ASTF.$$$", "ASTF.XXXXXX", "standard output"}, at);
                        EXPECT_EQ(names_in(dir), std::vector<std::string>{"ASTF.$$$"}) << at;
                    }};
    // Whatever fails, a FIFO named as the script is refused, never waited on.
    const std::string fifo = path("pipe.rc");
    Scenario pipe{"VOKRCPP on a FIFO",
                  [&] { clear(); ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0); },
                  {VOKRCPP_PATH, "pipe.rc"},
                  s.options,
                  [&](const Injected& i, const std::string& at) {
                      EXPECT_NE(i.run.exit_code, 0) << at;
                      EXPECT_NE(i.run.exit_code, 124) << at;
                      EXPECT_EQ(names_in(dir), std::vector<std::string>{"pipe.rc"}) << at;
                      if (!loader_failed(i.run) && i.run.exit_code != 1)
                          expect_failure_reported(i.run, "VOKRCPP", {"pipe.rc", "standard output"}, at);
                  }};
    for (const Scenario* scenario : {&s, &itself, &pipe})
        record(fail_each_call(*scenario, log));
    remove_tree(log.substr(0, log.rfind('/')));
}
#endif

// ----------------------------------------- what only the flush shows

// A failed query of the output's kind counts it as a disk file: a named pipe
// then gets its bytes per 128 and at closing instead of per line.  The bytes
// are the same; only when they leave changes.
TEST_F(Hardening, FailedKindQueryOfTheOutputOnlyChangesWhenItIsFlushed)
{
#ifdef SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own start-up makes further queries of the same kind";
#endif
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const std::string in = path("in.h");
    const std::string fifo = path("out.fifo");
    const std::string log = path("strace.log");
    write_file(in, header);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // Runs defmill onto the pipe, with the n-th query failing (0: none);
    // gives what came through and the number of writes to the pipe.
    auto run = [&](int n, int& writes) {
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0);
        std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", log, "-e", "trace=openat,newfstatat,write"};
        if (n > 0)
            argv.push_back("-e"), argv.push_back("inject=newfstatat:error=ENOSPC:when=" + std::to_string(n));
        argv.insert(argv.end(), {defmill, in, fifo});
        const RunResult r = run_program(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string got;
        char chunk[4096];
        for (ssize_t k; (k = read(reader, chunk, sizeof chunk)) > 0;)
            got.append(chunk, static_cast<size_t>(k));
        close(reader);
        // The pipe's descriptor is the one its opening returned.
        std::string output = "none";
        writes = 0;
        int fstat_calls = 0;
        int output_query = 0;
        for (const std::string& line : lines_of(log)) {
            if (line.rfind("openat(", 0) == 0 && line.find(fifo) != std::string::npos)
                output = line.substr(line.rfind(' ') + 1);
            if (line.rfind("write(" + output + ",", 0) == 0)
                ++writes;
            if (line.rfind("newfstatat(", 0) == 0) {
                ++fstat_calls;
                if (output_query == 0 && line.rfind("newfstatat(" + output + ", \"\"", 0) == 0)
                    output_query = fstat_calls;
            }
        }
        return std::make_pair(got, output_query);
    };
    int writes_per_line = 0;
    const auto [clean, query] = run(0, writes_per_line);
    EXPECT_EQ(clean, converted);
    ASSERT_GT(query, 0) << "no query of the output's kind";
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
TEST_F(Hardening, ClosedStandardHandleAtStartChangesNothingElse)
{
    struct Case {
        std::string program;
        int closed;
        int exit_code;
        std::string err;
    };
    std::vector<Case> cases = {
        {defmill, 0, 0, ""},
        {defmill, 1, 0, ""},
        {defmill, 2, 0, ""},
    };
#ifdef VOKRCPP_PATH
    cases.push_back({VOKRCPP_PATH, 0, 0, ""});
    cases.push_back({VOKRCPP_PATH, 1, 9, "VOKRCPP: standard output: Bad file descriptor\n"});
    cases.push_back({VOKRCPP_PATH, 2, 0, ""});
#endif
    for (const Case& c : cases) {
        const bool is_defmill = c.program == defmill;
        const std::string at = c.program + " with descriptor " + std::to_string(c.closed) + " closed";
        clear();
        write_file(path("in.h"), header);
        write_file(path("dlg.rc"), script_text);
        RunOptions options;
        options.cwd = dir;
        options.close_fds = {c.closed};
        const RunResult r = is_defmill ? run_program({c.program, "in.h", "out.inc"}, options)
                                       : run_program({c.program, "dlg.rc"}, options);
        EXPECT_EQ(r.exit_code, c.exit_code) << at << "\n" << r.err;
        if (c.closed != 2) {
            EXPECT_EQ(r.err, c.err) << at;
        }
        if (is_defmill) {
            EXPECT_EQ(read_file(path("out.inc")), converted) << at;
            EXPECT_EQ(names_in(dir), (std::vector<std::string>{"dlg.rc", "in.h", "out.inc"})) << at;
        } else {
            EXPECT_EQ(read_file(path("dlg.rc")), c.exit_code == 0 ? repaired : script_text) << at;
            EXPECT_EQ(names_in(dir), (std::vector<std::string>{"dlg.rc", "in.h"})) << at;
            if (c.closed != 1) {
                EXPECT_EQ(r.out, console) << at;
            }
        }
    }
#ifdef VOKRCPP_PATH
    // A refusal with standard error closed: its message cannot land in the
    // script or the work file.
    clear();
    const std::string long_line = std::string(300, 'x') + "\n";
    write_file(path("dlg.rc"), long_line);
    RunOptions options;
    options.cwd = dir;
    options.close_fds = {2};
    EXPECT_EQ(run_program({VOKRCPP_PATH, "dlg.rc"}, options).exit_code, 1);
    EXPECT_EQ(read_file(path("dlg.rc")), long_line);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"});
#endif
}

// Reading a pipe whose writer has gone is the end of the data, not a
// failure, on standard input and through a name alike.
TEST_F(Hardening, PipeWhoseWriterHasGoneEndsTheData)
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

#ifdef VOKRCPP_PATH
// The stack top is where the frame was entered, below the environment: a
// 200 KB environment leaves the stack check alone.
TEST_F(Hardening, LargeEnvironmentLeavesVokrcppsStackCheckAlone)
{
    write_file(path("dlg.rc"), script_text);
    RunOptions options;
    options.cwd = dir;
    options.stdin_null = true;
    for (int i = 0; i < 4; ++i)  // one string may not exceed 128 KiB
        options.env.push_back("BIG" + std::to_string(i) + "=" + std::string(50 * 1024, 'e'));
    const RunResult r = run_program({VOKRCPP_PATH, "dlg.rc"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, console);
    EXPECT_EQ(read_file(path("dlg.rc")), repaired);
}
#endif

}  // namespace

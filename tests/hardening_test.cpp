// Both programs against failing system calls and hostile surroundings: each
// file system call made to fail in turn, closed standard handles at start, a
// pipe whose writer has gone, a large environment.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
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

bool have_strace() { return access("/usr/bin/strace", X_OK) == 0; }

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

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
            std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", log, "-e", "trace=" + call,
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
                       EXPECT_EQ(i.run.out, "VOK RC Post-processor v1.0 by Ostrik\r\n\r\n.S.N.\r\n") << at;
                   } else {
                       EXPECT_EQ(now, script_text) << at;
                       if (!loader_failed(i.run))
                           expect_failure_reported(i.run, "VOKRCPP", {"dlg.rc", "ASTF.$$$", "standard output"}, at);
                   }
                   EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"}) << at;
               }};
    s.options.cwd = dir;
    s.options.stdin_null = true;
    record(fail_each_call(s, log));
    remove_tree(log.substr(0, log.rfind('/')));
}
#endif

}  // namespace

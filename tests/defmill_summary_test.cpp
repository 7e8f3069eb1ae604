// The summary that ends a run of defmill: the define lines that the rule
// damages, counted once by kind (tabs, look-alikes, continued lines,
// function-like macros, comments as values, words dropped), on small
// headers, on the C library's own against a scan of this test's, and with
// the remedies that README.md and defmill(1) show.
#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/defmill_fixture.h"
#include "support/run.h"

namespace {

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

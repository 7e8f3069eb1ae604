// The argument scanner on raw command lines, and the command line that the
// host builds from argv, seen through a real executable.
#include <gtest/gtest.h>

#include "support/str.h"

#include <string>
#include <vector>

#include "frame.h"
#include "support/run.h"

namespace {

// A raw command line: the program name, its zero byte, the argument text,
// and the final zero byte.
std::vector<uint8_t> command_line(const std::string& name, const std::string& text)
{
    std::vector<uint8_t> line(name.begin(), name.end());
    line.push_back(0);
    line.insert(line.end(), text.begin(), text.end());
    line.push_back(0);
    line.push_back(0);  // guard for the look-ahead of two double quotes
    return line;
}

std::vector<std::string> arguments_of(const std::string& text)
{
    const std::vector<uint8_t> line = command_line("prog", text);
    std::vector<std::string> out;
    const int32_t count = count_arguments(line.data());
    for (int32_t i = 1; i <= count; ++i)
        out.push_back(str(argument_at(line.data(), i)));
    return out;
}

TEST(ArgumentScanner, SplitsAndGroupsAsTheRulesSay)
{
    struct Case { std::string text; std::vector<std::string> arguments; };
    const Case cases[] = {
        {"", {}},
        {"a b", {"a", "b"}},
        {"a\tb\x01" "c", {"a", "b", "c"}},                 // control bytes separate
        {"  a   \t  b  ", {"a", "b"}},                      // runs count as one
        {"\"my file.rc\"", {"my file.rc"}},
        {"ab\"c d\"e", {"abc de"}},                         // runs and plain bytes join
        {"x \"\" y", {"x", "y"}},                           // lone "" is no argument
        {"\"open quote takes all", {"open quote takes all"}},
        {"a \"", {"a"}},                                    // a lone quote at the end is empty
        {"\"\"\"\"x", {"x"}},
        {"\xff\x80", {"\xff\x80"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(arguments_of(c.text), c.arguments) << "text: " << c.text;
}

TEST(ArgumentScanner, IndexOutsideTheArgumentsIsEmpty)
{
    const std::vector<uint8_t> line = command_line("prog", "a b");
    EXPECT_EQ(count_arguments(line.data()), 2);
    EXPECT_EQ(str(argument_at(line.data(), 3)), "");
    EXPECT_EQ(str(argument_at(line.data(), -1)), "");
    const std::vector<uint8_t> none = command_line("prog", "");
    EXPECT_EQ(count_arguments(none.data()), 0);
    EXPECT_EQ(str(argument_at(none.data(), 1)), "");
}

TEST(ArgumentScanner, QuotedProgramNameKeepsItsBlank)
{
    const std::vector<uint8_t> line = command_line("\"/my dir/prog\"", "a");
    EXPECT_EQ(count_arguments(line.data()), 1);
    EXPECT_EQ(str(argument_at(line.data(), 1)), "a");
}

TEST(ArgumentScanner, LongArgumentIsCutAndScanGoesOnBehindIt)
{
    const std::string long_argument(300, 'x');
    EXPECT_EQ(arguments_of(long_argument + " b"), (std::vector<std::string>{std::string(255, 'x'), "b"}));
}

// fault_probe args: writes arg_count, then arg_string 0 .. count + 1.
std::vector<std::string> probe_lines(const std::vector<std::string>& argv)
{
    const RunResult r = run_program(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t end = r.out.find("\r\n", at);
        lines.push_back(r.out.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;  // a last line without its end
        at = end + 2;
    }
    return lines;
}

TEST(CommandLine, EveryArgvElementArrivesUnchanged)
{
    const std::vector<std::string> lines =
        probe_lines({FAULT_PROBE_PATH, "args", "my file.rc", "tab\there", " lead", "plain"});
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "5");
    EXPECT_EQ(lines[1], FAULT_PROBE_PATH);  // the program file, not argv[0]
    EXPECT_EQ(lines[2], "args");
    EXPECT_EQ(lines[3], "my file.rc");
    EXPECT_EQ(lines[4], "tab\there");
    EXPECT_EQ(lines[5], " lead");
    EXPECT_EQ(lines[6], "plain");
    EXPECT_EQ(lines[7], "");
}

TEST(CommandLine, ArgumentZeroIsTheProgramFileWhateverArgvZeroSays)
{
    // Through a symbolic link with a blank in its name.
    const std::string dir = make_temp_dir();
    const std::string link = dir + "/my probe";
    ASSERT_EQ(symlink(FAULT_PROBE_PATH, link.c_str()), 0);
    const std::vector<std::string> lines = probe_lines({link, "args", "x"});
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "2");
    EXPECT_EQ(lines[1], FAULT_PROBE_PATH);
    EXPECT_EQ(lines[3], "x");
    remove_tree(dir);
}

TEST(CommandLine, ArgumentsTheTextCannotCarryEndTheRunBeforeAnyFile)
{
    struct Case { std::string argument; std::string message; };
    const Case cases[] = {
        {"", "fault_probe: argument 2: empty\n"},
        {"a\"b", "fault_probe: argument 2: holds a double quote\n"},
        {std::string(256, 'n'), "fault_probe: argument 2: longer than 255 bytes\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = run_program({FAULT_PROBE_PATH, "args", c.argument, "z"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
    const RunResult fits = run_program({FAULT_PROBE_PATH, "args", std::string(255, 'n')});
    EXPECT_EQ(fits.exit_code, 0);
}

}  // namespace

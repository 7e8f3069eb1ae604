// The converter's word splitter and define-line rewrite.
#include <gtest/gtest.h>

#include "support/str.h"

#include <string>

#include "defmill.h"
#include "frame.h"

namespace {

// The routines call stack_check, and no frame has recorded a stack in this
// test program.
class StackCheckOff : public ::testing::Environment {
    void SetUp() override { turn_stack_check_off(); }
};
const auto* const stack_check_off = ::testing::AddGlobalTestEnvironment(new StackCheckOff);

std::string converted(const std::string& line)
{
    Str255 s = s255(line);
    convert_define_line(s);
    return str(s);
}

std::string fill_to_40(const std::string& head) { return head + std::string(head.size() < 40 ? 40 - head.size() : 0, ' '); }

TEST(GetWord, SplitsAtBlanksOnly)
{
    struct Case { std::string line; uint32_t n; std::string word; };
    const Case cases[] = {
        {"#define A 1", 1, "#define"},
        {"   lead  two", 2, "two"},
        {"a\tb c", 1, "a\tb"},      // a tab is an ordinary byte
        {"a b ", 3, ""},            // two words and a blank: word 3 is empty
        {"a b", 3, ""},             // fewer words than asked: empty
        {"", 1, ""},
        {"one", 2, ""},
        {"\xa0 \xff\x80", 1, "\xa0"},     // 0xA0 is no blank, whatever a code page makes of it
        {"\xa0 \xff\x80", 2, "\xff\x80"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str(get_word(s255(c.line), c.n)), c.word) << '"' << c.line << "\" word " << c.n;
}

TEST(GetWord, LastWordRunsToTheEndOfAFullLine)
{
    const std::string line = "x " + std::string(253, 'w');
    EXPECT_EQ(str(get_word(s255(line), 2)), std::string(253, 'w'));
}

TEST(ConvertDefineLine, RewritesDefineLines)
{
    struct Case { std::string line; std::string result; };
    const Case cases[] = {
        {"#define ABC 12", fill_to_40("  ABC") + "= 12;"},
        {"    #define   ABC    12", fill_to_40("  ABC") + "= 12;"},
        {"#define ABC 12 /* comment */", fill_to_40("  ABC") + "= 12;"},
        {"#define ABC (1 + 2)", fill_to_40("  ABC") + "= (1;"},
        {"#define NAME", fill_to_40("  NAME") + "= ;"},
        {"#define", fill_to_40("  ") + "= ;"},
        {"#define N\tV", fill_to_40("  N\tV") + "= ;"},
        {"#define " + std::string(37, 'n') + " 1", "  " + std::string(37, 'n') + " = 1;"},
        {"#define " + std::string(38, 'n') + " 1", "  " + std::string(38, 'n') + "= 1;"},
        {"#define " + std::string(45, 'n') + " 1", "  " + std::string(45, 'n') + "= 1;"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(converted(c.line), c.result) << c.line;
    EXPECT_EQ(converted("#define ABC 12").size(), 45u);
}

// Bytes 0x80 to 0xFF are bytes like any other: part of a word, never a
// blank, counted one each towards column 40.  Each of them as a name and
// inside a value, and some with blanks and tabs around them.
TEST(ConvertDefineLine, BytesAbove127AreWordBytesLikeAnyOther)
{
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        const std::string b(1, static_cast<char>(byte));
        EXPECT_EQ(converted("#define " + b + " " + b + "1" + b), fill_to_40("  " + b) + "= " + b + "1" + b + ";")
            << byte;
        EXPECT_EQ(converted("#define N" + b + "N V"), fill_to_40("  N" + b + "N") + "= V;") << byte;
    }
    struct Case { std::string line; std::string result; };
    const std::string e_acute = "\xc3\xa9";  // two bytes in UTF-8
    const Case cases[] = {
        {"   #define   caf" + e_acute + "   \xff\x80   /* \xe9t\xe9 */", fill_to_40("  caf" + e_acute) + "= \xff\x80;"},
        {"#define \xa0\t\xa0 1", fill_to_40("  \xa0\t\xa0") + "= 1;"},
        {"#define N \t\x80\t", fill_to_40("  N") + "= \t\x80\t;"},
        {"#define\xa0N 1", "#define\xa0N 1"},  // the first word is not #define
        // 37 bytes (36 characters in UTF-8): one blank, as for any name of 37 bytes.
        {"#define " + std::string(18, 'n') + e_acute + std::string(17, 'n') + " 1",
         "  " + std::string(18, 'n') + e_acute + std::string(17, 'n') + " = 1;"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(converted(c.line), c.result) << c.line;
}

TEST(ConvertDefineLine, LeavesOtherLinesAlone)
{
    const std::string lines[] = {
        "", "    ", "#define\tA 1", "#DEFINE A 1", "# define A 1", "#defined A 1", "#definex", "int x;",
        std::string(255, 'z'),
    };
    for (const std::string& line : lines) {
        Str255 s = s255(line);
        EXPECT_FALSE(convert_define_line(s));
        EXPECT_EQ(str(s), line);
    }
}

TEST(ConvertDefineLine, LongValueIsCutAt255AndSaysSo)
{
    const std::string value(213, 'v');
    Str255 s = s255("#define N " + value);
    EXPECT_TRUE(convert_define_line(s));
    EXPECT_EQ(str(s), fill_to_40("  N") + "= " + value.substr(0, 213));  // 255 bytes, ";" lost
    EXPECT_EQ(s.len, 255);

    Str255 fits = s255("#define N " + std::string(212, 'v'));
    EXPECT_FALSE(convert_define_line(fits));
    EXPECT_EQ(fits.len, 255);
    EXPECT_EQ(fits.data[254], ';');
}

}  // namespace

// VOKRCPP's string operations, its rewrite rules and its fixed texts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "support/str.h"
#include "vokrcpp.h"

namespace {

TEST(FindStr, GivesTheLeftmostPositionOrZero)
{
    struct Case { std::string pattern, text; int32_t position; };
    const Case cases[] = {
        {"", "abc", 0},            // an empty pattern is never found
        {"", "", 0},
        {"abcd", "abc", 0},        // longer than the text
        {"bc", "abcbc", 2},
        {"ab", "abc", 1},
        {"bc", "abc", 2},          // at the very end
        {"abc", "abc", 1},
        {"aab", "aaab", 2},        // a first byte that matches, then the rest fails
        {"x", "abc", 0},
        {"ABC", "abc", 0},         // case matters
        {std::string("\0b", 2), std::string("a\0b", 3), 2},
        {"\xff", "a\x80\xff", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_str(s255(c.pattern), s255(c.text)), c.position)
            << "'" << c.pattern << "' in '" << c.text << "'";
}

TEST(DeleteStr, RemovesCountBytesFromIndex)
{
    struct Case { int32_t index, count; std::string result; };
    const Case cases[] = {
        {3, 2, "abef"},
        {5, 10, "abcd"},           // a count past the end removes the rest
        {7, 1, "abcdef"},          // an index past the end changes nothing
        {3, 0, "abcdef"},
        {3, -1, "abcdef"},
        {0, 2, "abcdef"},
        {-4, 2, "abcdef"},
        {1, 6, ""},
        {1, 1, "bcdef"},
        {6, 1, "abcde"},
        {2, 2147483647, "a"},      // index + count beyond 32 bits
    };
    for (const Case& c : cases) {
        Str255 s = s255("abcdef");
        delete_str(s, c.index, c.count);
        EXPECT_EQ(str(s), c.result) << "index " << c.index << " count " << c.count;
    }
}

TEST(InsertStr, InsertsBeforeTheIndexAndAppendsPastTheEnd)
{
    struct Case { int32_t index; std::string result; };
    const Case cases[] = {
        {2, "aXYbc"}, {0, "XYabc"}, {1, "XYabc"}, {-7, "XYabc"},
        {3, "abXYc"}, {4, "abcXY"}, {9, "abcXY"},
    };
    for (const Case& c : cases) {
        Str255 target = s255("abc");
        EXPECT_TRUE(insert_str(s255("XY"), target, c.index));
        EXPECT_EQ(str(target), c.result) << "index " << c.index;
    }
}

TEST(InsertStr, KeepsTheFirst255BytesAndSaysSo)
{
    Str255 target = s255(std::string(254, 'a'));
    EXPECT_FALSE(insert_str(s255("XY"), target, 1));
    EXPECT_EQ(str(target), "XY" + std::string(253, 'a'));

    target = s255(std::string(253, 'a'));
    EXPECT_TRUE(insert_str(s255("XY"), target, 300));
    EXPECT_EQ(str(target), std::string(253, 'a') + "XY");
}

TEST(InsertStr, SourceAndTargetMayBeOneString)
{
    Str255 s = s255("abc");
    EXPECT_TRUE(insert_str(s, s, 2));
    EXPECT_EQ(str(s), "aabcbc");
}

TEST(RepairLine, AppliesTheFirstRuleThatMatches)
{
    struct Case { std::string line, result; char mark; };
    const Case cases[] = {
        {"WC_STATIC, SLS_PRIMARYSCALE2 | DT_LEFT | WS_VISIBLE",
         "WC_STATIC, SS_TEXT | DT_VCENTER | DT_LEFT | WS_VISIBLE", 'S'},
        {"SLS_PRIMARYSCALE2", "SLS_PRIMARYSCALE2", '.'},             // no blank and bar behind
        {"SLS_PRIMARYSCALE2, X", "SLS_PRIMARYSCALE2, X", '.'},
        {"SLS_PRIMARYSCALE2  | X", "SLS_PRIMARYSCALE2  | X", '.'},   // two blanks
        {"BKS_SPIRALBIND | SLS_PRIMARYSCALE2 |", "BKS_SPIRALBIND | SS_TEXT | DT_VCENTER |", 'S'},
        {"WC_NOTEBOOK, BKS_SPIRALBIND | WS_VISIBLE",
         "WC_NOTEBOOK, BKS_SPIRALBIND | 0x800 | WS_VISIBLE", 'N'},
        {"BKS_SPIRALBIND BKS_SPIRALBIND", "BKS_SPIRALBIND | 0x800 BKS_SPIRALBIND", 'N'},
        {"bks_spiralbind", "bks_spiralbind", '.'},
        {"XBKS_SPIRALBINDY", "XBKS_SPIRALBIND | 0x800Y", 'N'},       // inside a longer word
        {"BKS_SPIRALBIND", "BKS_SPIRALBIND | 0x800", 'N'},           // at position 1
        {"BKS_SPIRALBIND | 0x800", "BKS_SPIRALBIND | 0x800 | 0x800", 'N'},
        {"SS_TEXT | DT_VCENTER | x", "SS_TEXT | DT_VCENTER | x", '.'},
        {"SLS_PRIMARYSCALE2 | SLS_PRIMARYSCALE2 |", "SS_TEXT | DT_VCENTER | SLS_PRIMARYSCALE2 |", 'S'},
        {"/* SLS_PRIMARYSCALE2 | */", "/* SS_TEXT | DT_VCENTER | */", 'S'},  // syntax is ignored
        {"", "", '.'},
    };
    for (const Case& c : cases) {
        Str255 line = s255(c.line);
        bool cut = true;
        EXPECT_EQ(repair_line(line, cut), c.mark) << c.line;
        EXPECT_EQ(str(line), c.result) << c.line;
        EXPECT_FALSE(cut) << c.line;
    }
}

TEST(RepairLine, SaysWhenTheRewriteWasCut)
{
    struct Case { std::string line; size_t length; bool cut; };
    const Case cases[] = {
        {std::string(233, 'a') + "SLS_PRIMARYSCALE2 |", 255, false},   // 252 + 3
        {std::string(234, 'a') + "SLS_PRIMARYSCALE2 |", 255, true},    // 253 + 3
        {std::string(233, 'a') + "BKS_SPIRALBIND", 255, false},        // 247 + 8
        {std::string(234, 'a') + "BKS_SPIRALBIND", 255, true},         // 248 + 8
        {"BKS_SPIRALBIND" + std::string(241, 'a'), 255, true},         // the cut is at the end
    };
    for (const Case& c : cases) {
        Str255 line = s255(c.line);
        bool cut = !c.cut;
        repair_line(line, cut);
        EXPECT_EQ(cut, c.cut) << c.line.size() << " bytes";
        EXPECT_EQ(line.len, c.length);
    }
}

TEST(Texts, AreByteForByteTheProgramsOwn)
{
    EXPECT_STREQ(banner, "VOK RC Post-processor v1.0 by Ostrik");
    EXPECT_EQ(strlen(banner), 36u);
    EXPECT_STREQ(header_line, "/* This file has been post-processed by VOK RC Post-processor v1.0 */");
    EXPECT_EQ(strlen(header_line), 69u);
    EXPECT_STREQ(work_file_stem, "ASTF.");

    const char* const expected[usage_lines] = {
        "usage: VOKRCPP <file.rc>",
        "",
        "The program reads the resource file created by VOK,",
        "and makes the following changes in it:",
        " - Replaces \"SLS_PRIMARYSCALE2 |\" with \"SS_TEXT | DT_VCENTER\"",
        "   because VOK makes this mistake for autosized static texts.",
        " - Replaces \"BKS_SPIRALBIND\" with \"BKS_SPIRALBIND | 0x800\", so",
        "   the notebooks created with VOK will be Warp4 style notebooks",
        "   on Warp4+ systems. (Remember to set Spiral Bind flag for your",
        "   notebook controls!",
    };
    const size_t lengths[usage_lines] = {24, 0, 51, 38, 61, 61, 62, 63, 64, 21};
    for (int i = 0; i < usage_lines; ++i) {
        EXPECT_STREQ(usage_text[i], expected[i]) << "usage line " << i + 3;
        EXPECT_EQ(strlen(usage_text[i]), lengths[i]) << "usage line " << i + 3;
    }
}

}  // namespace

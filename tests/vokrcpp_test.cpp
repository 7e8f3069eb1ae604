// VOKRCPP's string operations and its rewrite rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

// The plain rule: the leftmost place, counted from 1; 0 for none and for
// an empty pattern.
int32_t leftmost(const std::string& pattern, const std::string& text)
{
    const size_t at = text.find(pattern);
    return pattern.empty() || at == std::string::npos ? 0 : static_cast<int32_t>(at) + 1;
}

// Every place of every pattern in texts of every length: with bytes that
// are all different, a slice of the text is found where it was taken, and
// the slice with its first or its last byte changed is found nowhere (all
// but that byte match there).  Then the near misses: a text of 'a's, in
// which the pattern "a...ab" matches up to its last byte at every place
// before the one where it lies.
TEST(FindStr, EveryPlaceOfEveryPatternInTextsOfEveryLength)
{
    std::string distinct;
    for (int i = 1; i <= 255; ++i)
        distinct += static_cast<char>(i);  // byte 0 does not occur
    for (size_t length = 0; length <= 255; ++length) {
        const std::string text = distinct.substr(0, length);
        const Str255 t = s255(text);
        for (size_t size = 0; size <= length; ++size) {
            for (size_t place = 1; place + size <= length + 1; ++place) {
                std::string pattern = text.substr(place - 1, size);
                ASSERT_EQ(find_str(s255(pattern), t), leftmost(pattern, text))
                    << size << " bytes at " << place << " of " << length;
                if (size == 0)
                    break;
                for (const size_t changed : {size_t{0}, size - 1}) {
                    std::string missing = pattern;
                    missing[changed] = 0;
                    ASSERT_EQ(find_str(s255(missing), t), 0)
                        << size << " bytes at " << place << " of " << length << ", byte " << changed << " changed";
                }
            }
        }
    }
    for (size_t length = 1; length <= 255; ++length) {
        for (const size_t size : {1u, 2u, 3u, 8u, 16u, 17u, 32u, 100u, 255u}) {
            if (size > length)
                break;
            const std::string pattern = std::string(size - 1, 'a') + "b";
            ASSERT_EQ(find_str(s255(pattern), s255(std::string(length, 'a'))), 0) << size << " in " << length;
            for (size_t place = 1; place + size <= length + 1; ++place) {
                std::string text(length, 'a');
                text[place + size - 2] = 'b';
                ASSERT_EQ(find_str(s255(pattern), s255(text)), static_cast<int32_t>(place))
                    << size << " bytes at " << place << " of " << length;
            }
        }
    }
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

// Every index into strings of every length, with counts and sources of
// the lengths at which the moving of bytes changes its steps (up to 7, 8
// to 16, 17 to 32, longer), bytes in both directions; the bytes are all
// different, so that a byte in the wrong place shows.
TEST(DeleteStrAndInsertStr, MoveEveryByteToItsPlace)
{
    std::string bytes;
    for (int i = 0; i < 255; ++i)
        bytes += static_cast<char>(i + 1);
    const int32_t sizes[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 64, 100, 254, 255};
    for (size_t length = 0; length <= 255; ++length) {
        const std::string text = bytes.substr(0, length);
        for (int32_t index = 1; index <= static_cast<int32_t>(length) + 1; ++index) {
            for (const int32_t size : sizes) {
                std::string deleted = text;
                if (static_cast<size_t>(index) <= length)
                    deleted.erase(static_cast<size_t>(index - 1), static_cast<size_t>(size));
                Str255 d = s255(text);
                delete_str(d, index, size);
                ASSERT_EQ(str(d), deleted) << length << " bytes, index " << index << " count " << size;

                const std::string source(static_cast<size_t>(size), '\xff');
                std::string inserted = text;
                inserted.insert(static_cast<size_t>(index - 1), source);
                Str255 i = s255(text);
                ASSERT_EQ(insert_str(s255(source), i, index), inserted.size() <= 255);
                ASSERT_EQ(str(i), inserted.substr(0, 255)) << length << " bytes, index " << index << " source " << size;
            }
        }
    }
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

// The line as the rules make it, from the leftmost occurrences.
std::string repaired(const std::string& line, char& mark)
{
    std::string result = line;
    mark = '.';
    if (const size_t at = line.find("SLS_PRIMARYSCALE2 |"); at != std::string::npos) {
        result.replace(at, 19, "SS_TEXT | DT_VCENTER |");
        mark = 'S';
    } else if (const size_t at2 = line.find("BKS_SPIRALBIND"); at2 != std::string::npos) {
        result.insert(at2 + 14, " | 0x800");
        mark = 'N';
    }
    if (result.size() > 255)
        result.resize(255);
    return result;
}

void expect_repaired(const std::string& line)
{
    char mark = 0;
    const std::string result = repaired(line, mark);
    Str255 s = s255(line);
    bool cut = false;
    ASSERT_EQ(repair_line(s, cut), mark) << line;
    ASSERT_EQ(str(s), result) << line;
}

// Each pattern at every place of lines of every length, in fillers that do
// and do not hold the pattern's bytes; either pattern alone and both, in
// either order, next to each other or far apart.
TEST(RepairLine, FindsThePatternsAtEveryPlace)
{
    const std::string patterns[] = {"SLS_PRIMARYSCALE2 |", "BKS_SPIRALBIND"};
    const std::string fillers[] = {"x", "_A", "P", "S_xxxxA_", "BKS_SPIRALBIN", "SLS_PRIMARYSCALE2 ", "LS_PRIMARYSCALE2 |"};
    for (const std::string& unit : fillers) {
        std::string filler;
        while (filler.size() < 255)
            filler += unit;
        for (size_t length = 0; length <= 255; ++length) {
            const std::string plain = filler.substr(0, length);
            expect_repaired(plain);
            for (const std::string& pattern : patterns)
                for (size_t place = 0; place + pattern.size() <= length; ++place)
                    expect_repaired(std::string(plain).replace(place, pattern.size(), pattern));
        }
    }
    for (size_t first = 0; first + 33 <= 255; ++first)
        for (size_t second = 0; second + 33 <= 255; ++second) {
            std::string line(255, 'x');
            line.replace(first, 14, "BKS_SPIRALBIND");
            if (second + 19 <= first || second >= first + 14)
                line.replace(second, 19, "SLS_PRIMARYSCALE2 |");
            expect_repaired(line);
            expect_repaired(line.substr(0, std::max(first, second) + 19));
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

}  // namespace

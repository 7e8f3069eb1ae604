/*
 * Checks that counted strings cut at 255 bytes and report the cut by returning false, hold a zero
 * byte like any other, and order by unsigned byte.
 */
#include <gtest/gtest.h>

#include "support/str.h"

#include <string>

#include "str255.h"

namespace {

TEST(Str255, AssignAndJoinKeepTheFirst255Bytes)
{
    Str255 s;
    const std::string long_text(300, 'x');
    EXPECT_FALSE(str_assign(s, long_text.data(), long_text.size()));
    EXPECT_EQ(s.len, 255);

    Str255 a = s255(std::string(250, 'a'));
    // 250 bytes leave room for five of the ten digits, so 01234 is kept and the result is false.
    EXPECT_FALSE(str_append(a, s255("0123456789")));
    EXPECT_EQ(str(a), std::string(250, 'a') + "01234");
    EXPECT_FALSE(str_append_char(a, 'z'));

    Str255 b = s255("ab");
    EXPECT_TRUE(str_append(b, s255("cd")));
    EXPECT_EQ(str(b), "abcd");
}

TEST(Str255, AnyByteValueIncludingZero)
{
    // The length 4 keeps the bytes after the zero; the split literal stops b from being read as a
    // hex digit of \xff.
    const std::string bytes("a\0\xff" "b", 4);
    Str255 s = s255(bytes);
    EXPECT_EQ(str(s), bytes);
    str_from_char(s, 0);
    EXPECT_EQ(s.len, 1);
    EXPECT_EQ(s.data[0], 0);
}

TEST(Str255, ComparesUnsignedBytesAndShorterPrefixIsSmaller)
{
    struct Case { const char* a; const char* b; int sign; };
    const Case cases[] = {
        {"abc", "abc", 0},
        {"ab", "abc", -1},       // a beginning is the smaller
        {"abd", "abc", 1},
        {"\x80", "\x7f", 1},     // bytes are unsigned
        {"ABC", "abc", -1},      // case matters
        {"", "", 0},
        {"", "a", -1},
    };
    for (const Case& c : cases) {
        const int order = str_compare(s255(c.a), s255(c.b));
        // Reduces order to -1, 0 or 1, so only its sign is tested.
        EXPECT_EQ((order > 0) - (order < 0), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(str_equal(s255(c.a), s255(c.b)), c.sign == 0);
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "str255.h"

namespace {

Str255 make(const std::string& text)
{
    Str255 s;
    str_assign(s, text.data(), text.size());
    return s;
}

std::string text_of(const Str255& s) { return std::string(reinterpret_cast<const char*>(s.data), s.len); }

TEST(Str255, AssignAndJoinKeepTheFirst255Bytes)
{
    Str255 s;
    const std::string long_text(300, 'x');
    EXPECT_FALSE(str_assign(s, long_text.data(), long_text.size()));
    EXPECT_EQ(s.len, 255);

    Str255 a = make(std::string(250, 'a'));
    EXPECT_FALSE(str_append(a, make("0123456789")));
    EXPECT_EQ(text_of(a), std::string(250, 'a') + "01234");
    EXPECT_FALSE(str_append_char(a, 'z'));

    Str255 b = make("ab");
    EXPECT_TRUE(str_append(b, make("cd")));
    EXPECT_EQ(text_of(b), "abcd");
}

TEST(Str255, AnyByteValueIncludingZero)
{
    const std::string bytes("a\0\xff" "b", 4);
    Str255 s = make(bytes);
    EXPECT_EQ(text_of(s), bytes);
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
        const int order = str_compare(make(c.a), make(c.b));
        EXPECT_EQ((order > 0) - (order < 0), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(str_equal(make(c.a), make(c.b)), c.sign == 0);
    }
}

}  // namespace

/*
 * Builds and compares counted strings in place: bytes go into data first, then len is set, and
 * bytes behind len keep old contents that comparisons ignore.
 */
#include "str255.h"

#include <string.h>

bool str_assign(Str255& s, const void* p, size_t n)
{
    const size_t kept = n > str_max ? str_max : n;
    // The source may overlap s.data, as when s is assigned a tail of itself.
    memmove(s.data, p, kept);
    s.len = static_cast<uint8_t>(kept);
    return n <= str_max;
}

bool str_assign_cstr(Str255& s, const char* text)
{
    return str_assign(s, text, strlen(text));
}

void str_from_char(Str255& s, uint8_t c)
{
    s.data[0] = c;
    s.len = 1;
}

bool str_append_bytes(Str255& s, const void* p, size_t n)
{
    // With len 250 and n 10, room is 5: five bytes are kept, len becomes 255 and the result is
    // false.
    const size_t room = str_max - s.len;
    const size_t kept = n > room ? room : n;
    memmove(s.data + s.len, p, kept);
    s.len = static_cast<uint8_t>(s.len + kept);
    return n <= room;
}

bool str_append(Str255& s, const Str255& t)
{
    return str_append_bytes(s, t.data, t.len);
}

bool str_append_char(Str255& s, uint8_t c)
{
    if (s.len == str_max)
        return false;
    // At len 255 this would store behind data and wrap len to 0, hence the test above.
    s.data[s.len++] = c;
    return true;
}

int str_compare(const Str255& a, const Str255& b)
{
    const int common = a.len < b.len ? a.len : b.len;
    const int order = memcmp(a.data, b.data, static_cast<size_t>(common));
    if (order != 0)
        return order;
    // Reached when the common bytes agree, so "ab" against "abc" gives -1.
    return a.len - b.len;
}

bool str_equal(const Str255& a, const Str255& b)
{
    return a.len == b.len && memcmp(a.data, b.data, a.len) == 0;
}

bool str_equal_cstr(const Str255& a, const char* text)
{
    const size_t n = strlen(text);
    return a.len == n && memcmp(a.data, text, n) == 0;
}

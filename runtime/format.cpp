/*
 * Digits go straight into the caller's buffer and the byte count comes back, so callers append by
 * advancing the pointer.
 */
#include "format.h"

size_t put_unsigned(char* to, uint64_t value)
{
    // The largest uint64_t has 20 digits; they arrive lowest first.
    char digits[20];
    size_t n = 0;
    // Tested after the body, so 0 still yields one digit.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    size_t written = 0;
    while (n > 0)
        to[written++] = digits[--n];
    return written;
}

size_t put_decimal(char* to, int64_t value)
{
    if (value >= 0)
        return put_unsigned(to, static_cast<uint64_t>(value));
    to[0] = '-';
    // The magnitude of the most negative value does not fit an int64_t.
    return 1 + put_unsigned(to + 1, 0 - static_cast<uint64_t>(value));
}

size_t put_hex8(char* to, uint32_t value)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 7; i >= 0; --i) {
        to[i] = hex[value & 0xF];
        value >>= 4;
    }
    return 8;
}

// Numbers written by hand into a caller's buffer: no locale, no allocation,
// nothing that is unsafe inside a signal handler.
#pragma once

#include <stddef.h>
#include <stdint.h>

// value in decimal without leading zeros or fill; returns the bytes written
// (at most 20).  Nothing is terminated.
size_t put_unsigned(char* to, uint64_t value);

// The same with a minus sign in front of a negative value (at most 20 bytes).
size_t put_decimal(char* to, int64_t value);

// value as 8 hexadecimal digits, zero-filled, letters in upper case.
size_t put_hex8(char* to, uint32_t value);

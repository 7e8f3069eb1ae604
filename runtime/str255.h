// Str255: a counted string of 0 to 255 bytes.
//
// Any byte value may occur; there is no terminator.  Positions are counted
// from 1.  Assigning or joining keeps the first 255 bytes and drops the rest;
// every operation that can drop bytes says whether it did, so that a caller
// that must not lose data can tell.
#pragma once

#include <stdint.h>
#include <stddef.h>

inline constexpr int str_max = 255;

struct Str255 {
    uint8_t len;
    uint8_t data[str_max];
};

// The byte at position pos (1 to len).
inline uint8_t str_at(const Str255& s, int pos) { return s.data[pos - 1]; }

inline void str_clear(Str255& s) { s.len = 0; }

// s := the n bytes at p, cut to 255.  Returns false when bytes were dropped.
bool str_assign(Str255& s, const void* p, size_t n);

// s := a zero-terminated text, cut to 255.
bool str_assign_cstr(Str255& s, const char* text);

// s := the single byte c.
void str_from_char(Str255& s, uint8_t c);

// s := s + t, cut to 255.  Returns false when bytes were dropped.
bool str_append(Str255& s, const Str255& t);
bool str_append_bytes(Str255& s, const void* p, size_t n);
bool str_append_char(Str255& s, uint8_t c);

// Byte-wise comparison of unsigned bytes; a proper beginning is the smaller.
// Result below, equal to or above 0.
int str_compare(const Str255& a, const Str255& b);

bool str_equal(const Str255& a, const Str255& b);
bool str_equal_cstr(const Str255& a, const char* text);

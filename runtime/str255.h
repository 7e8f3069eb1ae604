// Str255: a counted string of 0 to 255 bytes.
//
// Any byte value may occur; there is no terminator.  Positions are counted
// from 1.  Assigning or joining keeps the first 255 bytes and drops the rest;
// every operation that can drop bytes says whether it did, so that a caller
// that must not lose data can tell.
#pragma once

#include <stdint.h>
#include <stddef.h>
#include <string.h>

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

// memmove for the bytes of Str255 values (n at most 255), without a call:
// up to 32 bytes in at most two overlapping loads of one size, both made
// before either store; more in pieces of 16 bytes, each piece read before
// any write that could reach it.  No byte is read or written outside the n
// at from and at to.
inline void str_move(uint8_t* to, const uint8_t* from, size_t n)
{
    if (n < 4) {
        if (n > 0) {
            const uint8_t first = from[0], middle = from[n / 2], last = from[n - 1];
            to[0] = first;
            to[n / 2] = middle;
            to[n - 1] = last;
        }
        return;
    }
    if (n < 8) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + n - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + n - 4, &tail, 4);
        return;
    }
    if (n <= 16) {
        uint64_t head, tail;
        memcpy(&head, from, 8);
        memcpy(&tail, from + n - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + n - 8, &tail, 8);
        return;
    }
    uint8_t head[16], tail[16];
    memcpy(head, from, 16);
    memcpy(tail, from + n - 16, 16);
    if (n > 32) {
        if (reinterpret_cast<uintptr_t>(to) < reinterpret_cast<uintptr_t>(from)) {
            // To the left: the pieces from the front; the last 16 bytes
            // were read first.
            for (size_t i = 16; i + 16 < n; i += 16) {
                uint8_t piece[16];
                memcpy(piece, from + i, 16);
                memcpy(to + i, piece, 16);
            }
        } else {
            // To the right: the pieces from the back; the first 16 bytes
            // were read first.
            for (size_t i = n - 16; i > 16; i -= 16) {
                uint8_t piece[16];
                memcpy(piece, from + i - 16, 16);
                memcpy(to + i - 16, piece, 16);
            }
        }
    }
    memcpy(to, head, 16);
    memcpy(to + n - 16, tail, 16);
}

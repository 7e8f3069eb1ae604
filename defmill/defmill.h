// The header converter's two routines.
#pragma once

#include <stdint.h>

#include "str255.h"

// The n-th blank-separated word of text (n from 1); the empty word when the
// line has fewer words.  Only byte 32 is a blank.
Str255 get_word(Str255 text, uint32_t n);

// Rewrites a define line into a declaration in place; any other line stays.
// Returns true when the declaration was cut at 255 bytes; *converted, when
// given, tells whether the line was a define line.
bool convert_define_line(Str255& text, bool* converted = nullptr);

// The header converter's two routines.
#pragma once

#include <stdint.h>

#include "str255.h"

// The n-th blank-separated word of text (n from 1); the empty word when the
// line has fewer words.  Only byte 32 is a blank.
Str255 get_word(Str255 text, uint32_t n);

// What convert_define_line found.  A look-alike is a line that a C compiler
// reads as a define and the rule does not: blanks and tabs, "#", blanks and
// tabs, "define", then a blank, a tab or the line's end (so a tab after the
// keyword, a blank after the "#", or a tab in front of it).  A define line
// with words dropped has words behind its value that the declaration leaves
// out, as a value with blanks inside has ("(1 << 0)"); a comment there, or
// as the value, is not counted.
enum LineKind : uint8_t { other_line, define_line, define_look_alike, define_line_with_words_dropped };

// Rewrites a define line into a declaration in place; any other line stays.
// Returns true when the declaration was cut at 255 bytes; *kind, when
// given, tells what the line was.
bool convert_define_line(Str255& text, LineKind* kind = nullptr);

// The header converter's two routines.
#pragma once

#include <stdint.h>

#include "str255.h"

// The n-th blank-separated word of text (n from 1); the empty word when the
// line has fewer words.  Only byte 32 is a blank.
Str255 get_word(Str255 text, uint32_t n);

// What convert_define_line found: a line that is no define line (other_line
// or a look-alike), a define line that the rule converts as a C compiler
// reads it, or a define line that the rule damages, in one kind only:
// the first of these that applies.
//   define_look_alike: a line that a C compiler reads as a define and the
//     rule does not: blanks and tabs, "#", blanks and tabs, "define", then a
//     blank, a tab or the line's end (a tab after the keyword, a blank after
//     the "#", or a tab in front of it).
//   define_line_with_tab: the name or the value holds a tab, so neither is
//     what it seems; nothing else about the line is told.
//   define_line_continued: the line's last byte is a backslash; the lines
//     that continue it are copied as they are.
//   function_like_define: the name holds "(", the parameter list of a
//     macro, whatever its value is.
//   define_with_comment_value: the value begins with "/*" or "//", the
//     start of a comment.
//   define_line_with_words_dropped: words behind the value that the
//     declaration leaves out, as a value with blanks inside has
//     ("(1 << 0)"); a comment there is not counted.
enum LineKind : uint8_t {
    other_line,
    define_line,
    define_look_alike,
    define_line_with_tab,
    define_line_continued,
    function_like_define,
    define_with_comment_value,
    define_line_with_words_dropped,
    line_kind_count
};

// Rewrites a define line into a declaration in place; any other line stays.
// Returns true when the declaration was cut at 255 bytes; *kind, when
// given, tells what the line was.
bool convert_define_line(Str255& text, LineKind* kind = nullptr);

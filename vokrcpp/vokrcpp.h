// The post-processor's texts, its per-line step and its string operations.
#pragma once

#include <stdint.h>

#include "str255.h"

// The console texts and the line put on top of the result.
extern const char* const banner;
inline constexpr int usage_lines = 10;
extern const char* const usage_text[usage_lines];
extern const char* const header_line;
// The work file is named this and six random letters and digits.
extern const char* const work_file_stem;

// Applies the first rule that matches: "SLS_PRIMARYSCALE2 |" becomes
// "SS_TEXT | DT_VCENTER |" (mark 'S'), else " | 0x800" goes behind
// "BKS_SPIRALBIND" (mark 'N'); an unchanged line has the mark '.'.
// cut is set when the rewritten line had to be cut at 255 bytes.
uint8_t repair_line(Str255& line, bool& cut);

// The position (from 1) of the leftmost occurrence of pattern in text; 0
// when there is none or the pattern is empty.
int32_t find_str(const Str255& pattern, const Str255& text);

// Removes count bytes from s starting at index.  A count or index below 1,
// or an index past the end, leaves s as it was.
void delete_str(Str255& s, int32_t index, int32_t count);

// Inserts source into target before the byte at index (below 1 counts as 1,
// past the end appends).  Keeps the first 255 bytes of the result and
// returns false when bytes beyond them were dropped.
bool insert_str(const Str255& source, Str255& target, int32_t index);

// The error word of the text files: io_result, where its number came
// from, the text files' own numbers and the text of any number.  Below the
// frame and the text files, which both use it.
#pragma once

#include <stdint.h>

// The per-thread error word of the text files: 0, or the number of the last
// failed file operation.  0 when a thread starts.
extern thread_local constinit uint32_t io_result;
// Whether io_result holds one of the text files' own numbers (102 to 105)
// rather than a code from the system: on Linux the two overlap (ENETRESET
// to ENOBUFS are 102 to 105), so a message must know which it is telling.
// Stored together with io_result by the text files; cleared with it.
extern thread_local constinit bool io_result_from_layer;

// The text files' own io_result numbers.
inline constexpr uint32_t io_not_assigned = 102;
inline constexpr uint32_t io_not_open = 103;
inline constexpr uint32_t io_not_input = 104;
inline constexpr uint32_t io_not_output = 105;

// The text for a number stored in io_result: the text files' own meaning
// of 102 to 105 when the layer stored it (from_layer), the system's text
// for every other number, so that a system code of the same value (a
// connection reset is 104 on Linux) is told as what it is.
const char* io_error_text(uint32_t code, bool from_layer);

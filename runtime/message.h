// One-line messages on standard error: "program: subject[:line]: text".
#pragma once

#include <stdint.h>

#include "frame.h"

// subject may be null (then "program: text"); line 0 is left out.  A
// subject with a control byte (below 32, or 127) is written in the shell's
// $'...' form, so that the message stays one line and the name can be typed
// back.  The line goes to handle 2 with a single write; a failure to write
// it is ignored.
void say(const char* subject, uint64_t line, const char* text);

// The text for a number stored in io_result: the text files' own meaning
// of 102 to 105 when the layer stored it (from_layer), the system's text
// for every other number, so that a system code of the same value (a
// connection reset is 104 on Linux) is told as what it is.
const char* io_error_text(uint32_t code, bool from_layer);

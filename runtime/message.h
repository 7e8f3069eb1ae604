// One-line messages on standard error: "program: subject[:line]: text".
#pragma once

#include <stdint.h>

// subject may be null (then "program: text"); line 0 is left out.  The line
// goes to handle 2 with a single write; a failure to write it is ignored.
void say(const char* subject, uint64_t line, const char* text);

// The text for an io_result number: the layer's own meanings for 102 to 105,
// the system's text for every other number.
const char* io_error_text(uint32_t code);

// One-line messages on standard error: "program: subject[:line]: text".
#pragma once

#include <stdint.h>

// The program name that begins every message: "program" until the frame
// sets the one it was started with.
void set_message_program(const char* name);

// A routine of the program's that say calls first, before it writes its
// line: to end a line that the program has left open on standard output
// (VOKRCPP's progress marks), so that every message starts a line of its
// own on a terminal that shows both.  Null (the default) for none.
void set_message_prelude(void (*prelude)());

// subject may be null (then "program: text"); line 0 is left out.  A
// subject with a byte that a terminal may act on (a C0 or C1 control, raw
// or UTF-8 encoded, DEL) or that is not UTF-8 is written in the shell's
// $'...' form, so that the message stays one line, reaches the terminal as
// text and the name can be typed back.  No message is cut: the line goes
// to handle 2 with a single write when it is at most 4096 bytes long, and
// a longer one (only a resolved path makes one) in pieces of 4096 bytes,
// the last ending with the line end.  A failure to write it is ignored.
// Nothing is allocated and no stdio used: safe in a signal handler.
void say(const char* subject, uint64_t line, const char* text);

// say, with " (try 'program --help')" behind the text.
void say_pointing_to_help(const char* subject, const char* text);

// say with a name inside the text: "program: subject: before NAME after"
// (subject may be null), the name written as a subject is.
void say_naming(const char* subject, const char* before, const char* name, const char* after);

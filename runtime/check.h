// Checked operations: how a program ends its run when a file operation
// fails, in one place for every program.
//
// A program checks each operation right after it:
//
//     reset_text(input);                       check(input);
//     check_host(host_info_of_handle(...), file_label(input));
//
// and a failure ends the run with one line "program: FILE: reason" on
// standard error and the failure's number as exit code.  What the run must
// undo or finish (close a half-written output, remove a work file) is an
// exit step of the program (add_exit_step, frame.h): the ending runs it
// after every failure, and also after halt and after a run-time error:
//
//     ExitStep clean_up_step{clean_up};
//     ... add_exit_step(clean_up_step);
#pragma once

#include <stdint.h>

#include "text.h"

// How messages name a file: its name, or "standard output" for an unnamed
// file on handle 1 and "standard input" for any other unnamed file.
const char* file_label(const TextFile& file);

// Ends the run for the failed operation on file that io_result holds,
// naming it by file_label; never returns.
[[noreturn]] void fail_checked(TextFile& file);

// Returns when io_result is 0; otherwise ends the run for a failed
// operation on file (fail_checked).  Inline: it follows every operation.
inline void check(TextFile& file)
{
    if (io_result != 0) [[unlikely]]
        fail_checked(file);
}

// Ends the run for a failed operation; never returns.
// 1. When file is given and open for output, the bytes waiting in its
//    buffer are dropped: after a failed write nothing more reaches that
//    file, so what was written of it is a prefix of the right content.
// 2. "program: subject: reason" goes to standard error; the reason is the
//    text files' own meaning of 102 to 105 when the layer stored the number
//    (from_layer), and the system's text for every other number.
// 3. halt(code): the exit steps run the program's exit procedures, then
//    close the standard files.
[[noreturn]] void fail_operation(TextFile* file, const char* subject, uint32_t code, bool from_layer);

// fail_operation for a file that the user never named, named inside the
// text behind the subject the user knows: "program: subject: what NAME:
// reason" (NAME written as a subject is).
[[noreturn]] void fail_operation_naming(TextFile* file, const char* subject, const char* what, const char* name,
                                        uint32_t code, bool from_layer);

// Returns when code, the result of a host service, is 0; otherwise ends the
// run for a failed operation on subject (a file's label).
inline void check_host(uint32_t code, const char* subject)
{
    if (code != 0) [[unlikely]]
        fail_operation(nullptr, subject, code, false);
}

// Ends the run for something the program will not do: "program:
// subject[:line]: text" (line 0 is left out) and exit code 1, through halt
// like a failure.
[[noreturn]] void refuse(const char* subject, uint64_t line, const char* text);

// The program frame: start-up, command-line arguments, the ending, the
// run-time error report, the exception mapping and the stack check.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "exceptions.h"
#include "io_result.h"
#include "str255.h"

// ------------------------------------------------------------- state

using ExitProc = void (*)();

// Process-wide, zero when the process starts.
extern int32_t exit_code;
extern uint32_t error_address;
extern uint32_t exception_code;
// The pending exit procedure: start-up stores close_std_files; the exit
// steps added by add_exit_step go in front of it.  The ending empties the
// slot before each call, so a procedure runs once, also when it faults.
extern ExitProc exit_proc;

// A cleanup of a program or of a layer (close a half-written output, remove
// a work file) among the exit steps.  However the run ends (halt, a failed
// check, a run-time error, a fault inside another step), proc runs once:
// the latest added step first, every step before what exit_proc held when
// the first was added (close_std_files).  The record belongs to its owner
// and lives for the whole run; adding it a second time does nothing.
struct ExitStep {
    ExitProc proc;
    ExitStep* next = nullptr;
    bool added = false;
};
void add_exit_step(ExitStep& step);

// --------------------------------------------------- run-time errors

inline constexpr int32_t rte_division_by_zero = 200;
inline constexpr int32_t rte_range_check = 201;
inline constexpr int32_t rte_stack_overflow = 202;
// 203 and 204 are the failures of the run-time state's memory manager.
// Nothing is allocated on this host (io_result is a thread_local and every
// buffer lies in its record), so these two numbers have no cause here.
inline constexpr int32_t rte_float_overflow = 205;
inline constexpr int32_t rte_float_underflow = 206;
inline constexpr int32_t rte_invalid_float_operation = 207;
inline constexpr int32_t rte_float_inexact_result = 208;
inline constexpr int32_t rte_float_denormal_operand = 209;
inline constexpr int32_t rte_integer_overflow = 215;
inline constexpr int32_t rte_access_violation = 216;
inline constexpr int32_t rte_other_exception = 217;
inline constexpr int32_t rte_privileged_instruction = 218;

// ------------------------------------------------------ exceptions

struct ExceptionRow {
    uint32_t code;
    uint8_t number;  // 0: the frame does not handle it
};

inline constexpr int exception_rows = 14;
extern const ExceptionRow exception_map[exception_rows];

// The run-time error number of an exception code: the first matching row,
// 217 when no row holds it, 0 when the frame declines it.
int32_t map_exception(uint32_t code);

// Enters the ending with the mapped number; returns only when the frame
// declines the exception (then the system's default action applies): a
// signal from outside (xcpt_signal), and a fault in the ending's own code.
// A fault inside an exit procedure enters the ending anew with its own
// number, also while the ending of an earlier fault runs.
void frame_exception_handler(uint32_t code, uintptr_t address);

// ------------------------------------------------------ the program

// A program's line table: offsets from the load address to source lines of
// one file.  Built after linking into a fixed-size section (tools/linetab).
struct LineTableHeader {
    char magic[8];        // "LINETAB1" once filled in
    uint32_t key;         // the byte the file name is scrambled with
    uint32_t name_length; // bytes of the scrambled name that follow
    uint32_t rows;        // LineRow entries after the name, rounded up to 4
};
struct LineRow {
    uint32_t address;  // offset from the load address
    uint32_t line;     // 0: from here on the code is not the file's
};
inline constexpr size_t line_table_size = 16384;

// Defines NAME, the line table of a program built with a LINE_TABLE
// (cmake/programs.cmake), for ProgramModule::line_table.  Use it once, at
// namespace scope of the program's source:
//
//     PROGRAM_LINE_TABLE(tool_line_table);
//
// It is the .linetab section that linetab fills after linking; until then
// it holds a placeholder that the lookup does not accept.
#define PROGRAM_LINE_TABLE(NAME)                                          \
    extern "C" __attribute__((section(".linetab"), used, aligned(8)))    \
    const uint8_t NAME[line_table_size] = {'L', 'I', 'N', 'E', 'T', 'A', 'B', '0'}

// most_operands for a program that takes any number of arguments.
inline constexpr int32_t any_operands = -1;

// Where row index of a table begins: the rows follow the header and the
// scrambled name, which is padded to a multiple of 4 bytes.
inline constexpr size_t line_row_at(uint32_t name_length, size_t index)
{
    return sizeof(LineTableHeader) + ((size_t{name_length} + 3) & ~size_t{3}) + index * sizeof(LineRow);
}

struct ProgramModule {
    const char* name;            // for messages: "defmill: ..."
    uint32_t stack_size;         // 32768
    const uint8_t* line_table;   // null when the program carries none
    // The command line, checked at start-up before the main routine runs:
    // more arguments than most_operands end the run with "argument N: too
    // many arguments (usage: USAGE)" and exit code 1.  "--help" or
    // "--version" as the one and only argument writes help or version to
    // standard output and ends with exit code 0; each is a whole text of
    // lines ended by LF, and null when the program has none (then the word
    // is an ordinary argument).
    int32_t most_operands = any_operands;
    const char* usage = nullptr;    // "defmill [INPUT [OUTPUT]]"
    const char* help = nullptr;
    const char* version = nullptr;
};

using MainRoutine = void (*)();

// The program's entry point calls this before anything else.  It guards the
// standard handles, ignores SIGXFSZ (so that a write over the file-size
// limit fails instead), records the stack, builds and checks the command
// line (answering --help and --version), registers the fault handler, opens
// the standard files and runs the main routine, which ends through halt;
// returning from it is halt(0).
[[noreturn]] void frame_startup(int argc, char** argv, const ProgramModule& module,
                                MainRoutine main_routine);

// For a program that no signal from outside may end half way without its
// exit steps: the real-time signals that the C library keeps for its
// threads, which no program can catch and whose default action ends the
// process, are ignored from the call on (host_ignore_library_signals).
void ignore_library_signals();

// ------------------------------------------------------- arguments

int32_t arg_count();
Str255 arg_string(int32_t index);

// Builds the command line from argv in a fixed buffer: the program file's
// path, a zero byte, the program name, a zero byte, the argument text, a zero
// byte.  Returns the command line (the program name's first byte) or null
// when the arguments do not fit.  An argument that the text cannot carry
// faithfully is reported through *bad_index and *bad_reason.  Start-up does
// this; exposed for tests.
const uint8_t* build_command_line(int argc, char** argv, int* bad_index, const char** bad_reason);

// The scanner on a raw command line (the program name's first byte, the
// argument text after the program name's zero byte).  Exposed for tests.
uint32_t scan_argument(const uint8_t* text, uint32_t position, Str255& argument);
int32_t count_arguments(const uint8_t* command_line);
Str255 argument_at(const uint8_t* command_line, int32_t index);

// ---------------------------------------------------------- ending

[[noreturn]] void halt(int32_t code);
[[noreturn]] void run_error(int32_t number);
void io_check();
// Ends the program with run-time error 202 when the stack lacks size bytes
// (and a page to spare) below the caller's frame.  The common case, room
// enough, is a comparison inline; the rest is stack_check_failed.
inline void stack_check(uint32_t size);

// The one ending behind halt, run_error, io_check, stack_check and the
// fault handler.  After the exit steps it checks what became of the bytes
// std_output still held, as coreutils' close_stdout does: when writing them
// out failed, "program: standard output: reason" goes to standard error, and
// the failure's number becomes the exit code if that was 0.
[[noreturn]] void end_program(int32_t number, uint32_t address);

// The report line, built by hand so that it is safe inside a signal handler.
// Returns its length; buffer must hold report_max bytes.
inline constexpr size_t report_max = 128 + 260;
size_t format_report(char* buffer, int32_t code, uint32_t address, const uint8_t* line_table,
                     uint32_t exception, uint32_t thread_id);

// Finds the source line of a code address: true with the unscrambled name
// (at most 255 bytes, zero-terminated) and the line number.
bool line_table_lookup(const uint8_t* table, uint32_t address, char* name, uint32_t* line);

// For tests that call a program's routines without the frame: no stack is
// recorded there, so every stack_check would end the run with 202.  After
// this call stack_check never does.
void turn_stack_check_off();

// ------------------------------------------------- stack_check, inline

// The stack that frame_startup recorded: its lowest usable address and its
// size; 0 and 0 before the frame has started (every check then goes to
// stack_check_failed).
extern uintptr_t stack_floor;
extern uintptr_t stack_span;

// The whole check, for a frame at position that wants size bytes: reports
// 202 unless the stack has the room (or the ending is already on its way
// for a stack overflow, or a test turned the check off).
void stack_check_failed(uint32_t size, uintptr_t position);

inline void stack_check(uint32_t size)
{
    const uintptr_t position = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // Within the recorded stack, and above its floor by more than size and
    // a page: only then is there nothing to report.
    const uintptr_t above_floor = position - stack_floor;
    if (above_floor < stack_span && above_floor > static_cast<uintptr_t>(size) + 4096) [[likely]]
        return;
    stack_check_failed(size, position);
}


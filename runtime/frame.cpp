// The program frame.
#include "frame.h"

#include <string.h>

#include "format.h"
#include "host.h"
#include "message.h"
#include "text.h"

int32_t exit_code = 0;
uint32_t error_address = 0;
uint32_t exception_code = 0;
ExitProc exit_proc = nullptr;

namespace {

const ProgramModule* module = nullptr;
const uint8_t* command_line = nullptr;  // the program name's first byte

// Set when the ending begins, and while it calls an exit procedure: a
// fault there enters the ending anew, a fault in the ending's own code is
// left to the system.
bool ending = false;
bool exit_procedure_running = false;

constexpr uint8_t double_quote = 0x22;

uint32_t code_offset(const void* address)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) - host_load_base());
}

size_t put_text(char* to, const char* text)
{
    const size_t n = strlen(text);
    memcpy(to, text, n);
    return n;
}

// "program: argument N: text", and the run ends with exit code 1.
[[noreturn]] void refuse_argument(int32_t index, const char* text)
{
    char subject[32];
    size_t n = put_text(subject, "argument ");
    n += put_decimal(subject + n, index);
    subject[n] = 0;
    say(subject, 0, text);
    host_exit(1);
}

// --help or --version alone answers with the module's text; too many
// arguments end the run.  Both before any file of the program is opened.
void check_operands(const ProgramModule& program)
{
    const int32_t count = count_arguments(command_line);
    if (count == 1) {
        const Str255 only = argument_at(command_line, 1);
        const char* text = str_equal_cstr(only, "--help")      ? program.help
                           : str_equal_cstr(only, "--version") ? program.version
                                                                : nullptr;
        if (text) {
            const uint32_t code = host_write(1, text, static_cast<uint32_t>(strlen(text)));
            if (code != 0)
                say("standard output", 0, host_error_text(code));
            host_exit(static_cast<int32_t>(code));
        }
    }
    if (program.most_operands != any_operands && count > program.most_operands) {
        const char* usage = program.usage ? program.usage : program.name;
        const size_t usage_length = strnlen(usage, str_max);
        char text[str_max + 32];
        size_t n = put_text(text, "too many arguments (usage: ");
        memcpy(text + n, usage, usage_length);
        n += usage_length;
        n += put_text(text + n, ")");
        text[n] = 0;
        refuse_argument(program.most_operands + 1, text);
    }
}

}  // namespace

// ---------------------------------------------------------- start-up

void ignore_library_signals() { host_ignore_library_signals(); }

void frame_startup(int argc, char** argv, const ProgramModule& program, MainRoutine main_routine)
{
    // On Windows the system's own text of the arguments, in UTF-8.
    host_arguments(&argc, &argv);
    host_guard_std_handles();
    host_ignore_file_size_signal();
    module = &program;
    set_message_program(program.name);

    // 1. The stack: the top is where the frame was entered, not the top of
    // the system's stack area, which lies above the environment strings.
    const uintptr_t stack_top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    stack_floor = stack_top - program.stack_size;
    stack_span = program.stack_size;
    host_note_stack(stack_top);

    int bad_index = 0;
    const char* bad_reason = nullptr;
    command_line = build_command_line(argc, argv, &bad_index, &bad_reason);
    if (!command_line) {
        say(nullptr, 0, "arguments too long");
        host_exit(1);
    }
    if (bad_reason)
        refuse_argument(bad_index, bad_reason);
    check_operands(program);

    // 2. The run-time state: io_result is a thread_local, 0 already.
    // 3. The fault handler, for the process's whole life.
    host_install_fault_handler(frame_exception_handler);
    // 4. The standard files, closed by the first exit procedure, then 5.
    // the floating-point unit.
    open_std_files();
    exit_proc = close_std_files;
    host_init_fpu();

    main_routine();
    halt(0);
}

// ---------------------------------------------------- the command line
//
// argv rebuilt as the text that the scanner reads: elements with a blank or
// a control character in double quotes, so that each arrives as it was.

namespace {

// [0] the program file's path [0] the program name [0] the argument text [0]
constexpr size_t command_text_max = size_t{128} * 1024;
constexpr size_t program_file_max = 4096;
uint8_t command_buffer[1 + program_file_max + 1 + command_text_max];

struct Builder {
    uint8_t* at;
    uint8_t* end;
    bool full;
};

void put_byte(Builder& b, uint8_t byte)
{
    if (b.at == b.end) {
        b.full = true;
        return;
    }
    *b.at++ = byte;
}

bool needs_quotes(const char* text)
{
    for (const char* p = text; *p; ++p) {
        const auto byte = static_cast<uint8_t>(*p);
        if (byte >= 0x01 && byte <= 0x20)
            return true;
    }
    return false;
}

void put_element(Builder& b, const char* text)
{
    const bool quoted = needs_quotes(text);
    if (quoted)
        put_byte(b, '"');
    for (const char* p = text; *p; ++p)
        put_byte(b, static_cast<uint8_t>(*p));
    if (quoted)
        put_byte(b, '"');
}

// Why the text cannot carry an argument faithfully, or null.
const char* bad_argument(const char* text)
{
    if (text[0] == 0)
        return "empty";
    if (strchr(text, '"'))
        return "holds a double quote";
    if (strlen(text) > str_max)
        return "longer than 255 bytes";
    return nullptr;
}

}  // namespace

const uint8_t* build_command_line(int argc, char** argv, int* bad_index, const char** bad_reason)
{
    *bad_index = 0;
    *bad_reason = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (const char* reason = bad_argument(argv[i])) {
            *bad_index = i;
            *bad_reason = reason;
            break;
        }
    }

    command_buffer[0] = 0;
    char* path = reinterpret_cast<char*>(command_buffer + 1);
    size_t path_length = host_program_file(path, program_file_max);
    if (path_length == 0) {
        const char* fallback = argc > 0 ? argv[0] : "";
        path_length = strnlen(fallback, program_file_max - 1);
        memcpy(path, fallback, path_length);
    }
    path[path_length] = 0;

    uint8_t* line = command_buffer + 1 + path_length + 1;
    Builder b{line, command_buffer + sizeof command_buffer, false};

    // The program name: argv[0], or the program file's name when argv[0] is
    // missing, empty or would confuse the scanner with a double quote.
    const char* name = argc > 0 ? argv[0] : nullptr;
    if (!name || name[0] == 0 || strchr(name, '"')) {
        name = path;
        for (const char* p = path; *p; ++p) {
            if (host_is_separator(*p))
                name = p + 1;
        }
        if (name[0] == 0 || strchr(name, '"'))
            name = "program";
    }
    put_element(b, name);
    put_byte(b, 0);
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            put_byte(b, ' ');
        put_element(b, argv[i]);
    }
    put_byte(b, 0);
    return b.full ? nullptr : line;
}

// ------------------------------------------------------- arguments

uint32_t scan_argument(const uint8_t* text, uint32_t position, Str255& argument)
{
    uint32_t pos = position;
    for (;;) {
        while (text[pos] >= 0x01 && text[pos] <= 0x20)
            ++pos;
        if (text[pos] == double_quote && text[pos + 1] == double_quote) {
            pos += 2;
            continue;
        }
        break;
    }
    str_clear(argument);
    for (;;) {
        const uint8_t byte = text[pos];
        if (byte <= 0x20)
            break;
        if (byte == double_quote) {
            ++pos;
            while (text[pos] != double_quote && text[pos] != 0)
                str_append_char(argument, text[pos++]);
            if (text[pos] == double_quote)
                ++pos;
            continue;
        }
        str_append_char(argument, byte);
        ++pos;
    }
    return pos;
}

int32_t count_arguments(const uint8_t* text)
{
    Str255 argument;
    uint32_t pos = scan_argument(text, 0, argument);
    if (argument.len == 0)
        return 0;
    ++pos;
    int32_t count = 0;
    for (;;) {
        pos = scan_argument(text, pos, argument);
        if (argument.len == 0)
            return count;
        ++count;
    }
}

Str255 argument_at(const uint8_t* text, int32_t index)
{
    Str255 argument;
    uint32_t pos = scan_argument(text, 0, argument);
    ++pos;
    int32_t scanned = 0;
    do {
        pos = scan_argument(text, pos, argument);
        ++scanned;
    } while (argument.len != 0 && scanned != index);
    return argument;
}

int32_t arg_count() { return command_line ? count_arguments(command_line) : 0; }

Str255 arg_string(int32_t index)
{
    Str255 result;
    str_clear(result);
    if (!command_line)
        return result;
    if (index != 0)
        return argument_at(command_line, index);
    // The program file's path ends right in front of the command line.
    const uint8_t* end = command_line - 1;
    const uint8_t* start = end;
    while (start[-1] != 0)
        --start;
    str_assign(result, start, static_cast<size_t>(end - start));
    return result;
}

// ---------------------------------------------------------- ending

namespace {

// The added steps, latest first, and the exit procedure they run before.
ExitStep* exit_steps = nullptr;
ExitProc after_exit_steps = nullptr;

// The exit procedure while steps are pending: it hands the slot to the
// steps behind this one before it runs it, so that a step that faults or
// ends the run anew leaves the others still to run.
void run_exit_steps()
{
    ExitStep* const step = exit_steps;
    exit_steps = step->next;
    exit_proc = exit_steps ? run_exit_steps : after_exit_steps;
    step->proc();
}

}  // namespace

void add_exit_step(ExitStep& step)
{
    if (step.added)
        return;
    step.added = true;
    if (!exit_steps) {
        after_exit_steps = exit_proc;
        exit_proc = run_exit_steps;
    }
    step.next = exit_steps;
    exit_steps = &step;
}

void end_program(int32_t number, uint32_t address)
{
    ending = true;
    exit_procedure_running = false;
    exit_code = number;
    error_address = address;
    while (exit_proc) {
        const ExitProc step = exit_proc;
        exit_proc = nullptr;
        io_result = 0;
        io_result_from_layer = false;
        exit_procedure_running = true;
        step();
        exit_procedure_running = false;
    }
    // The closeout: bytes that a program left in std_output and that could
    // not be written out are a failure like any other, not a silent loss.
    if (std_output_lost != 0) {
        say("standard output", 0, host_error_text(std_output_lost));
        if (exit_code == 0)
            exit_code = static_cast<int32_t>(std_output_lost);
        std_output_lost = 0;
    }
    if (error_address != 0) {
        char report[report_max];
        const size_t n = format_report(report, exit_code, error_address,
                                       module ? module->line_table : nullptr, exception_code,
                                       host_thread_id());
        host_write_error(report, n);
    }
    host_exit(exit_code);
}

void halt(int32_t code) { end_program(code, 0); }

__attribute__((noinline)) void run_error(int32_t number)
{
    end_program(number, code_offset(__builtin_return_address(0)));
}

__attribute__((noinline)) void io_check()
{
    if (io_result != 0)
        end_program(static_cast<int32_t>(io_result), code_offset(__builtin_return_address(0)));
}

uintptr_t stack_floor = 0;
uintptr_t stack_span = 0;

namespace {
bool stack_check_on = true;
}  // namespace

void turn_stack_check_off() { stack_check_on = false; }

__attribute__((noinline)) void stack_check_failed(uint32_t size, uintptr_t position)
{
    if (exit_code == rte_stack_overflow || !stack_check_on)
        return;
    const uintptr_t needed = static_cast<uintptr_t>(size) + 4096;
    if (needed >= position || position >= stack_floor + stack_span || position - needed < stack_floor)
        end_program(rte_stack_overflow, code_offset(__builtin_return_address(0)));
}

// ---------------------------------------------------------- the report

bool line_table_lookup(const uint8_t* table, uint32_t address, char* name, uint32_t* line)
{
    if (!table)
        return false;
    LineTableHeader header;
    memcpy(&header, table, sizeof header);
    if (memcmp(header.magic, "LINETAB1", 8) != 0 || header.name_length > str_max)
        return false;
    if (line_row_at(header.name_length, header.rows) > line_table_size)
        return false;
    // The last row at or below the address.
    uint32_t low = 0;
    uint32_t high = header.rows;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        LineRow row;
        memcpy(&row, table + line_row_at(header.name_length, middle), sizeof row);
        if (row.address <= address)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == 0)
        return false;
    LineRow found;
    memcpy(&found, table + line_row_at(header.name_length, low - 1), sizeof found);
    if (found.line == 0)
        return false;
    const uint8_t* scrambled = table + sizeof header;
    for (uint32_t i = 0; i < header.name_length; ++i)
        name[i] = static_cast<char>(scrambled[i] ^ static_cast<uint8_t>(header.key));
    name[header.name_length] = 0;
    *line = found.line;
    return true;
}

size_t format_report(char* buffer, int32_t code, uint32_t address, const uint8_t* line_table,
                     uint32_t exception, uint32_t thread_id)
{
    size_t n = put_text(buffer, "Runtime error ");
    n += put_decimal(buffer + n, code);
    n += put_text(buffer + n, " at ");
    n += put_hex8(buffer + n, address);
    char source[str_max + 1];
    uint32_t line = 0;
    if (line_table_lookup(line_table, address, source, &line)) {
        n += put_text(buffer + n, " (");
        n += put_text(buffer + n, source);
        n += put_text(buffer + n, "#");
        n += put_unsigned(buffer + n, line);
        n += put_text(buffer + n, ")");
    }
    if (exception != 0) {
        n += put_text(buffer + n, " (Exception ");
        n += put_hex8(buffer + n, exception);
        n += put_text(buffer + n, ")");
    }
    n += put_text(buffer + n, " TID=");
    n += put_unsigned(buffer + n, thread_id);
    n += put_text(buffer + n, ".\r\n");
    return n;
}

// ------------------------------------------------------ exceptions

const ExceptionRow exception_map[exception_rows] = {
    {xcpt_array_bounds_exceeded, rte_range_check},
    {xcpt_float_denormal_operand, rte_float_denormal_operand},
    {xcpt_float_divide_by_zero, rte_division_by_zero},
    {xcpt_float_inexact_result, rte_float_inexact_result},
    {xcpt_float_invalid_operation, rte_invalid_float_operation},
    {xcpt_float_overflow, rte_float_overflow},
    {xcpt_float_stack_check, rte_invalid_float_operation},
    {xcpt_float_underflow, rte_float_underflow},
    {xcpt_integer_divide_by_zero, rte_division_by_zero},
    {xcpt_integer_overflow, rte_integer_overflow},
    {xcpt_privileged_instruction, rte_privileged_instruction},
    {xcpt_access_violation, rte_access_violation},
    {xcpt_unable_to_grow_stack, rte_stack_overflow},
    {xcpt_signal, 0},
};

int32_t map_exception(uint32_t code)
{
    for (const ExceptionRow& row : exception_map) {
        if (row.code == code)
            return row.number;
    }
    return rte_other_exception;
}

// Runs on the alternate signal stack of the faulting thread.  The host
// passes on every signal it catches: a fault of this thread, and the same
// signal sent by another process, which arrives as xcpt_signal.
void frame_exception_handler(uint32_t code, uintptr_t address)
{
    host_init_fpu();
    // No handler is registered after the frame's, so there is nothing to
    // unwind: the ending runs from here and never returns.
    const int32_t number = map_exception(code);
    if (number == 0)
        return;
    // A fault in the ending's own code would meet the same fault again when
    // entered anew: the system ends the process.  A fault in an exit
    // procedure enters the ending anew; that procedure is not called again,
    // since its slot was emptied before the call.
    if (ending && !exit_procedure_running)
        return;
    exception_code = code;
    end_program(number, static_cast<uint32_t>(address - host_load_base()));
}

// fault_probe MODE: ends in the way MODE names, inside the program frame.
//   divide    integer division by zero        fdivide   floating-point division by zero
//   foverflow floating-point overflow         finvalid  invalid floating-point operation
//   null      write through a null pointer    illegal   an undefined instruction
//   trap      a breakpoint instruction
//   stack     recursion through stack_check   deep      recursion until the system's stack ends
//   iocheck   io_check with a failed open pending (io_result 2)
//   halt      writes "partial" to standard output without a line end, then halt(3)
//   unflushed the same, then returns from the main routine (halt(0))
//   exitnull  writes "partial", adds an exit procedure that writes through a
//             null pointer, then does so itself
//   exitdivide the same with an exit procedure that divides by zero
//   wait      sleeps (for a signal from outside)
//   args      writes arg_count and each arg_string, one per line
#include "frame.h"
#include "host.h"
#include "text.h"

#include <unistd.h>

namespace {

volatile int zero = 0;
volatile double zero_double = 0.0;
volatile double huge_double = 1e308;
volatile char* volatile nowhere = nullptr;

ExitProc next_exit_proc = nullptr;

void exit_through_null()
{
    exit_proc = next_exit_proc;
    *nowhere = 2;
}

void exit_dividing()
{
    exit_proc = next_exit_proc;
    volatile int r = 10 / zero;
    (void)r;
}

void put(const char* text)
{
    Str255 s;
    str_assign_cstr(s, text);
    write_str(std_output, s, 0);
}

int recurse_checked(int depth)
{
    stack_check(1000);
    volatile char local[1000];
    local[0] = static_cast<char>(depth);
    if (depth >= 0)  // always: keeps the compiler from calling it endless
        return recurse_checked(depth + 1) + local[0];
    return 0;
}

int recurse_unchecked(int depth)
{
    volatile char local[4096];
    local[0] = static_cast<char>(depth);
    if (depth >= 0)
        return recurse_unchecked(depth + 1) + local[0];
    return 0;
}

bool mode_is(const char* name)
{
    return str_equal_cstr(arg_string(1), name);
}

void probe()
{
    if (mode_is("divide")) {
        volatile int r = 10 / zero;
        (void)r;
    } else if (mode_is("fdivide")) {
        volatile double r = 1.0 / zero_double;
        (void)r;
    } else if (mode_is("foverflow")) {
        volatile double r = huge_double * 10.0;
        (void)r;
    } else if (mode_is("finvalid")) {
        volatile double r = zero_double / zero_double;
        (void)r;
    } else if (mode_is("null")) {
        *nowhere = 1;
    } else if (mode_is("illegal")) {
        host_illegal_instruction();
    } else if (mode_is("trap")) {
        host_breakpoint();
    } else if (mode_is("exitnull") || mode_is("exitdivide")) {
        put("partial");
        next_exit_proc = exit_proc;
        exit_proc = mode_is("exitnull") ? exit_through_null : exit_dividing;
        *nowhere = 1;
    } else if (mode_is("stack")) {
        recurse_checked(0);
    } else if (mode_is("deep")) {
        recurse_unchecked(0);
    } else if (mode_is("iocheck")) {
        TextFile f;
        Str255 name;
        str_assign_cstr(name, "/nonexistent/fault-probe");
        assign_text(f, name);
        reset_text(f);
        io_check();
        put("io_check returned");
    } else if (mode_is("halt")) {
        put("partial");
        halt(3);
    } else if (mode_is("unflushed")) {
        put("partial");
    } else if (mode_is("wait")) {
        put("waiting");
        finish_write(std_output);
        pause();
    } else if (mode_is("args")) {
        const int32_t n = arg_count();
        char digits[12];
        int d = 0;
        int32_t v = n;
        do {
            digits[d++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (d > 0) {
            write_char(std_output, static_cast<uint8_t>(digits[--d]), 0);
        }
        write_line_end(std_output);
        for (int32_t i = 0; i <= n + 1; ++i) {
            write_str(std_output, arg_string(i), 0);
            write_line_end(std_output);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    static const ProgramModule module = {"fault_probe", 32768, nullptr};
    frame_startup(argc, argv, module, probe);
}

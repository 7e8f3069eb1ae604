// fault_probe MODE: ends in the way MODE names, inside the program frame.
//   divide    integer division by zero        fdivide   floating-point division by zero
//   foverflow floating-point overflow         finvalid  invalid floating-point operation
//   null      write through a null pointer    illegal   an undefined instruction
//   trap      a breakpoint instruction
//   trapcode  the same, with an exit procedure that writes the error address
//             and the 4 bytes of code found there, in hex ("0000ABCD cc0f1f44")
//   nullat    (x86) writes the offset from the load address of the
//             instruction that then writes through a null pointer, as the
//             report shows an address ("0001A2B3"), then runs it
//   step      a single-step trap (SIGTRAP with TRAP_TRACE): on x86 the
//             trap flag set for one instruction, elsewhere the signal sent
//             to the process itself with that code
//   stack     recursion through stack_check   deep      recursion until the system's stack ends
//   stackfloor recursion through stack_check on a stack that ends where the
//             frame's floor is: the pages below it are made inaccessible
//   iocheck   io_check with a failed open pending (io_result 2)
//   halt      writes "partial" to standard output without a line end, then halt(3)
//   unflushed the same, then returns from the main routine (halt(0))
//   exitnull  writes "partial", adds an exit procedure that writes through a
//             null pointer, then does so itself
//   exitdivide the same with an exit procedure that divides by zero
//   exitio    writes "partial", leaves a failed open pending and halts(3); of
//             its two exit procedures the first writes " first" and leaves
//             another failed open pending, the second writes " second"
//   steps     writes "partial", adds two exit steps (the second added writes
//             " late" and writes through a null pointer, the first " early")
//             and halts(4)
//   badtable  writes "partial" and writes through a null pointer, with a
//             line table that lies in a mapping beyond the end of its
//             (empty) file: the ending's own lookup faults (SIGBUS)
//   wait      sleeps (for a signal from outside)
//   heldinterrupt catches the interrupts with a hook that writes "hook",
//             holds them, writes "held", waits for a byte on standard
//             input, writes "releasing", releases them, writes "after" and
//             sleeps; each a line of its own on standard output
//   busyinterrupt catches the interrupts with a hook that writes "stopped"
//             when the main thread does not go on while it runs (for a
//             fifth of a second) and "ran on" when it does, writes "busy"
//             and counts for ever
//   args      writes arg_count and each arg_string, one per line
#include "frame.h"
#include "host.h"
#include "text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstring>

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

// An open that fails and is not checked: io_result stays 2.
void leave_failure_pending()
{
    TextFile f;
    Str255 name;
    str_assign_cstr(name, "/nonexistent/fault-probe");
    assign_text(f, name);
    reset_text(f);
}

ExitProc exit_proc_after_second = nullptr;

void second_exit_procedure()
{
    exit_proc = exit_proc_after_second;
    put(" second");
}

void first_exit_procedure()
{
    exit_proc = next_exit_proc;
    put(" first");
    leave_failure_pending();
}

// Two exit steps; the later one faults after its output.
void early_step() { put(" early"); }
void late_step()
{
    put(" late");
    *nowhere = 3;
}
ExitStep early{early_step};
ExitStep late{late_step};

[[noreturn]] void probe_failed(const char* what)
{
    host_write_error(what, strlen(what));
    host_exit(99);
}

// The frame's floor moved up to a page boundary, and the pages below it
// made inaccessible: whatever runs below the floor faults.
#if defined(_WIN32)
// On Windows the pages below the floor are committed without any access
// (the thread's stack has them reserved), and the unreadable table is
// address space reserved and never committed.
void end_the_stack_at_the_floor()
{
    const uintptr_t page = 4096;
    const uintptr_t floor = (stack_floor + page - 1) & ~(page - 1);
    stack_span -= floor - stack_floor;
    stack_floor = floor;
    if (!VirtualAlloc(reinterpret_cast<void*>(floor - 4 * page), 4 * page, MEM_COMMIT, PAGE_NOACCESS))
        probe_failed("fault_probe: the pages below the stack's floor cannot be protected\n");
}

const uint8_t* unreadable_table()
{
    void* map = VirtualAlloc(nullptr, line_table_size, MEM_RESERVE, PAGE_NOACCESS);
    if (!map)
        probe_failed("fault_probe: no unreadable memory\n");
    return static_cast<const uint8_t*>(map);
}
#else
void end_the_stack_at_the_floor()
{
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t floor = (stack_floor + page - 1) & ~(page - 1);
    stack_span -= floor - stack_floor;
    stack_floor = floor;
    if (mprotect(reinterpret_cast<void*>(floor - 4 * page), 4 * page, PROT_NONE) != 0)
        probe_failed("fault_probe: the pages below the stack's floor cannot be protected\n");
}

// A line table whose every byte faults when read: a mapping of an empty
// file.
const uint8_t* unreadable_table()
{
    const int fd = memfd_create("fault_probe", 0);
    void* map = fd < 0 ? MAP_FAILED : mmap(nullptr, line_table_size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        probe_failed("fault_probe: no mapping of an empty file\n");
    return static_cast<const uint8_t*>(map);
}
#endif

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

#if defined(__x86_64__) || defined(__i386__)
// The instruction that writes through a null pointer, at a label of its
// own.
extern "C" const char fault_probe_null_write[];

__attribute__((noinline)) void write_through_null_at_the_label()
{
    __asm__ volatile(".globl fault_probe_null_write\n"
                     "fault_probe_null_write:\n\t"
                     "movb $1, (%0)"
                     :
                     : "r"(nowhere)
                     : "memory");
}
#endif

// The address as the report shows it: eight hexadecimal digits.
void put_address(uint32_t address)
{
    char digits[9];
    for (int i = 7; i >= 0; --i) {
        digits[i] = "0123456789ABCDEF"[address & 0xF];
        address >>= 4;
    }
    digits[8] = 0;
    put(digits);
    finish_write(std_output);
}

// The error address as the report shows it, and the 4 bytes of code at it
// (read from the loaded executable) in lower-case hexadecimal.
void write_code_at_error_address()
{
    exit_proc = next_exit_proc;
    put_address(error_address);
    put(" ");
    const auto* code = reinterpret_cast<const volatile uint8_t*>(host_load_base() + error_address);
    for (int i = 0; i < 4; ++i) {
        const char hex[3] = {"0123456789abcdef"[code[i] >> 4], "0123456789abcdef"[code[i] & 0xF], 0};
        put(hex);
    }
}

void single_step()
{
#if defined(__x86_64__)
    __asm__ volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tnop" : : : "memory", "cc");
#elif defined(__i386__)
    __asm__ volatile("pushfl\n\torl $0x100, (%%esp)\n\tpopfl\n\tnop" : : : "memory", "cc");
#else
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGTRAP;
    info.si_code = TRAP_TRACE;
    syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGTRAP, &info);
#endif
}

// The interrupt modes.
void put_line(const char* text)
{
    host_write(1, text, static_cast<uint32_t>(strlen(text)));
    host_write(1, "\n", 1);
}

void sleep_a_fifth()
{
#if defined(_WIN32)
    Sleep(200);
#else
    usleep(200000);
#endif
}

[[noreturn]] void sleep_for_ever()
{
    for (;;) {
#if defined(_WIN32)
        Sleep(INFINITE);
#else
        pause();
#endif
    }
}

void hook_held() { put_line("hook"); }

volatile uint64_t busy_count = 0;
void hook_busy()
{
    const uint64_t before = busy_count;
    sleep_a_fifth();
    put_line(busy_count == before ? "stopped" : "ran on");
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
    } else if (mode_is("trapcode")) {
        next_exit_proc = exit_proc;
        exit_proc = write_code_at_error_address;
        host_breakpoint();
    } else if (mode_is("nullat")) {
#if defined(__x86_64__) || defined(__i386__)
        put_address(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fault_probe_null_write) - host_load_base()));
        write_through_null_at_the_label();
#endif
    } else if (mode_is("step")) {
        single_step();
    } else if (mode_is("exitnull") || mode_is("exitdivide")) {
        put("partial");
        next_exit_proc = exit_proc;
        exit_proc = mode_is("exitnull") ? exit_through_null : exit_dividing;
        *nowhere = 1;
    } else if (mode_is("stack")) {
        recurse_checked(0);
    } else if (mode_is("stackfloor")) {
        end_the_stack_at_the_floor();
        recurse_checked(0);
    } else if (mode_is("exitio")) {
        put("partial");
        exit_proc_after_second = exit_proc;
        exit_proc = second_exit_procedure;
        next_exit_proc = exit_proc;
        exit_proc = first_exit_procedure;
        leave_failure_pending();
        halt(3);
    } else if (mode_is("steps")) {
        put("partial");
        add_exit_step(early);
        add_exit_step(late);
        add_exit_step(early);  // once only
        halt(4);
    } else if (mode_is("badtable")) {
        put("partial");
        *nowhere = 1;
    } else if (mode_is("deep")) {
        recurse_unchecked(0);
    } else if (mode_is("iocheck")) {
        leave_failure_pending();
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
#if defined(_WIN32)
        Sleep(INFINITE);
#else
        pause();
#endif
    } else if (mode_is("heldinterrupt")) {
        host_catch_interrupts(hook_held);
        host_hold_interrupts();
        put_line("held");
        char byte = 0;
        uint32_t got = 0;
        (void)host_read(0, &byte, 1, &got);
        put_line("releasing");
        host_release_interrupts();
        put_line("after");
        sleep_for_ever();
    } else if (mode_is("busyinterrupt")) {
        host_catch_interrupts(hook_busy);
        put_line("busy");
        for (;;)
            busy_count = busy_count + 1;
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
    static ProgramModule module = {"fault_probe", 32768, nullptr};
    if (argc == 2 && strcmp(argv[1], "badtable") == 0)
        module.line_table = unreadable_table();
    frame_startup(argc, argv, module, probe);
}

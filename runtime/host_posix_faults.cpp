// The host layer over POSIX: signals, faults and the process.
//
// Divisions: the signal table, which says what happens to each signal;
// interrupts (the signals that end the process, and holding them back);
// the process (standard handles at the start, the program file, the
// error channel, the ending); faults and the floating-point unit.  Every
// system call goes through the table host_calls (host_calls.h), and
// everything that the ending and the fault report use is safe inside a
// signal handler.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include "exceptions.h"
#include "host_calls.h"
#include "host_cpu.h"
#include "host_posix.h"
#include "host_signals.h"

using host_posix::retried;

// ========================================================= the table

// What the programs do with each signal (host_signals.h): every signal
// that Linux has, by name, in one of the uses; the rows of the faults and
// of the interrupts in the order they are set.  The real-time signals are
// two ranges that are no constants: those from the C library's SIGRTMIN on
// are interrupts, and those below it the library's own, ignored
// (host_ignore_library_signals).
#define SIGNAL(name, use) {#name, name, host_signals_one, use}

const HostSignalRow host_signal_table[] = {
    SIGNAL(SIGSEGV, host_signal_fault),
    SIGNAL(SIGBUS, host_signal_fault),
    SIGNAL(SIGFPE, host_signal_fault),
    SIGNAL(SIGILL, host_signal_fault),
    SIGNAL(SIGTRAP, host_signal_fault),
    SIGNAL(SIGHUP, host_signal_interrupt),
    SIGNAL(SIGINT, host_signal_interrupt),
    SIGNAL(SIGQUIT, host_signal_interrupt),
    SIGNAL(SIGPIPE, host_signal_interrupt),
    SIGNAL(SIGALRM, host_signal_interrupt),
    SIGNAL(SIGTERM, host_signal_interrupt),
    SIGNAL(SIGUSR1, host_signal_interrupt),
    SIGNAL(SIGUSR2, host_signal_interrupt),
    SIGNAL(SIGXCPU, host_signal_interrupt),
    SIGNAL(SIGVTALRM, host_signal_interrupt),
    SIGNAL(SIGPROF, host_signal_interrupt),
    SIGNAL(SIGPOLL, host_signal_interrupt),  // also named SIGIO
    SIGNAL(SIGSYS, host_signal_interrupt),
    SIGNAL(SIGABRT, host_signal_interrupt),
// Not on every processor.
#if defined(SIGSTKFLT)
    SIGNAL(SIGSTKFLT, host_signal_interrupt),
#endif
#if defined(SIGPWR)
    SIGNAL(SIGPWR, host_signal_interrupt),
#endif
    {"SIGRTMIN..SIGRTMAX", 0, host_signals_realtime, host_signal_interrupt},
    // A write over the file-size limit then fails with EFBIG instead of
    // ending the process.
    SIGNAL(SIGXFSZ, host_signal_ignored),
    {"32..SIGRTMIN-1", 0, host_signals_library, host_signal_library},
    // No process can catch these.
    SIGNAL(SIGKILL, host_signal_default),
    SIGNAL(SIGSTOP, host_signal_default),
    // Their default actions end nothing.
    SIGNAL(SIGCHLD, host_signal_default),
    SIGNAL(SIGCONT, host_signal_default),
    SIGNAL(SIGTSTP, host_signal_default),
    SIGNAL(SIGTTIN, host_signal_default),
    SIGNAL(SIGTTOU, host_signal_default),
    SIGNAL(SIGURG, host_signal_default),
    SIGNAL(SIGWINCH, host_signal_default),
// MIPS's emulator trap, whose default action ends the process with a core
// dump; left at it, as it has always been.
#if defined(SIGEMT)
    SIGNAL(SIGEMT, host_signal_default),
#endif
};

#undef SIGNAL

const size_t host_signal_rows = sizeof host_signal_table / sizeof host_signal_table[0];

namespace {

// The kernel's real-time signals start at 32 on every processor; those
// below the C library's SIGRTMIN (32 and 33 with glibc, 32 to 34 with musl)
// belong to the library's threads, and its sigaction refuses them.  Their
// default action ends the process, and a process of one thread never gets
// them from the library.  One sent by another process is ignored, through
// the system call itself, with the kernel's own record for this processor
// (no handler, so no return trampoline is needed).
constexpr int kernel_first_realtime_signal = 32;

}  // namespace

void host_signal_numbers(const HostSignalRow& row, int* first, int* last)
{
    switch (row.numbers) {
    case host_signals_one: *first = *last = row.number; return;
    case host_signals_library: *first = kernel_first_realtime_signal; *last = SIGRTMIN - 1; return;
    case host_signals_realtime: *first = SIGRTMIN; *last = SIGRTMAX; return;
    }
}

namespace {

// Calls act with each signal of that use, in the table's order.
template <typename Act>
void for_each_signal(HostSignalUse use, Act act)
{
    for (size_t at = 0; at < host_signal_rows; ++at) {
        const HostSignalRow& row = host_signal_table[at];
        if (row.use != use)
            continue;
        int first = 0;
        int last = 0;
        host_signal_numbers(row, &first, &last);
        for (int signal_number = first; signal_number <= last; ++signal_number)
            act(signal_number);
    }
}

// ========================================================= interrupts

HostInterruptHook interrupt_hook = nullptr;

void run_default_action(int signal_number)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    HOST_CALL(sigaction)(signal_number, &action, nullptr);
    // An interrupt's signal is blocked while its handler runs and takes
    // effect once the handler returns; a fault's is not (SA_NODEFER) and
    // takes effect at once.
    (void)HOST_CALL(raise)(signal_number);
}

void on_interrupt(int signal_number)
{
    if (interrupt_hook)
        interrupt_hook();
    run_default_action(signal_number);
}

void interrupt_set(sigset_t* set)
{
    sigemptyset(set);
    for_each_signal(host_signal_interrupt, [set](int signal_number) { sigaddset(set, signal_number); });
}

void catch_interrupt(int signal_number, const struct sigaction& action)
{
    struct sigaction previous;
    if (HOST_CALL(sigaction)(signal_number, &action, &previous) != 0)
        return;
    if (previous.sa_handler == SIG_IGN)
        HOST_CALL(sigaction)(signal_number, &previous, nullptr);
}

bool library_signals_ignored = false;

}  // namespace

void host_ignore_library_signals()
{
    if (library_signals_ignored)
        return;
    library_signals_ignored = true;
    host_cpu::KernelSigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.handler = reinterpret_cast<void*>(SIG_IGN);
    for_each_signal(host_signal_library, [&ignore](int signal_number) {
        HOST_CALL(rt_sigaction)(signal_number, &ignore, nullptr, sizeof ignore.mask);
    });
}

void host_catch_interrupts(HostInterruptHook hook)
{
    host_ignore_library_signals();
    interrupt_hook = hook;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    // One at a time: a second signal waits until the first has ended the
    // process.
    interrupt_set(&action.sa_mask);
    for_each_signal(host_signal_interrupt, [&action](int signal_number) { catch_interrupt(signal_number, action); });
}

namespace {

// The interrupts and the fault signals: one of these sent by another
// process ends the process as well, through the frame's ending or the hook.
// The code that runs while they are held makes no fault of its own (one
// would end the process at once, by the system's default action).
void held_set(sigset_t* set)
{
    interrupt_set(set);
    for_each_signal(host_signal_fault, [set](int signal_number) { sigaddset(set, signal_number); });
}

// The signals blocked before the hold: a signal that the caller of the
// program blocks stays blocked after the release.
sigset_t blocked_before_hold;

}  // namespace

void host_hold_interrupts()
{
    sigset_t set;
    held_set(&set);
    HOST_CALL(sigprocmask)(SIG_BLOCK, &set, &blocked_before_hold);
}

void host_release_interrupts() { HOST_CALL(sigprocmask)(SIG_SETMASK, &blocked_before_hold, nullptr); }

// ============================================================ process

void host_ignore_file_size_signal()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    for_each_signal(host_signal_ignored, [&action](int signal_number) { HOST_CALL(sigaction)(signal_number, &action, nullptr); });
}

void host_guard_std_handles()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (HOST_CALL(fcntl)(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The wrong way round: reading 1 and 2 or writing 0 fails with EBADF
        // as on a closed descriptor, but no file opened later gets the number.
        // Without waiting: a /dev/null that is a FIFO would wait for its
        // other end.
        int opened = HOST_CALL(open)("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
        // Without /dev/null: a descriptor that refers to no open file at
        // all, on which every read and write fails with EBADF.
        if (opened < 0)
            opened = HOST_CALL(open)("/", O_PATH);
        if (opened >= 0 && opened != fd) {
            HOST_CALL(dup2)(opened, fd);
            HOST_CALL(close)(opened);
        }
    }
}

size_t host_program_file(char* path, size_t size)
{
    const ssize_t length = HOST_CALL(readlink)("/proc/self/exe", path, size);
    return length < 0 || static_cast<size_t>(length) >= size ? 0 : static_cast<size_t>(length);
}

void host_write_error(const void* text, size_t length)
{
    // Retried as every other write is when a signal interrupts it, and
    // continued after a part (a pipe that a signal interrupted after some
    // bytes went in): any failure, or a write that takes nothing, leaves
    // nothing else to tell it to.
    const char* rest = static_cast<const char*>(text);
    for (;;) {
        const ssize_t written = retried([&] { return HOST_CALL(write)(2, rest, length); });
        if (written <= 0 || static_cast<size_t>(written) >= length)
            return;
        rest += written;
        length -= static_cast<size_t>(written);
    }
}

void host_exit(int32_t code)
{
    HOST_CALL(_exit)(code);
    __builtin_unreachable();
}

uint32_t host_thread_id() { return static_cast<uint32_t>(HOST_CALL(gettid)()); }

extern "C" const char __executable_start[];

uintptr_t host_load_base() { return reinterpret_cast<uintptr_t>(__executable_start); }

// ============================================================= faults

namespace {

HostFaultHandler fault_handler = nullptr;
uintptr_t recorded_stack_top = 0;
alignas(16) char signal_stack[64 * 1024];

// An access just below the stack pointer (a push or a new frame) that
// faults is the stack running into its limit.
bool is_stack_overflow(uintptr_t address, uintptr_t stack_pointer)
{
    constexpr uintptr_t reach = uintptr_t{64} * 1024;
    return address < recorded_stack_top && address + reach >= stack_pointer;
}

uint32_t arithmetic_exception_of(int code)
{
    switch (code) {
    case FPE_INTDIV: return xcpt_integer_divide_by_zero;
    case FPE_INTOVF: return xcpt_integer_overflow;
    case FPE_FLTDIV: return xcpt_float_divide_by_zero;
    case FPE_FLTOVF: return xcpt_float_overflow;
    case FPE_FLTUND: return xcpt_float_underflow;
    case FPE_FLTRES: return xcpt_float_inexact_result;
    case FPE_FLTINV: return xcpt_float_invalid_operation;
    case FPE_FLTSUB: return xcpt_array_bounds_exceeded;
    default: return xcpt_illegal_instruction;  // an arithmetic fault of no row: 217
    }
}

// The exception code of a signal_fault.
uint32_t exception_of(int signal_number, const siginfo_t* info, uintptr_t stack_pointer)
{
    if (info->si_code <= 0)
        return xcpt_signal;  // sent by a process, not raised by the processor
    if (signal_number == SIGSEGV) {
        if (is_stack_overflow(reinterpret_cast<uintptr_t>(info->si_addr), stack_pointer))
            return xcpt_unable_to_grow_stack;
        return xcpt_access_violation;
    }
    if (signal_number == SIGBUS)
        return xcpt_access_violation;
    if (signal_number == SIGFPE)
        return arithmetic_exception_of(info->si_code);
    if (signal_number == SIGTRAP)
        return info->si_code == TRAP_TRACE ? xcpt_single_step : xcpt_breakpoint;
    // SIGILL.  (On x86 Linux delivers a privileged instruction as SIGSEGV.)
    if (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
        return xcpt_privileged_instruction;
    return xcpt_illegal_instruction;
}

// Declined: the system's default action at once, as for an interrupt (a
// breakpoint trap would not recur by itself, and the signal is not blocked
// here): what must not outlive the process goes first.
void decline_fault(int signal_number) { on_interrupt(signal_number); }

void on_fault(int signal_number, siginfo_t* info, void* context)
{
    const auto* uc = static_cast<const ucontext_t*>(context);
    const uintptr_t address = host_cpu::program_counter(uc, info, signal_number);
    const uint32_t code = exception_of(signal_number, info, host_cpu::stack_pointer(uc));
    if (fault_handler)
        fault_handler(code, address);
    decline_fault(signal_number);
}

}  // namespace

void host_install_fault_handler(HostFaultHandler handler)
{
    fault_handler = handler;
    stack_t alternate;
    memset(&alternate, 0, sizeof alternate);
    alternate.ss_sp = signal_stack;
    alternate.ss_size = sizeof signal_stack;
    HOST_CALL(sigaltstack)(&alternate, nullptr);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    // SA_NODEFER: a fault inside the handler (in an exit procedure that the
    // ending of an earlier fault runs) is delivered as well, whichever its
    // signal, nested further down the alternate stack; the frame's handler
    // declines a fault of the ending's own code, so nothing loops.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for_each_signal(host_signal_fault, [&action](int signal_number) { HOST_CALL(sigaction)(signal_number, &action, nullptr); });
}

void host_init_fpu() { (void)host_cpu::init_fpu(); }

bool host_integer_division_traps() { return host_cpu::integer_division_traps; }
bool host_float_traps() { return host_cpu::float_traps(); }
const char* host_cpu_name() { return host_cpu::cpu_name; }
void host_breakpoint() { host_cpu::breakpoint(); }
void host_illegal_instruction() { host_cpu::illegal_instruction(); }

#if defined(HOST_CPU_DIVISION_BY_ZERO_ROUTINES)
// The support library's division routines call these for a zero divisor
// (its own raise SIGFPE as if sent, which the frame would decline): the
// division by zero reaches the frame as the fault it is, at the division
// routine that found it.
namespace {
void division_by_zero_at(uintptr_t address)
{
    if (fault_handler)
        fault_handler(xcpt_integer_divide_by_zero, address);
    // Declined.  No processor fault is forced through here, so a SIGFPE
    // that the caller blocked would let raise return, and the division a
    // wrong quotient: it is unblocked first, and the run never goes on.
    sigset_t fpe;
    sigemptyset(&fpe);
    sigaddset(&fpe, SIGFPE);
    HOST_CALL(sigprocmask)(SIG_UNBLOCK, &fpe, nullptr);
    decline_fault(SIGFPE);
    HOST_CALL(_exit)(128 + SIGFPE);
    __builtin_unreachable();
}
}  // namespace

extern "C" {
__attribute__((noinline, used)) int __aeabi_idiv0(int)
{
    division_by_zero_at(host_cpu::code_address(__builtin_return_address(0)));
    return 0;
}
__attribute__((noinline, used)) long long __aeabi_ldiv0(long long)
{
    division_by_zero_at(host_cpu::code_address(__builtin_return_address(0)));
    return 0;
}
}
#endif

void host_note_stack(uintptr_t top) { recorded_stack_top = top; }

// What the host layer must know about the processor, one entry per
// processor, and nothing else: included by host_posix_faults.cpp alone.
//
// Each entry gives
//   cpu_name                     the Debian name of the architecture
//   program_counter(uc, info, s) the address of the instruction that raised
//                                fault signal s
//   stack_pointer(uc)            the stack pointer at the fault
//   integer_division_traps       whether an integer division by zero
//                                raises a fault at all
//   init_fpu()                   the floating-point unit in its start-up
//                                state: invalid operation, division by zero
//                                and overflow trap where the FPU can
//   float_traps()                whether they can, asked without changing
//                                the caller's floating-point state
//   breakpoint(), illegal_instruction()
//                                one instruction that raises that fault
//   KernelSigaction              the kernel's own sigaction record, for the
//                                signals that the C library keeps to itself
//
// A processor that is not listed fails to build here, with its name.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

#if !defined(__x86_64__) && !defined(__i386__)
#include <fenv.h>
#endif

namespace host_cpu {

// The masks the frame wants to trap: invalid operation, division by zero,
// overflow.  Where the C library can set them (feenableexcept) and the FPU
// keeps them (many ARM and RISC-V FPUs have no traps at all).
inline bool enable_float_traps()
{
#if defined(FE_INVALID) && defined(FE_DIVBYZERO) && defined(FE_OVERFLOW) && defined(__GLIBC__) && \
    !defined(__x86_64__) && !defined(__i386__)
    feclearexcept(FE_ALL_EXCEPT);
    return feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW) != -1;
#else
    return false;
#endif
}

#if !defined(__x86_64__) && !defined(__i386__)
// Whether the FPU keeps the trap masks, tried and undone.
inline bool try_float_traps()
{
    fenv_t saved;
    fegetenv(&saved);
    const bool traps = enable_float_traps();
    fesetenv(&saved);
    return traps;
}
#endif

// The usual layout of the kernel's record: handler, flags, return
// trampoline, then the mask of 64 signals, in the kernel's own words
// (unsigned long: a 64-bit word would be aligned to 8 bytes on 32-bit ARM,
// with a gap in front of it that the kernel's record does not have).
struct RestorerSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask[8 / sizeof(unsigned long)];
};
static_assert(offsetof(RestorerSigaction, mask) == 3 * sizeof(unsigned long) &&
              sizeof(RestorerSigaction) == 3 * sizeof(unsigned long) + 8);

#if defined(__x86_64__) || defined(__i386__)
// ------------------------------------------------------ amd64 and i386

// x87: control word 0x1332 (64-bit significand, round to nearest, invalid
// operation, division by zero and overflow unmasked); SSE, where the
// compiler uses it: the same three unmasked, flags cleared.
inline bool init_fpu()
{
    const uint16_t control_word = 0x1332;
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(control_word));
#if defined(__SSE__)
    const uint32_t mxcsr = 0x1F80u & ~(0x0080u | 0x0200u | 0x0400u);
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
#endif
    return true;
}
inline bool float_traps() { return true; }

inline constexpr bool integer_division_traps = true;
inline void breakpoint() { __asm__ volatile("int3"); }
inline void illegal_instruction() { __asm__ volatile("ud2"); }
using KernelSigaction = RestorerSigaction;

// A breakpoint is a trap, not a fault: the instruction pointer that the
// kernel saves is the one behind it.  Linux raises SIGTRAP with SI_KERNEL
// for int3 (one byte, 0xCC) and for its two-byte form int 3 (0xCD 0x03)
// alone; the address is then that of the instruction itself, as on the
// other processors.  The bytes read are those of the instruction that has
// just run.
inline uintptr_t trap_instruction(uintptr_t next, const siginfo_t* info, int signal_number)
{
    if (signal_number != SIGTRAP || info->si_code != SI_KERNEL)
        return next;
    // The kernel saves the instruction pointer as a word of the context.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* code = reinterpret_cast<const volatile uint8_t*>(next);
    if (code[-1] == 0xCC)
        return next - 1;
    if (code[-1] == 0x03 && code[-2] == 0xCD)
        return next - 2;
    return next;
}

#if defined(__x86_64__)
inline constexpr char cpu_name[] = "amd64";
inline uintptr_t program_counter(const ucontext_t* uc, const siginfo_t* info, int signal_number)
{
    return trap_instruction(static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]), info, signal_number);
}
inline uintptr_t stack_pointer(const ucontext_t* uc) { return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]); }
#else
inline constexpr char cpu_name[] = "i386";
// An x87 fault is raised by the next floating-point instruction; the FPU
// keeps the address of the one that failed.
inline uintptr_t program_counter(const ucontext_t* uc, const siginfo_t* info, int signal_number)
{
    if (signal_number == SIGFPE && info->si_code >= FPE_FLTDIV && info->si_code <= FPE_FLTSUB &&
        uc->uc_mcontext.fpregs != nullptr)
        return static_cast<uintptr_t>(uc->uc_mcontext.fpregs->ipoff);
    return trap_instruction(static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]), info, signal_number);
}
inline uintptr_t stack_pointer(const ucontext_t* uc) { return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_ESP]); }
#endif

#elif defined(__aarch64__)
// ------------------------------------------------------------- arm64

inline constexpr char cpu_name[] = "arm64";
inline uintptr_t program_counter(const ucontext_t* uc, const siginfo_t*, int) { return uc->uc_mcontext.pc; }
inline uintptr_t stack_pointer(const ucontext_t* uc) { return uc->uc_mcontext.sp; }
// The division instructions give 0.
inline constexpr bool integer_division_traps = false;
inline bool init_fpu() { return enable_float_traps(); }
inline bool float_traps() { return try_float_traps(); }
inline void breakpoint() { __asm__ volatile("brk #0"); }
inline void illegal_instruction() { __asm__ volatile(".inst 0x00000000"); }  // udf #0
using KernelSigaction = RestorerSigaction;

#elif defined(__arm__)
// ------------------------------------------------------------- armhf

inline constexpr char cpu_name[] = "armhf";
inline uintptr_t program_counter(const ucontext_t* uc, const siginfo_t*, int) { return uc->uc_mcontext.arm_pc; }
inline uintptr_t stack_pointer(const ucontext_t* uc) { return uc->uc_mcontext.arm_sp; }
// The processor has no division instruction: the compiler calls the
// division routines of its support library, which call __aeabi_idiv0 or
// __aeabi_ldiv0 for a zero divisor; host_posix_faults.cpp gives these to the
// frame as a fault.
inline constexpr bool integer_division_traps = true;
#define HOST_CPU_DIVISION_BY_ZERO_ROUTINES 1
// A return address into Thumb code has its lowest bit set.
inline uintptr_t code_address(const void* return_address)
{
    return reinterpret_cast<uintptr_t>(return_address) & ~uintptr_t{1};
}
inline bool init_fpu() { return enable_float_traps(); }
inline bool float_traps() { return try_float_traps(); }
// The instructions that Linux keeps for breakpoints, and permanently
// undefined ones, in Thumb and in ARM code.
#if defined(__thumb__)
inline void breakpoint() { __asm__ volatile(".inst.n 0xde01"); }
inline void illegal_instruction() { __asm__ volatile(".inst.n 0xde00"); }
#else
inline void breakpoint() { __asm__ volatile(".inst 0xe7f001f0"); }
inline void illegal_instruction() { __asm__ volatile(".inst 0xe7f000f0"); }
#endif
using KernelSigaction = RestorerSigaction;

#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
// ----------------------------------------------------------- ppc64el

inline constexpr char cpu_name[] = "ppc64el";
// gp_regs[32] is the next instruction address (NIP), gp_regs[1] the stack.
inline uintptr_t program_counter(const ucontext_t* uc, const siginfo_t*, int) { return uc->uc_mcontext.gp_regs[32]; }
inline uintptr_t stack_pointer(const ucontext_t* uc) { return uc->uc_mcontext.gp_regs[1]; }
inline constexpr bool integer_division_traps = false;
inline bool init_fpu() { return enable_float_traps(); }
inline bool float_traps() { return try_float_traps(); }
inline void breakpoint() { __asm__ volatile("trap"); }
inline void illegal_instruction() { __asm__ volatile(".long 0"); }
using KernelSigaction = RestorerSigaction;

#elif defined(__s390x__)
// ------------------------------------------------------------- s390x

inline constexpr char cpu_name[] = "s390x";
// The PSW in the context points behind the instruction that raised the
// program interruption; the kernel gives the instruction's own address in
// si_addr.  For an access fault si_addr is the data address instead.
inline uintptr_t program_counter(const ucontext_t* uc, const siginfo_t* info, int signal_number)
{
    if (signal_number == SIGILL || signal_number == SIGFPE || signal_number == SIGTRAP)
        return reinterpret_cast<uintptr_t>(info->si_addr);
    return uc->uc_mcontext.psw.addr;
}
inline uintptr_t stack_pointer(const ucontext_t* uc) { return uc->uc_mcontext.gregs[15]; }
inline constexpr bool integer_division_traps = true;
inline bool init_fpu() { return enable_float_traps(); }
inline bool float_traps() { return try_float_traps(); }
// Operation code 0x0001 is the one Linux keeps for breakpoints (a process
// that no debugger traces gets an illegal instruction for it); 0x0000 is
// never an instruction.
inline void breakpoint() { __asm__ volatile(".word 0x0001"); }
inline void illegal_instruction() { __asm__ volatile(".word 0x0000"); }
using KernelSigaction = RestorerSigaction;

#elif defined(__riscv) && __riscv_xlen == 64
// ----------------------------------------------------------- riscv64

inline constexpr char cpu_name[] = "riscv64";
inline uintptr_t program_counter(const ucontext_t* uc, const siginfo_t*, int) { return uc->uc_mcontext.__gregs[REG_PC]; }
inline uintptr_t stack_pointer(const ucontext_t* uc) { return uc->uc_mcontext.__gregs[REG_SP]; }
inline constexpr bool integer_division_traps = false;
// The F and D extensions raise no traps.
inline bool init_fpu() { return false; }
inline bool float_traps() { return false; }
inline void breakpoint() { __asm__ volatile("ebreak"); }
inline void illegal_instruction() { __asm__ volatile("unimp"); }
// No return trampoline in the record.
struct KernelSigaction {
    void* handler;
    unsigned long flags;
    unsigned long mask[1];
};
static_assert(offsetof(KernelSigaction, mask) == 16 && sizeof(KernelSigaction) == 24);

#elif defined(__mips__) && _MIPS_SIM == _ABI64 && defined(__MIPSEL__)
// ---------------------------------------------------------- mips64el

inline constexpr char cpu_name[] = "mips64el";
inline uintptr_t program_counter(const ucontext_t* uc, const siginfo_t*, int) { return uc->uc_mcontext.pc; }
inline uintptr_t stack_pointer(const ucontext_t* uc) { return uc->uc_mcontext.gregs[29]; }
// The compiler follows each division with a trap on a zero divisor, which
// Linux delivers as an integer division by zero.
inline constexpr bool integer_division_traps = true;
inline bool init_fpu() { return enable_float_traps(); }
inline bool float_traps() { return try_float_traps(); }
inline void breakpoint() { __asm__ volatile("break"); }
// A function code of the SPECIAL group that MIPS64 Release 2 (Debian's
// baseline) leaves unused.
inline void illegal_instruction() { __asm__ volatile(".word 0x00000028"); }
// The flags come first, and the mask has room for 128 signals.
struct KernelSigaction {
    unsigned int flags;
    void* handler;
    unsigned long mask[2];
};
static_assert(offsetof(KernelSigaction, handler) == 8 && offsetof(KernelSigaction, mask) == 16 &&
              sizeof(KernelSigaction) == 32);

#else
#error "host_cpu.h: no entry for this processor"
#endif

}  // namespace host_cpu

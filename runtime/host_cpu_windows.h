// What the Windows host layer must know about the processor, in the form of
// host_cpu.h's entries: included by host_win32.cpp alone.
//
// Each entry gives
//   cpu_name                     the Debian name of the architecture
//   program_counter(context)     the address of the instruction that raised
//                                the exception (the system's own record
//                                holds it too, as ExceptionAddress)
//   stack_pointer(context)       the stack pointer at the exception
//   integer_division_traps       whether an integer division by zero
//                                raises an exception at all
//   init_fpu()                   the floating-point unit in its start-up
//                                state: invalid operation, division by zero
//                                and overflow raise exceptions
//   float_traps()                whether they can
//   breakpoint(), illegal_instruction()
//                                one instruction that raises that exception
//
// A processor that is not listed fails to build here, with its name.
#pragma once

#include <float.h>
#include <stdint.h>
#include <windows.h>

namespace host_cpu {

#if defined(__x86_64__)
// ------------------------------------------------------ Windows x86-64

inline constexpr char cpu_name[] = "amd64";
inline uintptr_t program_counter(const CONTEXT* context) { return static_cast<uintptr_t>(context->Rip); }
inline uintptr_t stack_pointer(const CONTEXT* context) { return static_cast<uintptr_t>(context->Rsp); }
inline constexpr bool integer_division_traps = true;

// Through the C library's control word, which sets the SSE unit's MXCSR and
// the x87 unit alike: invalid operation, division by zero and overflow
// unmasked, denormal operand, underflow and inexact result masked, round to
// nearest, pending flags cleared first.  On x86-64 the C library leaves the
// x87 precision alone (its precision control is refused there): the x87
// control word gets its 64-bit significand here, which makes it 0x1332.
inline bool init_fpu()
{
    _clearfp();
    _controlfp(_EM_DENORMAL | _EM_UNDERFLOW | _EM_INEXACT, _MCW_EM);
    _controlfp(_RC_NEAR, _MCW_RC);
    uint16_t control_word = 0;
    __asm__ volatile("fnstcw %0" : "=m"(control_word));
    control_word = static_cast<uint16_t>(control_word | 0x0300);
    __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(control_word));
    return true;
}
inline bool float_traps() { return true; }

// Windows reports int3 at the instruction itself.
inline void breakpoint() { __asm__ volatile("int3"); }
inline void illegal_instruction() { __asm__ volatile("ud2"); }

#else
#error "host_cpu_windows.h: no entry for this processor"
#endif

}  // namespace host_cpu

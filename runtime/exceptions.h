// The system exception codes that the frame maps to run-time error
// numbers (exception_map in frame.h), and the host layer reports faults
// with: the bottom of the runtime, including nothing.
#pragma once

#include <stdint.h>

inline constexpr uint32_t xcpt_array_bounds_exceeded = 0xC0000093;
inline constexpr uint32_t xcpt_float_denormal_operand = 0xC0000094;
inline constexpr uint32_t xcpt_float_divide_by_zero = 0xC0000095;
inline constexpr uint32_t xcpt_float_inexact_result = 0xC0000096;
inline constexpr uint32_t xcpt_float_invalid_operation = 0xC0000097;
inline constexpr uint32_t xcpt_float_overflow = 0xC0000098;
inline constexpr uint32_t xcpt_float_stack_check = 0xC0000099;
inline constexpr uint32_t xcpt_float_underflow = 0xC000009A;
inline constexpr uint32_t xcpt_integer_divide_by_zero = 0xC000009B;
inline constexpr uint32_t xcpt_integer_overflow = 0xC000009C;
inline constexpr uint32_t xcpt_privileged_instruction = 0xC000009D;
inline constexpr uint32_t xcpt_access_violation = 0xC0000005;
inline constexpr uint32_t xcpt_unable_to_grow_stack = 0x80010001;
inline constexpr uint32_t xcpt_signal = 0xC0010003;
// Not in the table (so 217), but named for the faults that bring them.
inline constexpr uint32_t xcpt_illegal_instruction = 0xC000001C;
inline constexpr uint32_t xcpt_breakpoint = 0x80000003;
inline constexpr uint32_t xcpt_single_step = 0x80000004;

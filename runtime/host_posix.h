// What the files of the POSIX host layer share, and nothing else: included
// by runtime/host_posix_*.cpp alone.  Nothing of the project above the host
// layer is known here.
//
// The host layer's files, by subject:
//   host_posix_calls.cpp       the system-call table (host_calls.h)
//   host_posix_files.cpp       files: opening, reading, writing, closing;
//                              what a handle or a name is; names relative
//                              to a directory, the rename and the exchange
//   host_posix_attributes.cpp  locks, owners, permission bits, extended
//                              attributes and ACLs; random bytes
//   host_posix_faults.cpp      the signal table, interrupts, faults and the
//                              floating-point unit; the process's start
//                              (standard handles) and end
#pragma once

#include <errno.h>
#include <stdint.h>
// RENAME_EXCHANGE, where the C library declares renameat2 (nothing here
// uses a stream).
#include <stdio.h>

namespace host_posix {

// The flag of renameat2 that exchanges two names.  A C library that
// declares renameat2 declares its flags with it (glibc); for one that does
// not (musl before 1.2.5) the table calls the system call itself
// (host_posix_calls.cpp), with the kernel's flag, whose value is the same
// on every processor.
#if defined(RENAME_EXCHANGE)
inline constexpr unsigned exchange_flag = RENAME_EXCHANGE;
#else
inline constexpr unsigned exchange_flag = 1u << 1;  // the kernel's RENAME_EXCHANGE
#endif

inline uint32_t last_error() { return static_cast<uint32_t>(errno); }

inline int fd_of(uint32_t handle) { return static_cast<int>(handle); }

// Makes call (a system call through the table, -1 and errno for a
// failure) again for as long as a signal interrupts it (EINTR), and gives
// what the last one gave: every call that may wait (an open of a FIFO, a
// read of a pipe, a write to one, a lock) is retried here and nowhere else.
template <typename Call>
auto retried(Call call) -> decltype(call())
{
    decltype(call()) result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace host_posix

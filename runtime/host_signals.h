// The signal table of the POSIX host layer: what the programs do with each
// signal that the system has, one row per signal, by name, and two rows
// for the real-time signals, whose bounds are no constants.  Read by
// host_posix_faults.cpp, which sets every signal as its row says, and by
// the tests that hold the table to the system's own list.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum HostSignalUse : uint8_t {
    // A processor fault: the frame's handler (host_install_fault_handler).
    host_signal_fault,
    // A signal whose default action ends the process: the hook runs, then
    // the default action ends it (host_catch_interrupts).
    host_signal_interrupt,
    // Ignored from the start (host_ignore_file_size_signal).
    host_signal_ignored,
    // The C library's own real-time signals, ignored
    // (host_ignore_library_signals).
    host_signal_library,
    // Left at its default action: one that ends nothing (it stops,
    // continues or is discarded), or one that no process can catch.
    host_signal_default,
};

enum HostSignalNumbers : uint8_t {
    host_signals_one,       // the row's number
    host_signals_library,   // from the kernel's first real-time signal (32) to below SIGRTMIN
    host_signals_realtime,  // SIGRTMIN to SIGRTMAX
};

struct HostSignalRow {
    const char* name;  // "SIGHUP"; for a range, its bounds ("SIGRTMIN..SIGRTMAX")
    int number;        // host_signals_one: the signal; otherwise 0
    HostSignalNumbers numbers;
    HostSignalUse use;
};

extern const HostSignalRow host_signal_table[];
extern const size_t host_signal_rows;

// The numbers of a row, first to last (first > last: none, as for the
// library's range with a C library that keeps no real-time signal).
void host_signal_numbers(const HostSignalRow& row, int* first, int* last);

/* What both floors do as the runtime's frame does: its start (the standard
 * handles, SIGXFSZ ignored, the program's path, the fault handlers and the
 * query of std_output), the share of a total that falls due, and the two
 * reads at the end of the data behind a last line without a line feed.
 * Included by bench/floor_defmill.c and bench/floor_vokrcpp.c. */
#ifndef FLOOR_FRAME_H
#define FLOOR_FRAME_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { piece = 128 };

static char self[4096];
static char alternate_stack[65536];

static void on_fault(int signal_number, siginfo_t* info, void* context)
{
    (void)signal_number, (void)info, (void)context;
    _exit(1);
}

/* The frame's start, one statement per call in the programs' order. */
static void start_frame(void)
{
    struct stat status;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        /* A standard handle that the caller closed, as the frame fills it:
         * more calls when the environment closes one. */
        int opened = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
        if (opened < 0)
            opened = open("/", O_PATH);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, NULL);                   /* a write past the limit fails */
    (void)readlink("/proc/self/exe", self, sizeof self);
    stack_t alternate = {.ss_sp = alternate_stack, .ss_size = sizeof alternate_stack};
    sigaltstack(&alternate, NULL);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
    for (size_t i = 0; i < sizeof faults / sizeof faults[0]; ++i)
        sigaction(faults[i], &action, NULL);
    fstat(1, &status);                                   /* std_output: a disk file? */
}

/* a * b / c for a quotient below 2^64, in 64-bit words alone (32-bit
 * processors have no 128-bit integers): the product as two words from four
 * products of 32-bit halves, then divided one bit at a time. */
static uint64_t product_quotient(uint64_t a, uint64_t b, uint64_t c)
{
    const uint64_t low_half = 0xFFFFFFFFu;
    const uint64_t ll = (a & low_half) * (b & low_half), lh = (a & low_half) * (b >> 32);
    const uint64_t hl = (a >> 32) * (b & low_half), hh = (a >> 32) * (b >> 32);
    const uint64_t middle = (ll >> 32) + (lh & low_half) + (hl & low_half);
    const uint64_t low = middle << 32 | (ll & low_half);
    const uint64_t high = hh + (lh >> 32) + (hl >> 32) + (middle >> 32);
    uint64_t quotient = 0, remainder = 0;
    for (int bit = 127; bit >= 0; --bit) {
        const uint64_t carried = remainder >> 63;
        const uint64_t next = (bit >= 64 ? high >> (bit - 64) : low >> bit) & 1;
        remainder = remainder << 1 | next;
        quotient <<= 1;
        if (carried || remainder >= c) {
            remainder -= c;
            quotient |= 1;
        }
    }
    return quotient;
}

/* share(total, done, of): total * done / of, the part of total that falls
 * due once done of of bytes have been read. */
static uint64_t share(uint64_t total, uint64_t done, uint64_t of)
{
    if (of == 0)
        return total;
    if (total >> 32 == 0 && done >> 32 == 0)
        return total * done / of;  /* the product fits below 4 GiB */
    return product_quotient(total, done, of);
}

/* A last line without a line feed (last: the data's last byte, -1 for
 * none): both steps of reading it and the test for the end each find the
 * end of the data once more. */
static void read_past_unended_line(int fd, char* buffer, int last)
{
    if (last != -1 && last != '\n') {
        (void)read(fd, buffer, piece);
        (void)read(fd, buffer, piece);
    }
}

#endif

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

/* share(total, done, of): total * done / of, the part of total that falls
 * due once done of of bytes have been read. */
static uint64_t share(uint64_t total, uint64_t done, uint64_t of)
{
    if (of == 0)
        return total;
    if (total >> 32 == 0 && done >> 32 == 0)
        return total * done / of;  /* no 128-bit division below 4 GiB */
    return (uint64_t)((unsigned __int128)total * done / of);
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

/* The floor for VOKRCPP: the system calls that VOKRCPP makes on the same
 * script, of the same kinds, counts and sizes and in the same order, and
 * no line work at all: 128-byte reads of the script, one 1-byte write of a
 * progress mark per line to standard output, 128-byte writes to the work
 * file, and the calls that replace the script safely.  Whatever VOKRCPP
 * costs beyond this program is the price of its own work.
 *
 * Usage: floor_vokrcpp OUT_BYTES LINES SCRIPT
 *
 * OUT_BYTES and LINES are what VOKRCPP's own run on the same script gave:
 * the result's size and the number of marks.  The floor cannot know where
 * the lines end without doing the work, so it spreads the marks evenly
 * over the script: mark k falls due when k/LINES of the script has been
 * read, and the work file's 128-byte writes fall due behind the marks, as
 * the result grows.  Counts and sizes are exact.  The floor really
 * replaces SCRIPT (with bytes of no meaning): run it on a copy.
 *
 * The calls that VOKRCPP makes once per run are in before_loop() and
 * after_loop(), one statement per call in VOKRCPP's order; bench/run
 * compares every call's count with VOKRCPP's under strace and fails its
 * report when they differ.  When VOKRCPP's opening of the script or the
 * work file or its replacement of the script changes, this is the place to
 * follow it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { piece = 128 };

static const char banner[] = "VOK RC Post-processor v1.0 by Ostrik\r\n";
static const uint64_t header_bytes = 71;  /* the header line and its line end */
static const char work_name[] = "ASTF.$$$";

static char input[piece];
static char output[piece];
static char self[4096];
static char script_path[4096];
static char alternate_stack[65536];

static int script_fd = -1;
static int work_fd = -1;
static mode_t script_permissions = 0600;
static uint64_t in_total = 0;   /* the script's size, from VOKRCPP's own fstat */

static void on_fault(int signal_number, siginfo_t* info, void* context)
{
    (void)signal_number, (void)info, (void)context;
    _exit(1);
}

/* The frame's start (the standard handles, the program's path, the fault
 * handlers), the banner, and the opening of the script and the work file. */
static void before_loop(const char* script)
{
    struct stat status;
    for (int fd = 0; fd <= 2; ++fd)
        (void)fcntl(fd, F_GETFD);
    (void)readlink("/proc/self/exe", self, sizeof self);
    stack_t alternate = {.ss_sp = alternate_stack, .ss_size = sizeof alternate_stack};
    sigaltstack(&alternate, NULL);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
    for (int i = 0; i < 4; ++i)
        sigaction(signals[i], &action, NULL);
    fstat(1, &status);                                   /* std_output: a disk file? */
    (void)write(1, banner, sizeof banner - 1);           /* the banner */
    (void)write(1, banner + sizeof banner - 3, 2);       /* an empty line */
    (void)stat(script, &status);                         /* the script: a regular file? */
    script_fd = open(script, O_RDONLY | O_CLOEXEC);
    fstat(script_fd, &status);                           /* the script, as opened */
    in_total = (uint64_t)status.st_size;
    script_permissions = status.st_mode & 07777;
    struct stat work;
    (void)stat(work_name, &work);                        /* the work file: the script? */
    char link[64] = "/proc/self/fd/";
    size_t at = strlen(link);
    char digits[16];
    int d = 0;
    for (int fd = script_fd; d == 0 || fd != 0; fd /= 10)
        digits[d++] = (char)('0' + fd % 10);
    while (d > 0)
        link[at++] = digits[--d];
    const ssize_t n = readlink(link, script_path, sizeof script_path - 1);
    script_path[n > 0 ? n : 0] = 0;                      /* where the result goes */
    work_fd = open(work_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    fstat(work_fd, &status);                             /* the work file: plain, one name? */
    fchmod(work_fd, 0600);
    (void)ftruncate(work_fd, 0);
}

/* The end of the line of marks, the closing of both files and the
 * replacement of the script, and the closing of the standard files. */
static void after_loop(uint64_t waiting)
{
    (void)write(1, banner + sizeof banner - 3, 2);       /* the marks' line end */
    (void)write(work_fd, output, waiting);               /* the work file: the rest */
    fchmod(work_fd, script_permissions);
    (void)fsync(work_fd);
    close(work_fd);
    close(script_fd);
    (void)syscall(SYS_renameat, AT_FDCWD, work_name, AT_FDCWD, script_path);
    (void)write(1, output, 0);                           /* std_output at the end */
}

/* share(total, done, of): total * done / of. */
static uint64_t share(uint64_t total, uint64_t done, uint64_t of)
{
    if (of == 0)
        return total;
    if (total >> 32 == 0 && done >> 32 == 0)
        return total * done / of;  /* no 128-bit division below 4 GiB */
    return (uint64_t)((unsigned __int128)total * done / of);
}

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const uint64_t out_total = strtoull(argv[1], NULL, 10);
    const uint64_t lines = strtoull(argv[2], NULL, 10);
    before_loop(argv[3]);

    uint64_t done = 0;                 /* script bytes read */
    uint64_t marks = 0;                /* marks written */
    uint64_t written = 0;              /* work-file bytes written */
    const uint64_t body = out_total - header_bytes;
    int last = -1;
    for (int finished = 0; !finished;) {
        const ssize_t n = read(script_fd, input, piece);
        if (n <= 0) {
            finished = 1;
            done = in_total;
        } else {
            done += (uint64_t)n;
            last = (unsigned char)input[n - 1];
        }
        for (const uint64_t due = share(lines, done, in_total); marks < due;) {
            (void)write(1, ".", 1);
            ++marks;
            const uint64_t grown = header_bytes + share(body, marks, lines);
            for (; written + piece <= grown; written += piece)
                (void)write(work_fd, output, piece);
        }
    }
    /* A last line without a line feed: both steps of reading it and the
     * test for the end each find the end of the data once more. */
    if (last != -1 && last != '\n') {
        (void)read(script_fd, input, piece);
        (void)read(script_fd, input, piece);
    }
    after_loop(out_total - written);
    _exit(0);
}

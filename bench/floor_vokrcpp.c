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
 * The calls that VOKRCPP makes once per run are in before_loop() (with the
 * frame's start in floor_frame.h) and after_loop(), one statement per call
 * in VOKRCPP's order; bench/run compares every call's count with VOKRCPP's
 * under strace and fails its report when they differ.  When VOKRCPP's
 * opening of the script or the work file or its replacement of the script
 * changes, this is the place to follow it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "floor_frame.h"

static const char banner[] = "VOK RC Post-processor v1.0 by Ostrik\r\n";
static const uint64_t header_bytes = 71;  /* the header line and its line end */
static const char work_stem[] = "ASTF.";
static const char acl_access[] = "system.posix_acl_access";
static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

static char input[piece];
static char output[piece];
static char attributes[65536];
static char read_again[128 * 1024];
static char directory_name[4096];
static char work_name[16];

static const char* script_name = "";  /* the script's last component */
static int directory_fd = -1;
static int script_fd = -1;
static int work_fd = -1;
static mode_t script_permissions = 0600;
static uint64_t in_total = 0;   /* the script's size, from VOKRCPP's own fstat */
static sigset_t held;           /* the signals held back around the work file's creation and rename */
static sigset_t caller_mask;

/* The signals whose default ends the process: their handler removes the
 * work file.  The real-time ones from SIGRTMIN on follow. */
static const int ending_signals[] = {SIGHUP,    SIGINT,  SIGQUIT,   SIGPIPE, SIGALRM, SIGTERM,
                                     SIGUSR1,   SIGUSR2, SIGSTKFLT, SIGXCPU, SIGVTALRM,
                                     SIGPROF,   SIGIO,   SIGPWR,    SIGSYS,  SIGABRT};

/* The kernel's own record of a handler, for the signals 32 and 33 that
 * the C library keeps from sigaction(). */
struct kernel_action {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    uint64_t mask;
};

static void on_ending(int signal_number)
{
    (void)signal_number;
    _exit(1);
}

/* The handler on one signal; a signal that the caller of the program
 * ignores is ignored again at once, as VOKRCPP does: one call more for
 * each signal ignored by the environment (a background job of a shell
 * without job control ignores SIGINT and SIGQUIT, nohup SIGHUP). */
static void catch_ending(int signal_number, const struct sigaction* ending)
{
    struct sigaction before;
    if (sigaction(signal_number, ending, &before) == 0 && before.sa_handler == SIG_IGN)
        sigaction(signal_number, &before, NULL);
}

static void hold_signals(void)
{
    sigprocmask(SIG_BLOCK, &held, &caller_mask);
}

static void release_signals(void)
{
    sigprocmask(SIG_SETMASK, &caller_mask, NULL);
}

/* The frame's start (floor_frame.h), the script reached through its directory,
 * the banner, the lock, the handlers that remove the work file, and the
 * work file's creation. */
static void before_loop(const char* script)
{
    struct stat status;
    start_frame();
    const struct kernel_action ignored = {.handler = SIG_IGN};
    (void)syscall(SYS_rt_sigaction, 32, &ignored, NULL, 8);  /* the C library's signals, from the start */
    (void)syscall(SYS_rt_sigaction, 33, &ignored, NULL, 8);
    (void)stat(script, &status);                         /* the script: the file the path names */
    const char* slash = strrchr(script, '/');
    if (slash == NULL) {
        strcpy(directory_name, ".");
        script_name = script;
    } else {
        const size_t length = slash == script ? 1 : (size_t)(slash - script);
        memcpy(directory_name, script, length);
        directory_name[length] = 0;
        script_name = slash + 1;
    }
    directory_fd = open(directory_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
    (void)fstatat(directory_fd, script_name, &status, AT_SYMLINK_NOFOLLOW);  /* a regular file? */
    script_fd = openat(directory_fd, script_name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    fstat(script_fd, &status);                           /* the script, as opened */
    in_total = (uint64_t)status.st_size;
    script_permissions = status.st_mode & 07777;
    fstat(2, &status);                                   /* standard error: not the script? */
    fstat(1, &status);                                   /* standard output: not the script? */
    (void)write(1, banner, sizeof banner - 1);           /* the banner */
    (void)write(1, banner + sizeof banner - 3, 2);       /* an empty line */
    (void)flock(script_fd, LOCK_EX | LOCK_NB);
    (void)fstatat(directory_fd, script_name, &status, AT_SYMLINK_NOFOLLOW);  /* the name: the locked file? */
    fstat(script_fd, &status);                           /* the script as it is read: size and times */
    struct sigaction ending;
    memset(&ending, 0, sizeof ending);
    ending.sa_handler = on_ending;
    sigfillset(&ending.sa_mask);
    const int kept[] = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGKILL, SIGSEGV, SIGCHLD, SIGCONT, SIGSTOP,
                        SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGXFSZ, SIGWINCH};
    for (size_t i = 0; i < sizeof kept / sizeof kept[0]; ++i)
        sigdelset(&ending.sa_mask, kept[i]);
    for (size_t i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; ++i)
        catch_ending(ending_signals[i], &ending);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        catch_ending(signal_number, &ending);
    sigfillset(&held);
    const int not_held[] = {SIGKILL, SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGXFSZ, SIGWINCH};
    for (size_t i = 0; i < sizeof not_held / sizeof not_held[0]; ++i)
        sigdelset(&held, not_held[i]);
    unsigned char random[6];
    (void)getrandom(random, sizeof random, 0);           /* the work file's name */
    memcpy(work_name, work_stem, sizeof work_stem - 1);
    for (size_t i = 0; i < sizeof random; ++i)
        work_name[sizeof work_stem - 1 + i] = letters[random[i] % (sizeof letters - 1)];
    hold_signals();
    work_fd = openat(directory_fd, work_name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0600);
    fstat(work_fd, &status);                             /* the work file, for the later checks */
    release_signals();
    (void)flock(work_fd, LOCK_EX | LOCK_NB);             /* for a run that finds it under the script's name */
}

/* The end of the line of marks, the work file finished (attributes,
 * permissions, on disk), its exchange with the script, which then goes, the directory on
 * disk, the closing of both files and of the standard files. */
static void after_loop(uint64_t waiting)
{
    struct stat status;
    (void)write(1, banner + sizeof banner - 3, 2);       /* the marks' line end */
    (void)write(work_fd, output, waiting);               /* the work file: the rest */
    (void)flistxattr(script_fd, attributes, sizeof attributes);  /* the script's attributes, to copy */
    (void)fremovexattr(work_fd, acl_access);             /* an ACL inherited by the work file */
    fchmod(work_fd, script_permissions);
    (void)fsync(work_fd);
    hold_signals();
    (void)fstatat(directory_fd, work_name, &status, AT_SYMLINK_NOFOLLOW);  /* still the work file? */
    (void)fstatat(directory_fd, script_name, &status, AT_SYMLINK_NOFOLLOW);  /* the script unchanged? */
    (void)renameat2(directory_fd, work_name, directory_fd, script_name, RENAME_EXCHANGE);
    (void)fstatat(directory_fd, script_name, &status, AT_SYMLINK_NOFOLLOW);  /* the work file under its name? */
    (void)fstatat(directory_fd, work_name, &status, AT_SYMLINK_NOFOLLOW);  /* the old script, unchanged? */
    /* The old script read again to its end, for its content's digest. */
    for (off_t at = 0;;) {
        const ssize_t got = pread(script_fd, read_again, sizeof read_again, at);
        if (got <= 0)
            break;
        at += got;
    }
    (void)unlinkat(directory_fd, work_name, 0);          /* the old script */
    release_signals();
    (void)fsync(directory_fd);                           /* the rename on disk */
    close(work_fd);                                      /* kept open, and locked, until now */
    close(script_fd);
    close(directory_fd);
    (void)write(1, output, 0);                           /* std_output at the end */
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
    read_past_unended_line(script_fd, input, last);
    after_loop(out_total - written);
    _exit(0);
}

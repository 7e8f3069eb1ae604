/* The floor for defmill: the system calls that defmill makes on the same
 * input, of the same kinds, counts and sizes and in the same order, and no
 * line work at all.  Whatever defmill costs beyond this program is the
 * price of its own work, not of its input and output pattern.
 *
 * Usage:
 *   floor_defmill file OUT_BYTES WARNINGS INPUT OUTPUT
 *   floor_defmill stream OUT_BYTES WARNINGS LINES WRITES [IN_BYTES]
 *
 * file: like `defmill INPUT OUTPUT`; stream: like `defmill` between
 * standard input and standard output. *
 * OUT_BYTES, WARNINGS, LINES and WRITES are what defmill's own run on the
 * same input gave: the output's size, the messages on standard error, the
 * output's lines and its writes (one per line, plus one per full 128 bytes
 * in a line).  The floor cannot know where defmill's lines end without
 * doing its work, so it spreads the writes evenly over the input: a write
 * falls due when the input read so far is the same share of the whole as
 * the output written so far is of the output.  Counts and sizes are exact
 * for a named output (128-byte pieces, the rest at closing); on standard
 * output the count and the total are exact and each line's write has the
 * average size.
 *
 * The calls that defmill makes once per run are in before_loop() (with the
 * frame's start in floor_frame.h) and after_loop(), one statement per call
 * in defmill's order; bench/run compares every call's count with defmill's
 * under strace and fails its report when they differ.  When defmill's
 * opening or closing changes, this is the place to follow it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floor_frame.h"

static char input[piece];
static char output[4096];
static const char warning[] = "defmill: header.h:123456: line longer than 255 bytes, cut\n";

static int in_fd = 0;
static int out_fd = 1;
static int named = 0;           /* file to file */
static uint64_t in_total = 0;   /* the input's size, from defmill's own fstat */
static uint64_t out_total = 0;
static uint64_t warnings = 0;
static uint64_t lines = 0;      /* standard output only */
static uint64_t extra = 0;      /* standard output: writes of a full 128 bytes */

/* The frame's start (floor_frame.h), the opening of the standard files and
 * defmill's two, and the first read of the input, which defmill makes
 * before it opens the output.  Returns that read's result. */
static ssize_t before_loop(const char* in_name, const char* out_name)
{
    struct stat status;
    start_frame();
    ssize_t first;
    if (named) {
        in_fd = open(in_name, O_RDONLY | O_CLOEXEC);
        fstat(in_fd, &status);                           /* the input: a regular file? */
        in_total = (uint64_t)status.st_size;
        first = read(in_fd, input, piece);               /* the first line, before the output */
        out_fd = open(out_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        fstat(out_fd, &status);                          /* the output: the input itself? */
        (void)ftruncate(out_fd, 0);                      /* emptied only once known to differ */
        fstat(out_fd, &status);                          /* the output: a disk file? */
    } else {
        fstat(0, &status);                               /* the input: a regular file? */
        in_total = (uint64_t)status.st_size;
        first = read(0, input, piece);                   /* the first line, before the output */
        fstat(1, &status);                               /* the output: the same file? */
        fstat(1, &status);                               /* the output: a disk file? */
    }
    return first;
}

/* The closing of defmill's files and of the standard files. */
static void after_loop(uint64_t waiting)
{
    (void)write(out_fd, output, waiting);                /* the output: the rest */
    if (named) {
        close(out_fd);
        close(in_fd);
    }
    (void)write(1, output, 0);                           /* std_output at the end */
}

int main(int argc, char** argv)
{
    if (argc < 6 || argc > 7)
        return 2;
    named = strcmp(argv[1], "file") == 0;
    out_total = strtoull(argv[2], NULL, 10);
    warnings = strtoull(argv[3], NULL, 10);
    if (!named) {
        lines = strtoull(argv[4], NULL, 10);
        extra = strtoull(argv[5], NULL, 10) - lines;
    }
    ssize_t n = before_loop(argv[4], argv[5]);
    if (!named && argc == 7)
        in_total = strtoull(argv[6], NULL, 10);

    uint64_t done = 0;           /* input bytes read */
    uint64_t written = 0;        /* output bytes written (named), lines written */
    uint64_t extra_written = 0;
    uint64_t line_bytes = 0;     /* standard output: bytes of the lines' writes so far */
    uint64_t warned = 0;
    int last = -1;
    for (int finished = 0; !finished; n = finished ? 0 : read(in_fd, input, piece)) {
        if (n <= 0) {
            finished = 1;
            done = in_total;
        } else {
            done += (uint64_t)n;
            last = (unsigned char)input[n - 1];
        }
        if (named) {
            for (const uint64_t due = share(out_total, done, in_total); written + piece <= due; written += piece)
                (void)write(out_fd, output, piece);
        } else {
            const uint64_t all = out_total - piece * extra;
            for (const uint64_t due = share(lines, done, in_total); written < due; ++written) {
                for (const uint64_t more = share(extra, done, in_total); extra_written < more; ++extra_written)
                    (void)write(1, output, piece);
                const uint64_t to = all * (written + 1) / lines;
                const uint64_t size = to - line_bytes;
                (void)write(1, output, size < sizeof output ? size : sizeof output);
                line_bytes = to;
            }
        }
        for (const uint64_t due = share(warnings, done, in_total); warned < due; ++warned)
            (void)write(2, warning, sizeof warning - 1);
    }
    read_past_unended_line(in_fd, input, last);
    after_loop(named ? out_total - written : 0);
    _exit(0);
}

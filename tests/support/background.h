// A program started in the background, and the waits of a test for what
// it does, each of which notices when the program has ended.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// A program started in the background (through exec_program): standard
// input /dev/null, standard output a pipe that is read only when the test
// says so (so that the program blocks on it once the pipe is full),
// standard error a pipe read line by line.  The signals in ignored are
// ignored and those in blocked blocked when it starts.
//
// Every wait for it notices when it has ended: the wait fails at once with
// its status and its standard error (not at the deadline), and the status
// is kept for finish.
struct Background {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string err_read;  // read from standard error, not yet taken
    std::string what;      // the command, for messages
    bool ended = false;    // reaped: status is its wait status
    int status = 0;
};
Background start(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<int>& ignored = {},
                 const std::vector<int>& blocked = {});
// Asks condition every millisecond until it holds, reading b's standard
// error meanwhile (so that b never blocks on it): true; false, with a
// failure, once b has ended without it (its status and standard error
// told) or after seconds.
bool wait_until(Background& b, const std::function<bool()>& condition, const std::string& what, int seconds = 120);
// The next line of its standard error; what there is, with a failure, when
// it ends (or closes standard error) first or after the deadline.
std::string next_err_line(Background& b, int seconds = 120);
// The first count bytes of its standard output; fewer, with a failure, when
// it ends first or after the deadline.
std::string read_out(Background& b, size_t count, int seconds = 120);
// What fd gives up to the end of the data (up to the deadline, a failure).
std::string read_all(int fd, int seconds = 120);
// Reads both outputs until it has ended and waits for it: the wait status,
// and the rest of standard error.  At the deadline it is killed (SIGKILL)
// first, and the test fails.
int finish(Background& b, std::string* rest_of_err, int seconds = 120);

// The POSIX host layer itself: its signal table against the system's list
// of signals and against what a process that set it up has; the retry of
// interrupted calls; the table of system calls replaced and put back; the
// fault report's address and kind where the processor decides them.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "host_calls.h"
#include "host_signals.h"
#include "support/run.h"
#include "support/scratch.h"

namespace {

// ----------------------------------------------------- the signal table

// The rows that hold signal_number.
std::vector<const HostSignalRow*> rows_of(int signal_number)
{
    std::vector<const HostSignalRow*> rows;
    for (size_t at = 0; at < host_signal_rows; ++at) {
        int first = 0;
        int last = 0;
        host_signal_numbers(host_signal_table[at], &first, &last);
        if (signal_number >= first && signal_number <= last)
            rows.push_back(&host_signal_table[at]);
    }
    return rows;
}

// Every signal from 1 to SIGRTMAX is in exactly one row; a signal below
// the real-time ones in a row of its own, under the system's name for it
// (sigabbrev_np; SIGIO is SIGPOLL there); the real-time ones in the ranges,
// those below SIGRTMIN the library's.  And no row holds a number beyond.
TEST(HostSignalTable, HoldsEverySignalOfTheSystemOnceByItsName)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the system's names of the signals are asked of glibc (sigabbrev_np)";
#else
    std::string wrong;
    for (int n = 1; n <= SIGRTMAX; ++n) {
        const std::vector<const HostSignalRow*> rows = rows_of(n);
        if (rows.size() != 1) {
            wrong += "signal " + std::to_string(n) + " is in " + std::to_string(rows.size()) + " rows\n";
            continue;
        }
        const HostSignalRow& row = *rows[0];
        const char* abbreviation = sigabbrev_np(n);
        if (n < 32) {
            if (abbreviation == nullptr)
                wrong += "signal " + std::to_string(n) + " has no name in the system, but row " + row.name + "\n";
            else if (row.numbers != host_signals_one || std::string(row.name) != std::string("SIG") + abbreviation)
                wrong += "signal " + std::to_string(n) + " (SIG" + abbreviation + ") is in row " + row.name + "\n";
        } else {
            const HostSignalNumbers range = n < SIGRTMIN ? host_signals_library : host_signals_realtime;
            if (row.numbers != range)
                wrong += "real-time signal " + std::to_string(n) + " is in row " + row.name + "\n";
        }
    }
    for (size_t at = 0; at < host_signal_rows; ++at) {
        int first = 0;
        int last = 0;
        host_signal_numbers(host_signal_table[at], &first, &last);
        if (first < 1 || last > SIGRTMAX)
            wrong += std::string("row ") + host_signal_table[at].name + " holds " + std::to_string(first) + ".." +
                     std::to_string(last) + "\n";
    }
    EXPECT_EQ(wrong, "");
#endif
}

// What signal_number's default action does to a process: "ends", "stops"
// or "nothing" (it ignores or continues), as a child that sends it to
// itself, with every signal at its default action and none blocked, shows.
std::string default_action_of(int signal_number)
{
    const pid_t child = fork();
    if (child < 0)
        return "fork: " + std::string(strerror(errno));
    if (child == 0) {
        // No core file of the signals that dump one.
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        default_signals();
        // The C library's own real-time signals, which its signal() refuses:
        // through the system call, a record of zeros (SIG_DFL, no flags).
        alignas(16) unsigned char record[64] = {};
        for (int n = 32; n < SIGRTMIN; ++n)
            syscall(SYS_rt_sigaction, n, record, nullptr, static_cast<size_t>((SIGRTMAX + 7) / 8));
        kill(getpid(), signal_number);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return "stops";
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        return "ends";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "nothing" : "status " + std::to_string(status);
}

// Each row's use fits what the signal's default action does: a fault, an
// interrupt, the file-size signal that is ignored and the library's
// signals would each end the process; every one left at its default
// action ends nothing, but for SIGKILL, which no process can catch.  The
// stop signals stop it (SIGSTOP always; the terminal's three only outside
// an orphaned process group, as a test's may be).
TEST(HostSignalTable, EachUseFitsTheSignalsDefaultAction)
{
    // Under qemu-user the signals are the emulator's: it catches, blocks and
    // reserves some of them itself, so neither what a signal does nor the
    // kernel's record of the process is the table's.
    if (emulated())
        GTEST_SKIP() << "signals under an emulator are the emulator's own";
    std::string wrong;
    for (int n = 1; n <= SIGRTMAX; ++n) {
        const std::vector<const HostSignalRow*> rows = rows_of(n);
        ASSERT_EQ(rows.size(), 1u) << n;
        std::string expected = rows[0]->use == host_signal_default ? "nothing" : "ends";
        if (n == SIGKILL)
            expected = "ends";
        else if (n == SIGSTOP)
            expected = "stops";
        else if (n == SIGTSTP || n == SIGTTIN || n == SIGTTOU)
            expected = "stops or nothing";
#if defined(SIGEMT)
        // MIPS's emulator trap ends the process, and is left at its default
        // action as it always was.
        else if (n == SIGEMT)
            expected = "ends";
#endif
        const std::string action = default_action_of(n);
        if (action != expected && (expected != "stops or nothing" || (action != "stops" && action != "nothing")))
            wrong += std::string(rows[0]->name) + " (" + std::to_string(n) + "): " + action + ", the row says " +
                     expected + "\n";
    }
    EXPECT_EQ(wrong, "");
}

// The bits of signals 1, 2 ... of a mask as /proc/PID/status shows it (hex,
// signal 1 the lowest bit).
bool in_mask(const std::string& hex, int signal_number)
{
    const size_t bit = static_cast<size_t>(signal_number - 1);
    if (bit / 4 >= hex.size())
        return false;
    const char digit = hex[hex.size() - 1 - bit / 4];
    const int value = digit <= '9' ? digit - '0' : digit - 'a' + 10;
    return (value >> (bit % 4)) & 1;
}

void no_hook() {}
void no_fault_handler(uint32_t, uintptr_t) {}

// A process that set up what the frame and the replacement set up (the
// file-size signal, the fault handler, the interrupts) catches, ignores
// and leaves each signal as its row says: the kernel's own record of the
// process (/proc/self/status) is the judge.  It starts with every signal
// at its default action.
TEST(HostSignalTable, EachSignalIsCaughtIgnoredOrLeftAsItsRowSays)
{
    // Under qemu-user the signals are the emulator's: it catches, blocks and
    // reserves some of them itself, so neither what a signal does nor the
    // kernel's record of the process is the table's.
    if (emulated())
        GTEST_SKIP() << "signals under an emulator are the emulator's own";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        default_signals();
        host_ignore_file_size_signal();
        host_install_fault_handler(no_fault_handler);
        host_catch_interrupts(no_hook);
        std::ifstream status("/proc/self/status");
        std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
        const ssize_t written = write(report[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;

    std::smatch ignored;
    std::smatch caught;
    ASSERT_TRUE(std::regex_search(text, ignored, std::regex("\nSigIgn:\t([0-9a-f]+)\n"))) << text;
    ASSERT_TRUE(std::regex_search(text, caught, std::regex("\nSigCgt:\t([0-9a-f]+)\n"))) << text;
    std::string wrong;
    for (int n = 1; n <= SIGRTMAX; ++n) {
        const std::vector<const HostSignalRow*> rows = rows_of(n);
        ASSERT_EQ(rows.size(), 1u) << n;
        const HostSignalUse use = rows[0]->use;
        const bool want_caught = use == host_signal_fault || use == host_signal_interrupt;
        const bool want_ignored = use == host_signal_ignored || use == host_signal_library;
        const bool is_caught = in_mask(caught[1].str(), n);
        const bool is_ignored = in_mask(ignored[1].str(), n);
        if (is_caught != want_caught || is_ignored != want_ignored)
            wrong += std::string(rows[0]->name) + " (" + std::to_string(n) + "): " +
                     (is_caught ? "caught" : is_ignored ? "ignored" : "at its default action") + "\n";
    }
    EXPECT_EQ(wrong, "");
}

// ------------------------------------------------ interrupted calls

// How often an entry's replacement was called, and how many of its calls
// are still to fail with EINTR.
int calls_made = 0;
int interruptions_left = 0;

template <HostCallId id, typename Routine>
struct Interrupting;

template <HostCallId id, typename Result, typename... Parameters>
struct Interrupting<id, Result (*)(Parameters...)> {
    static Result call(Parameters... arguments)
    {
        ++calls_made;
        if (interruptions_left > 0) {
            --interruptions_left;
            if constexpr (id == host_call_close)
                (void)reinterpret_cast<Result (*)(Parameters...)>(host_calls[id].standard)(arguments...);
            errno = EINTR;
            return static_cast<Result>(-1);
        }
        return reinterpret_cast<Result (*)(Parameters...)>(host_calls[id].standard)(arguments...);
    }
};

template <HostCallId id>
void interrupt_calls_of()
{
    replace_host_call<id>(&Interrupting<id, HostCallRoutine<id>>::call);
}

class HostCalls : public ScratchDirTest {
protected:
    void TearDown() override
    {
        restore_host_calls();
        ScratchDirTest::TearDown();
    }
};

// Every call that may wait is made again when a signal interrupts it, as
// often as that happens, and then succeeds; a close that reports EINTR has
// released the descriptor (Linux), and is not made again.
TEST_F(HostCalls, InterruptedCallsAreMadeAgainUntilTheyAreThrough)
{
    write_file(path("f"), "0123456789");
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_EQ(write(pipe_ends[1], "abc", 3), 3);
    const auto handle = [](int fd) { return static_cast<uint32_t>(fd); };
    char buffer[16];
    char at_offset[4];
    uint32_t got = 0;
    uint32_t opened = 0;
    struct Case { const char* what; void (*interrupt)(); std::function<uint32_t()> call; int interruptions; };
    const Case cases[] = {
        {"open", interrupt_calls_of<host_call_openat>,
         [&] { return host_open_read(path("f").c_str(), &opened); }, 3},
        {"read", interrupt_calls_of<host_call_read>,
         [&] { return host_read(handle(pipe_ends[0]), buffer, sizeof buffer, &got); }, 2},
        {"read at an offset", interrupt_calls_of<host_call_pread>,
         [&] { return host_read_at(opened, at_offset, 4, 2, &got); }, 2},
        {"write", interrupt_calls_of<host_call_write>,
         [&] { return host_write(handle(pipe_ends[1]), "xyz", 3); }, 2},
        {"write of the error channel", interrupt_calls_of<host_call_write>,
         [&] { host_write_error("", 0); return 0u; }, 2},
        {"lock", interrupt_calls_of<host_call_flock>, [&] { return host_lock(opened, true); }, 2},
        {"random bytes", interrupt_calls_of<host_call_getrandom>,
         [&] { return host_random(buffer, sizeof buffer); }, 2},
        {"close", interrupt_calls_of<host_call_close>, [&] { return host_close(opened); }, 0},
    };
    for (const Case& c : cases) {
        c.interrupt();
        calls_made = 0;
        interruptions_left = c.interruptions == 0 ? 1 : c.interruptions;
        EXPECT_EQ(c.call(), 0u) << c.what;
        EXPECT_EQ(calls_made, c.interruptions + 1) << c.what;
        restore_host_calls();
    }
    EXPECT_EQ(std::string(at_offset, 4), "2345") << "the read at offset 2 of the file";
    EXPECT_EQ(fcntl(static_cast<int>(opened), F_GETFD), -1) << "the close released the descriptor";
    char piped[3];
    EXPECT_EQ(read(pipe_ends[0], piped, 3), 3);
    EXPECT_EQ(std::string(piped, 3), "xyz");
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

int parts_written = 0;

ssize_t write_at_most_five(int fd, const void* bytes, size_t count)
{
    ++parts_written;
    return write(fd, bytes, count < 5 ? count : 5);
}

// A message that the error channel takes in parts goes out whole, each
// part after the one before.
TEST_F(HostCalls, ErrorChannelThatTakesAPartGetsTheRestAfterIt)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const int error_channel = dup(2);
    ASSERT_GE(error_channel, 0);
    ASSERT_EQ(dup2(pipe_ends[1], 2), 2);
    replace_host_call<host_call_write>(write_at_most_five);
    parts_written = 0;
    const std::string message = "VOKRCPP: s.rc: Input/output error\n";
    host_write_error(message.data(), message.size());
    restore_host_calls();
    dup2(error_channel, 2);
    close(error_channel);
    close(pipe_ends[1]);
    std::string got(64, '\0');
    const ssize_t n = read(pipe_ends[0], got.data(), got.size());
    close(pipe_ends[0]);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(got, message);
    EXPECT_EQ(parts_written, static_cast<int>((message.size() + 4) / 5));
}

ssize_t four_random_bytes(void* buffer, size_t count, unsigned)
{
    memset(buffer, 4, count);
    return 4;
}

// A replaced entry is called in place of its standard routine until it is
// put back, one entry or all of them.
TEST_F(HostCalls, ReplacedEntryIsCalledUntilItIsPutBack)
{
    char buffer[8] = {};
    replace_host_call<host_call_getrandom>(four_random_bytes);
    EXPECT_EQ(host_random(buffer, 4), 0u);
    EXPECT_EQ(std::string(buffer, 4), std::string(4, '\4'));
    EXPECT_EQ(host_random(buffer, 8), static_cast<uint32_t>(EIO)) << "fewer bytes than asked for";
    restore_host_call(host_call_getrandom);
    EXPECT_EQ(host_calls[host_call_getrandom].current, host_calls[host_call_getrandom].standard);
    EXPECT_EQ(host_random(buffer, 8), 0u);

    replace_host_call<host_call_getrandom>(four_random_bytes);
    interrupt_calls_of<host_call_read>();
    restore_host_calls();
    for (const HostCall& call : host_calls)
        EXPECT_EQ(call.current, call.standard) << call.name;
}

// ------------------------------------------------------------ faults

const std::string probe = FAULT_PROBE_PATH;

// The address that the report gives for a write through a null pointer
// is that of the writing instruction itself, not of one byte beside it.
TEST(HostFaults, AccessFaultReportsTheAddressOfTheFaultingInstruction)
{
#if !defined(__x86_64__) && !defined(__i386__)
    GTEST_SKIP() << "the probe labels its faulting instruction on x86 alone";
#else
    if (emulated())
        GTEST_SKIP() << "under " << emulator()[0] << ", which need not give the processor's own address";
    const RunResult r = run_program({probe, "nullat"});
    ASSERT_EQ(r.out.size(), 8u) << r.out;
    EXPECT_EQ(r.exit_code, 216);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Runtime error 216 at " + r.out +
                                                   " \\(Exception C0000005\\) TID=[0-9]+\\.\r\n")))
        << r.err;
#endif
}

// A single-step trap (SIGTRAP with TRAP_TRACE) is reported as one, not as
// a breakpoint: Exception 80000004, which no row of the frame's map holds.
TEST(HostFaults, SingleStepTrapIsNoBreakpoint)
{
    if (emulated())
        GTEST_SKIP() << "under " << emulator()[0] << ", which takes a trap the process sends itself for its own";
    const RunResult r = run_program({probe, "step"});
    EXPECT_EQ(r.exit_code, 217) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Runtime error 217 at [0-9A-F]{8} \\(Exception 80000004\\) "
                                                   "TID=[0-9]+\\.\r\n")))
        << r.err;
}

}  // namespace

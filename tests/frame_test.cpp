// The frame's ending: the report line, the exception mapping, and the ways a
// real program ends (faults, stack_check, io_check, halt, signals).
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "frame.h"
#include "host.h"
#include "support/run.h"

namespace {

TEST(Report, PiecesInTheirOrder)
{
    char buffer[report_max];
    size_t n = format_report(buffer, 216, 0x0001013A, nullptr, 0xC0000005, 1);
    EXPECT_EQ(std::string(buffer, n), "Runtime error 216 at 0001013A (Exception C0000005) TID=1.\r\n");
    EXPECT_EQ(n, 57u + 2u);

    n = format_report(buffer, 202, 0xABCDEF, nullptr, 0, 4242);
    EXPECT_EQ(std::string(buffer, n), "Runtime error 202 at 00ABCDEF TID=4242.\r\n");

    n = format_report(buffer, -5, 0, nullptr, 0, 7);
    EXPECT_EQ(std::string(buffer, n), "Runtime error -5 at 00000000 TID=7.\r\n");
}

// A 32-bit field of a line table, in the processor's byte order (the build
// writes the table in the executable's).
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define TABLE_FIELD(v) uint8_t((v) >> 24), uint8_t((v) >> 16), uint8_t((v) >> 8), uint8_t(v)
#else
#define TABLE_FIELD(v) uint8_t(v), uint8_t((v) >> 8), uint8_t((v) >> 16), uint8_t((v) >> 24)
#endif

TEST(Report, SourcePositionFromALineTable)
{
    // A table for "a.cpp" laid out byte by byte: code 0x100..0x1FF is line
    // 10, 0x200.. line 12, and from 0x300 on the code is another file's.
    const uint8_t laid_out[] = {
        'L', 'I', 'N', 'E', 'T', 'A', 'B', '1',  // magic
        TABLE_FIELD(0x21),                        // key: each byte of the name XOR 0x21
        TABLE_FIELD(5),                           // name_length
        TABLE_FIELD(3),                           // rows
        'a' ^ 0x21, '.' ^ 0x21, 'c' ^ 0x21, 'p' ^ 0x21, 'p' ^ 0x21, 0, 0, 0,  // the name, padded to 8
        TABLE_FIELD(0x100), TABLE_FIELD(10),      // row 0: address, line
        TABLE_FIELD(0x200), TABLE_FIELD(12),      // row 1
        TABLE_FIELD(0x300), TABLE_FIELD(0),       // row 2: line 0, not the file's code
    };
    static_assert(sizeof(LineTableHeader) == 20 && sizeof(LineRow) == 8);
    alignas(8) static uint8_t table[line_table_size] = {};
    memcpy(table, laid_out, sizeof laid_out);

    char buffer[report_max];
    size_t n = format_report(buffer, 216, 0x250, table, 0xC0000005, 1);
    EXPECT_EQ(std::string(buffer, n), "Runtime error 216 at 00000250 (a.cpp#12) (Exception C0000005) TID=1.\r\n");
    for (uint32_t outside : {0x50u, 0x300u, 0x5000u}) {
        n = format_report(buffer, 216, outside, table, 0, 1);
        EXPECT_EQ(std::string(buffer, n).find('#'), std::string::npos) << outside;
    }
}

const std::string probe = FAULT_PROBE_PATH;

// Where qemu-user, running the probe, raises a fault otherwise than the
// processor does, what it does instead (the processor's own behaviour is
// what the cases hold); null where it raises it as the processor does.
const char* emulator_deviation(const std::string& mode)
{
    struct Deviation { const char* cpu; const char* mode; const char* what; };
    static const Deviation deviations[] = {
        {"ppc64el", "finvalid", "qemu-ppc64le reports an invalid operation as a division by zero (0/0) or with "
                                "FPE_FLTSUB, never as FPE_FLTINV"},
        {"mips64el", "divide", "qemu-mips64el delivers the compiler's trap on a zero divisor (teq, code 7) as a "
                               "breakpoint"},
        {"mips64el", "fdivide", "qemu-mips64el keeps the FPU's trap enables but raises no floating-point trap"},
        {"mips64el", "foverflow", "qemu-mips64el keeps the FPU's trap enables but raises no floating-point trap"},
        {"mips64el", "finvalid", "qemu-mips64el keeps the FPU's trap enables but raises no floating-point trap"},
    };
    if (!emulated())
        return nullptr;
    for (const Deviation& d : deviations)
        if (host_cpu_name() == std::string(d.cpu) && mode == d.mode)
            return d.what;
    return nullptr;
}

// Under such an emulator the run ends normally without a report, or in the
// frame's one report line, whatever its number.
void expect_no_report_or_one(const RunResult& r, const std::string& mode, const char* deviation)
{
    std::cout << mode << ": the fault's number is not checked under " << emulator()[0] << ": " << deviation << "\n";
    if (r.exit_code == 0 && r.err.empty())
        return;
    std::smatch match;
    EXPECT_TRUE(std::regex_match(r.err, match, std::regex("Runtime error ([0-9]+) at [0-9A-F]{8}( \\(Exception "
                                                           "[0-9A-F]{8}\\))? TID=[0-9]+\\.\r\n")))
        << mode << ": " << r.err;
    if (!match.empty()) {
        EXPECT_EQ(std::to_string(r.exit_code), match[1].str()) << mode;
    }
}

// Each fault where the processor raises it; where it does not (an integer
// division by zero on arm64, ppc64el and riscv64, floating-point traps on
// FPUs without them), the probe goes on and ends normally.
TEST(Ending, EachFaultGivesItsNumberAndOneReportLine)
{
    const bool divide_traps = host_integer_division_traps();
    const bool float_traps = host_float_traps();
    // On s390x a breakpoint in a process that no debugger traces is an
    // illegal instruction.
    const bool breakpoint_is_illegal = std::string(host_cpu_name()) == "s390x";
    struct Case { const char* mode; bool raised; int exit_code; const char* exception; };
    const Case cases[] = {
        {"divide", divide_traps, 200, " \\(Exception C000009B\\)"},
        {"fdivide", float_traps, 200, " \\(Exception C0000095\\)"},
        {"foverflow", float_traps, 205, " \\(Exception C0000098\\)"},
        {"finvalid", float_traps, 207, " \\(Exception C0000097\\)"},
        {"null", true, 216, " \\(Exception C0000005\\)"},
        {"illegal", true, 217, " \\(Exception C000001C\\)"},
        {"trap", true, 217, breakpoint_is_illegal ? " \\(Exception C000001C\\)"
                                                  : " \\(Exception 80000003\\)"},  // a fault that no row holds
        {"deep", true, 202, " \\(Exception 80010001\\)"},  // the system's stack ran out
        {"stack", true, 202, ""},                             // stack_check found no room
        {"iocheck", true, ENOENT, ""},                        // io_check with a failed open pending
    };
    for (const Case& c : cases) {
        const RunResult first = run_program({probe, c.mode});
        EXPECT_EQ(first.out, "") << c.mode;
        if (const char* deviation = emulator_deviation(c.mode)) {
            expect_no_report_or_one(first, c.mode, deviation);
            continue;
        }
        if (!c.raised) {
            EXPECT_EQ(first.exit_code, 0) << c.mode << " (not raised on " << host_cpu_name() << ")";
            EXPECT_EQ(first.err, "") << c.mode << " (not raised on " << host_cpu_name() << ")";
            continue;
        }
        EXPECT_EQ(first.exit_code, c.exit_code) << c.mode;
        const std::regex line("Runtime error " + std::to_string(c.exit_code) + " at [0-9A-F]{8}" + c.exception +
                              " TID=[0-9]+\\.\r\n");
        EXPECT_TRUE(std::regex_match(first.err, line)) << c.mode << ": " << first.err;
        // The address is an offset from the load address: the same every run.
        // Not so for the system's stack running out: the recursing frame
        // touches the stack at several instructions (the call, the pushes,
        // the stack protector's canary, the sanitizers' instrumentation),
        // and which one meets the end depends on the random stack start.
        if (std::string(c.mode) == "deep")
            continue;
        const RunResult second = run_program({probe, c.mode});
        EXPECT_EQ(first.err.substr(0, 29), second.err.substr(0, 29)) << c.mode;
    }
}

// A breakpoint's report gives the address of the breakpoint instruction
// itself, as for every other fault, also where the processor saves the
// address behind it (x86: int3 is a trap): the code at the reported address
// is the processor's breakpoint instruction, read there by an exit
// procedure of the probe.
TEST(Ending, BreakpointReportNamesTheInstructionItself)
{
    // Each processor's breakpoint instruction (host_cpu.h) as it lies in
    // memory, in hex; where the assembler may choose among encodings, each.
    struct Encoding { const char* cpu; std::vector<std::string> code; };
    const Encoding encodings[] = {
        {"amd64", {"cc"}},
        {"i386", {"cc"}},
        {"arm64", {"000020d4"}},              // brk #0
        {"armhf", {"01de", "f001f0e7"}},      // the Thumb and the ARM form
        {"ppc64el", {"0800e07f"}},            // trap
        {"s390x", {"0001"}},                  // operation code 0x0001
        {"riscv64", {"73001000", "0290"}},    // ebreak, c.ebreak
        {"mips64el", {"0d000000"}},           // break
    };
    const Encoding* encoding = nullptr;
    for (const Encoding& e : encodings)
        if (host_cpu_name() == std::string(e.cpu))
            encoding = &e;
    ASSERT_NE(encoding, nullptr) << "no breakpoint encoding for " << host_cpu_name();

    const RunResult r = run_program({probe, "trapcode"});
    std::smatch report;
    ASSERT_TRUE(std::regex_match(r.err, report, std::regex("Runtime error 217 at ([0-9A-F]{8}) \\(Exception "
                                                            "[0-9A-F]{8}\\) TID=[0-9]+\\.\r\n")))
        << r.err;
    std::smatch written;
    ASSERT_TRUE(std::regex_match(r.out, written, std::regex("([0-9A-F]{8}) ([0-9a-f]{8})"))) << r.out;
    const std::string reported = report[1].str();
    EXPECT_EQ(written[1].str(), reported);
    const std::string code = written[2].str();
    bool found = false;
    for (const std::string& instruction : encoding->code)
        found = found || code.rfind(instruction, 0) == 0;
    EXPECT_TRUE(found) << "the code at " << reported << " is " << code << ", not " << host_cpu_name()
                       << "'s breakpoint instruction";
}

// The stack check keeps a reserve above the frame's floor, in which the
// ending runs (the exit procedures, the report): on a stack that really
// ends at the floor, a recursion through stack_check still ends with 202
// and its report, not with a fault below the floor.
TEST(Ending, StackCheckLeavesTheEndingRoomAboveTheFloor)
{
#ifdef SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' interceptors make the ending need more than the reserve (between 4 and 8 KiB)";
#endif
    const RunResult r = run_program({probe, "stackfloor"});
    EXPECT_EQ(r.exit_code, 202);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Runtime error 202 at [0-9A-F]{8} TID=[0-9]+\\.\r\n"))) << r.err;
}

// halt writes out standard output and gives no report; and a failure that
// one exit procedure leaves pending is not the next one's: each starts with
// io_result 0, so that its writes are done.
TEST(Ending, HaltWritesOutStandardOutputAndEachExitProcedureStartsWithNoFailurePending)
{
    struct Case { const char* mode; const char* out; };
    const Case cases[] = {{"halt", "partial"}, {"exitio", "partial first second"}};
    for (const Case& c : cases) {
        const RunResult r = run_program({probe, c.mode});
        EXPECT_EQ(r.exit_code, 3) << c.mode;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "") << c.mode;
    }
}

// Output that the ending cannot write out is not lost in silence: one
// line, and the failure's number when the run would have succeeded.
TEST(Ending, StandardOutputThatCannotBeWrittenOutIsAFailure)
{
    struct Case { const char* mode; int exit_code, exit_code_closed; };
    const Case cases[] = {{"unflushed", ENOSPC, EBADF}, {"halt", 3, 3}};
    for (const Case& c : cases) {
        RunOptions full;
        full.stdout_dev_full = true;
        const RunResult r = run_program({probe, c.mode}, full);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.mode;
        EXPECT_EQ(r.err, "fault_probe: standard output: No space left on device\n") << c.mode;
    }
    SKIP_UNLESS_CLOSED_DESCRIPTORS_ARE_KEPT();
    for (const Case& c : cases) {
        RunOptions closed;
        closed.close_fds = {1};
        const RunResult bad = run_program({probe, c.mode}, closed);
        EXPECT_EQ(bad.exit_code, c.exit_code_closed) << c.mode;
        EXPECT_EQ(bad.err, "fault_probe: standard output: Bad file descriptor\n") << c.mode;
    }
    // Nothing waiting, nothing lost: a closed standard output that the run
    // never wrote to is no failure.
    RunOptions closed;
    closed.close_fds = {1};
    const RunResult idle = run_program({probe}, closed);  // no mode: does nothing
    EXPECT_EQ(idle.exit_code, 0);
    EXPECT_EQ(idle.err, "");
}

// A fault inside an exit procedure, while the ending of an earlier fault
// runs it, enters the ending anew with its own number and address; the
// exit steps after it still run.
// Where an integer division by zero raises nothing, the exit procedure's
// division goes on, and the ending completes with the first fault's report.
TEST(Ending, FaultInAnExitProcedureEntersTheEndingAnew)
{
    struct Case { const char* mode; int exit_code; const char* exception; };
    const Case cases[] = {
        {"exitnull", 216, "C0000005"},  // the same fault again
        host_integer_division_traps() ? Case{"exitdivide", 200, "C000009B"}  // another one
                                      : Case{"exitdivide", 216, "C0000005"},
    };
    for (const Case& c : cases) {
        const RunResult r = run_program({probe, c.mode});
        EXPECT_EQ(r.out, "partial") << c.mode;
        if (const char* deviation = std::string(c.mode) == "exitdivide" ? emulator_deviation("divide") : nullptr) {
            expect_no_report_or_one(r, c.mode, deviation);
            continue;
        }
        EXPECT_EQ(r.exit_code, c.exit_code) << c.mode;
        const std::regex line("Runtime error " + std::to_string(c.exit_code) + " at ([0-9A-F]{8}) \\(Exception " +
                              c.exception + "\\) TID=[0-9]+\\.\r\n");
        std::smatch match;
        EXPECT_TRUE(std::regex_match(r.err, match, line)) << c.mode << ": " << r.err;
    }
}

// Added exit steps run latest first, each once, before the standard files
// are closed; one that faults ends the run with its report, and the steps
// behind it still run.
TEST(Ending, ExitStepsRunLatestFirstAndAFaultingStepStopsNoOther)
{
    const RunResult r = run_program({probe, "steps"});
    EXPECT_EQ(r.out, "partial late early");
    EXPECT_EQ(r.exit_code, 216);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Runtime error 216 at [0-9A-F]{8} \\(Exception C0000005\\) TID=[0-9]+\\.\r\n")))
        << r.err;
}

// A fault in the ending's own code (here the report's line-table lookup,
// after the exit procedures) would meet the same fault again if the ending
// were entered anew, nested further down the alternate signal stack until
// that runs out (and the system ends the process by SIGSEGV): the frame
// declines it, and the process ends by the signal's own default action,
// without a report.
TEST(Ending, FaultInTheEndingsOwnCodeEndsByTheSignal)
{
    const RunResult r = run_program({probe, "badtable"});
    EXPECT_EQ(r.signal, SIGBUS) << r.exit_code << " " << r.err;
    EXPECT_EQ(r.out, "partial");
    EXPECT_EQ(r.err, "");
}

// Starts the probe waiting, sends it a signal, and returns how it ended.
int ended_by_signal_after(int signal_number, std::string* err)
{
    Background b = start({probe, "wait"}, ".");
    EXPECT_EQ(read_out(b, 7), "waiting");
    kill(b.pid, signal_number);
    const int status = finish(b, err);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(Ending, SignalsFromOutsideKeepTheSystemsDefaultAction)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGSEGV, SIGFPE, SIGTRAP}) {
        std::string err;
        EXPECT_EQ(ended_by_signal_after(signal_number, &err), signal_number);
        EXPECT_EQ(err, "") << "no report for signal " << signal_number;
    }
}

TEST(Ending, DefmillReportNamesItsSourcePosition)
{
    const std::string dir = make_temp_dir();
    write_file(dir + "/f.h", "#define __defmill_fault__ 1\n");
    const RunResult r = run_program({DEFMILL_FAULT_HOOK_PATH, dir + "/f.h"});
    EXPECT_EQ(r.exit_code, 216);

    // The line of the hook in the converter's source.
    std::ifstream source(std::string(SOURCE_DIR) + "/defmill/defmill.cpp");
    std::string text;
    int hook_line = 0;
    for (int number = 1; std::getline(source, text); ++number) {
        if (text.find("// fault hook line") != std::string::npos)
            hook_line = number;
    }
    ASSERT_NE(hook_line, 0);
    const std::regex line("Runtime error 216 at ([0-9A-F]{8}) \\(defmill\\.cpp#" + std::to_string(hook_line) +
                          "\\) \\(Exception C0000005\\) TID=[0-9]+\\.\r\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(r.err, match, line)) << r.err;

    // addr2line (the target's) finds the same place from the reported address.
    const RunResult where = run_program({ADDR2LINE, "-e", DEFMILL_FAULT_HOOK_PATH, "0x" + match[1].str()});
    EXPECT_NE(where.out.find("defmill.cpp:" + std::to_string(hook_line)), std::string::npos) << where.out;

    // The file name is not stored in the clear.
    const std::string executable = read_file(DEFMILL_PATH);
    const std::string table_start = "LINETAB1";
    const size_t at = executable.find(table_start);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(executable.substr(at, 200).find("defmill.cpp"), std::string::npos);
    remove_tree(dir);
}

// Whether tool (a path or a name on the PATH) is GNU's: its --version says so.
bool is_gnu_tool(const std::string& tool)
{
    const RunResult version = run_program({tool, "--version"});
    return version.exit_code == 0 && version.out.find("GNU") != std::string::npos;
}

// The rows of the DWARF line programs of executable as GNU's decoded dump
// shows them (readelf --debug-dump=decodedline, objdump --dwarf=decodedline:
// "FILE LINE 0xADDRESS [VIEW] [x]" and "FILE - 0xADDRESS" where a sequence
// ends): for each address range of a sequence the files and lines of the
// rows at its start.
struct DecodedRange {
    uint64_t from, to;
    std::vector<std::pair<std::string, std::string>> rows;  // file (base name), line
};

std::vector<DecodedRange> decoded_line_rows(const std::string& dump)
{
    std::vector<DecodedRange> ranges;
    std::istringstream lines(dump);
    bool in_sequence = false;
    DecodedRange open{};
    for (std::string text; std::getline(lines, text);) {
        std::istringstream words(text);
        std::string file, line, address;
        if (!(words >> file >> line >> address) || address.rfind("0x", 0) != 0 ||
            (line != "-" && line.find_first_not_of("0123456789") != std::string::npos))
            continue;
        const uint64_t at = std::stoull(address, nullptr, 16);
        if (in_sequence && at != open.from) {
            open.to = at;
            ranges.push_back(open);
            open.rows.clear();
        }
        if (line == "-") {
            in_sequence = false;
            open.rows.clear();
            continue;
        }
        if (!in_sequence || at != open.from) {
            open.from = at;
            in_sequence = true;
        }
        open.rows.emplace_back(file.substr(file.rfind('/') + 1), line);
    }
    return ranges;
}

// The whole table the build wrote into defmill, not one address: at every
// instruction where addr2line names a line of defmill.cpp, the table names
// the same line.  (Where a row of defmill.cpp and a row of code inlined from
// another file share an address, the table keeps defmill.cpp's, so it may
// name a line where addr2line names the other file.)  The instructions are
// read from GNU's or LLVM's objdump, whose layouts differ.  GNU's addr2line
// (binutils 2.40, DWARF 5) names the unit's own file for the rows of other
// files in code of theirs that was not inlined (an inline function of a
// header, compiled alone at -O0): its lines are right, and the file of each
// is taken from the rows of the line programs that GNU's readelf (or
// objdump) dumps, a row at the address with addr2line's line.  LLVM's
// addr2line names both right.
TEST(Ending, DefmillLineTableAgreesWithAddr2lineAtEveryInstruction)
{
    const std::string dir = make_temp_dir();
    const RunResult copy = run_program({OBJCOPY, "-O", "binary", "--only-section=.linetab", DEFMILL_PATH,
                                        dir + "/table"});
    ASSERT_EQ(copy.exit_code, 0) << copy.err;
    const std::string table = read_file(dir + "/table");
    ASSERT_EQ(table.size(), line_table_size);
    const auto* bytes = reinterpret_cast<const uint8_t*>(table.data());

    const RunResult code = run_program({OBJDUMP, "-d", "--no-show-raw-insn", DEFMILL_PATH});
    ASSERT_EQ(code.exit_code, 0) << code.err;
    std::vector<std::string> query = {ADDR2LINE, "-e", DEFMILL_PATH};
    // "  4923:\tendbr64" (GNU), "    4923:      \tendbr64" (LLVM).
    const std::regex instruction(" *([0-9a-f]+): *\t.*");
    std::smatch match;
    std::istringstream listing(code.out);
    for (std::string text; std::getline(listing, text);) {
        if (std::regex_match(text, match, instruction))
            query.push_back("0x" + match[1].str());
    }
    ASSERT_GT(query.size() - 3, 1000u) << "too few instructions read from " << OBJDUMP << ":\n"
                                       << code.out.substr(0, 2000);
    const RunResult where = run_program(query);
    ASSERT_EQ(where.exit_code, 0) << where.err;

    // Where addr2line's file names cannot be trusted, the rows that say
    // which file each line is of.
    std::vector<DecodedRange> rows;
    const bool files_from_rows = is_gnu_tool(ADDR2LINE);
    if (files_from_rows) {
        RunResult dump;
        if (is_gnu_tool(READELF))
            dump = run_program({READELF, "--wide", "--debug-dump=decodedline", DEFMILL_PATH});
        else if (is_gnu_tool(OBJDUMP))
            dump = run_program({OBJDUMP, "--wide", "--dwarf=decodedline", DEFMILL_PATH});
        else
            FAIL() << ADDR2LINE << " is GNU's, and neither " << READELF << " nor " << OBJDUMP
                   << " is, to dump the rows of the line programs";
        ASSERT_EQ(dump.exit_code, 0) << dump.err;
        rows = decoded_line_rows(dump.out);
        ASSERT_FALSE(rows.empty()) << dump.out.substr(0, 2000);
    }
    // The file of the rows at address with line: "" where rows of several
    // files have it, "?" where none has.
    const auto file_of = [&](uint64_t address, const std::string& line) {
        std::string file = "?";
        for (const DecodedRange& range : rows) {
            if (address < range.from || address >= range.to)
                continue;
            for (const auto& [row_file, row_line] : range.rows) {
                if (row_line == line)
                    file = file == "?" || file == row_file ? row_file : "";
            }
        }
        return file;
    };

    const std::regex in_source("(.*/)?([^/]+):([0-9]+)( \\(discriminator [0-9]+\\))?");
    std::istringstream places(where.out);
    size_t checked = 0;
    size_t untold = 0;  // lines whose file the rows do not tell
    size_t index = 3;
    std::string wrong;  // "address: addr2line's place, the table's" for each that differs
    for (std::string place; std::getline(places, place); ++index) {
        ASSERT_LT(index, query.size());
        if (!std::regex_match(place, match, in_source) || match[3] == "0")
            continue;
        const auto address = static_cast<uint32_t>(std::stoul(query[index], nullptr, 16));
        std::string file = match[2].str();
        if (files_from_rows) {
            file = file_of(address, match[3].str());
            if (file == "" || file == "?") {
                ++untold;
                continue;
            }
        }
        if (file != "defmill.cpp")
            continue;
        ++checked;
        char name[str_max + 1];
        uint32_t line = 0;
        const std::string found = line_table_lookup(bytes, address, name, &line)
                                      ? std::string(name) + ":" + std::to_string(line) : "none";
        if (found != "defmill.cpp:" + match[3].str())
            wrong += query[index] + ": " + place + (file == match[2].str() ? "" : " (of " + file + ")") + ", " +
                     found + "\n";
    }
    std::cout << checked << " instructions of defmill.cpp checked";
    if (files_from_rows)
        std::cout << ", their files from the rows; " << untold << " lines whose file the rows do not tell";
    std::cout << "\n";
    EXPECT_EQ(index, query.size());
    EXPECT_GT(checked, 100u);
    // The rows tell the file of nearly every line that addr2line names.
    EXPECT_LT(untold, checked / 10 + 1) << "of " << checked;
    EXPECT_EQ(wrong, "");
    remove_tree(dir);
}

}  // namespace

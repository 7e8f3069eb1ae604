// The Windows host layer seen from outside, as a Windows user meets it: the
// programs started with a command line of their own (CreateProcessW), on
// real files; their outputs, messages and exit codes.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host.h"

namespace {

DWORD share_all() { return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE; }

std::string narrow(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n, nullptr, nullptr);
    return result;
}

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n);
    return result;
}

// A build path as this process names it: the build machine's absolute
// paths lie on the drive that wine gives its root (Z:).
std::wstring native(const std::string& path)
{
    std::wstring result = wide(path);
    for (wchar_t& c : result) {
        if (c == L'/')
            c = L'\\';
    }
    return result;
}

struct RunResult {
    DWORD exit_code = 0;
    std::string out;
    std::string err;
};

std::string drain(HANDLE pipe)
{
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    return text;
}

// Waits for a started process to end, two minutes at the most (then it is
// ended with code 0xDEAD), and gives its exit code; its handles are closed.
DWORD finish(PROCESS_INFORMATION& process)
{
    if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 0xDEAD);
        WaitForSingleObject(process.hProcess, 10000);
    }
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return exit_code;
}

// Runs this test program's disabled test filter in a console of its own
// without a window (CREATE_NO_WINDOW, which wine gives without a display
// too), with the environment variable naming the file it writes its
// results to; false, with the reason, if it cannot be started.
testing::AssertionResult run_console_side(const wchar_t* variable, const std::wstring& results, const wchar_t* filter,
                                          DWORD* exit_code)
{
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0)
        return testing::AssertionFailure() << "no name of this program: " << GetLastError();
    SetEnvironmentVariableW(variable, results.c_str());
    std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_also_run_disabled_tests --gtest_filter=" + filter;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    const DWORD error = GetLastError();
    SetEnvironmentVariableW(variable, nullptr);
    if (!started)
        return testing::AssertionFailure() << "CreateProcessW failed: " << error;
    *exit_code = finish(process);
    return testing::AssertionSuccess();
}

// The process that run started last, for before_output.
DWORD started_process_id = 0;

// Handles of the test's own in place of the pipes, made inheritable here.
struct Redirect {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

// Runs the command line with input on standard input, in directory (or
// here); standard output and standard error read to their ends.
// before_output, when given, runs once the program has started and before
// its standard output is read: a program that writes more than a pipe
// holds waits for it meanwhile.
RunResult run(const std::wstring& program, const std::wstring& arguments, const std::string& input = "",
        const std::wstring& directory = L"", const std::function<void()>& before_output = nullptr,
        DWORD creation_flags = 0, Redirect redirect = {})
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
    EXPECT_TRUE(CreatePipe(&in_read, &in_write, &inherit, 0));
    EXPECT_TRUE(CreatePipe(&out_read, &out_write, &inherit, 0));
    EXPECT_TRUE(CreatePipe(&err_read, &err_write, &inherit, 0));
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    for (auto [given, std_handle] : {std::pair{redirect.input, &startup.hStdInput},
                                     std::pair{redirect.output, &startup.hStdOutput},
                                     std::pair{redirect.error, &startup.hStdError}}) {
        if (given) {
            SetHandleInformation(given, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            *std_handle = given;
        }
    }
    std::wstring line = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, creation_flags, nullptr,
                                        directory.empty() ? nullptr : directory.c_str(), &startup, &process);
    EXPECT_TRUE(started) << "CreateProcessW failed: " << GetLastError();
    started_process_id = started ? process.dwProcessId : 0;
    CloseHandle(in_read);
    CloseHandle(out_write);
    CloseHandle(err_write);
    RunResult result;
    std::thread err_reader([&] { result.err = drain(err_read); });
    DWORD written = 0;
    if (!input.empty())
        WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    CloseHandle(in_write);
    if (before_output)
        before_output();
    result.out = drain(out_read);
    err_reader.join();
    CloseHandle(out_read);
    CloseHandle(err_read);
    if (started)
        result.exit_code = finish(process);
    return result;
}

std::string read_file(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::wstring& path, const std::string& content)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << content;
}

// A directory of its own for each test, removed with everything in it.
struct Scratch {
    std::wstring path;
    Scratch()
    {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        // A name that no earlier run left (wine gives process numbers again).
        static int serial = 0;
        do
            path = std::wstring(base) + L"host_win32_test." + std::to_wstring(GetCurrentProcessId()) + L"." +
                   std::to_wstring(++serial);
        while (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() == ERROR_ALREADY_EXISTS);
    }
    ~Scratch()
    {
        for (const std::wstring& name : names()) {
            const std::wstring file = path + L"\\" + name;
            SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(file.c_str());
        }
        RemoveDirectoryW(path.c_str());
    }
    std::wstring operator/(const std::wstring& name) const { return path + L"\\" + name; }
    std::vector<std::wstring> names() const
    {
        std::vector<std::wstring> found;
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &data);
        if (search == INVALID_HANDLE_VALUE)
            return found;
        do {
            const std::wstring name = data.cFileName;
            if (name != L"." && name != L"..")
                found.push_back(name);
        } while (FindNextFileW(search, &data));
        FindClose(search);
        std::sort(found.begin(), found.end());
        return found;
    }
};

const std::wstring fault_probe = native(FAULT_PROBE_PATH);
const std::wstring vokrcpp = native(VOKRCPP_PATH);
const std::wstring defmill_fault_hook = native(DEFMILL_FAULT_HOOK_PATH);
const std::wstring defmill = native(DEFMILL_PATH);

// --------------------------------------------------------- the command line

// The frame's arguments (fault_probe args: the count, then arg_string 0 to
// count + 1, a line each) from the command line as Windows hands it over.
struct ArgumentCase {
    const wchar_t* arguments;
    std::vector<std::string> expected;  // arg_string(1) ... arg_string(count)
};

TEST(WindowsCommandLine, IsSplitAsWindowsProgramsSplitIt)
{
    const ArgumentCase cases[] = {
        {L"args \"my file.rc\" b", {"args", "my file.rc", "b"}},
        {L"args a\tb   c", {"args", "a", "b", "c"}},
        {L"args C:\\dir\\file.h \"C:\\Program Files\\x.h\"", {"args", "C:\\dir\\file.h", "C:\\Program Files\\x.h"}},
        {L"args \"dir\\\\\" next", {"args", "dir\\", "next"}},
        {L"args ab\"c d\"e", {"args", "abc de"}},
        // Names in any language arrive as UTF-8.
        {L"args na\u00efve \u0444\u0430\u0439\u043b.h \u6587\u4ef6", {"args", "na\xc3\xafve", "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.h", "\xe6\x96\x87\xe4\xbb\xb6"}},
    };
    for (const ArgumentCase& c : cases) {
        const RunResult r = run(fault_probe, c.arguments);
        ASSERT_EQ(r.exit_code, 0u) << r.err;
        std::istringstream lines(r.out);
        std::string line;
        std::getline(lines, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        EXPECT_EQ(line, std::to_string(c.expected.size())) << r.out;
        std::getline(lines, line);  // arg_string(0): the program file's path
        EXPECT_NE(line.find("fault_probe.exe"), std::string::npos) << line;
        for (const std::string& expected : c.expected) {
            std::getline(lines, line);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            EXPECT_EQ(line, expected);
        }
    }
}

// A double quote inside an argument (\") or an empty one ("") cannot be
// carried by the frame's own command line: refused before anything runs.
TEST(WindowsCommandLine, RefusesWhatTheFramesTextCannotCarry)
{
    RunResult r = run(fault_probe, L"args a\\\"b");
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_EQ(r.err, "fault_probe: argument 2: holds a double quote\n");
    r = run(fault_probe, L"args \"\"");
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_EQ(r.err, "fault_probe: argument 2: empty\n");
}

// ------------------------------------------------------------ the faults

struct FaultCase {
    const wchar_t* mode;
    DWORD exit_code;
    const char* exception;  // "" for a report without one
};

// Each fault through the table from Windows codes to the frame's: only
// C0000005 and 80000003 keep their numbers.  (Not the probe's stackfloor:
// the system's own calls below the frame's floor need more than the page
// that stack_check keeps, and reach the pages it makes inaccessible.)
TEST(WindowsFaults, ReportEachFaultWithTheFramesCode)
{
    const FaultCase cases[] = {
        {L"divide", 200, "C000009B"},  {L"null", 216, "C0000005"},     {L"illegal", 217, "C000001C"},
        {L"trap", 217, "80000003"},    {L"fdivide", 200, "C0000095"},  {L"foverflow", 205, "C0000098"},
        {L"finvalid", 207, "C0000097"}, {L"deep", 202, "80010001"},    {L"stack", 202, ""},
        {L"exitnull", 216, "C0000005"}, {L"exitdivide", 200, "C000009B"},
    };
    for (const FaultCase& c : cases) {
        const RunResult r = run(fault_probe, c.mode);
        EXPECT_EQ(r.exit_code, c.exit_code) << "mode " << narrow(c.mode) << ": " << r.err;
        const std::string exception = *c.exception ? std::string(" \\(Exception ") + c.exception + "\\)" : "";
        const std::regex report("Runtime error " + std::to_string(c.exit_code) + " at [0-9A-F]{8}" + exception +
                                " TID=[0-9]+\\.\r\n");
        EXPECT_TRUE(std::regex_match(r.err, report)) << r.err;
    }
}

TEST(WindowsFaults, HaltAndIoCheckEndAsTheFrameSays)
{
    RunResult r = run(fault_probe, L"halt");
    EXPECT_EQ(r.exit_code, 3u);
    EXPECT_EQ(r.out, "partial");
    EXPECT_EQ(r.err, "");
    r = run(fault_probe, L"iocheck");
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Runtime error 2 at [0-9A-F]{8} TID=[0-9]+\\.\r\n"))) << r.err;
}

// The line of defmill's source that the fault hook faults on.
unsigned fault_hook_line()
{
    std::ifstream source(native(SOURCE_DIR "/defmill/defmill.cpp").c_str());
    std::string line;
    for (unsigned n = 1; std::getline(source, line); ++n) {
        if (line.find("// fault hook line") != std::string::npos)
            return n;
    }
    return 0;
}

// linetab's table of a PE image: the report names the source line, and the
// address is the fault's offset from the image's base (the same in every
// run, whatever address the system loaded the image at).
TEST(WindowsFaults, DefmillsReportNamesTheSourceLine)
{
    const unsigned line = fault_hook_line();
    ASSERT_NE(line, 0u);
    const RunResult first = run(defmill_fault_hook, L"", "#define __defmill_fault__ 1\n");
    EXPECT_EQ(first.exit_code, 216u);
    const std::regex report("Runtime error 216 at ([0-9A-F]{8}) \\(defmill\\.cpp#" + std::to_string(line) +
                            "\\) \\(Exception C0000005\\) TID=[0-9]+\\.\r\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_match(first.err, found, report)) << first.err;
    const std::string address = found[1];
    const RunResult second = run(defmill_fault_hook, L"", "#define __defmill_fault__ 1\n");
    ASSERT_TRUE(std::regex_match(second.err, found, report)) << second.err;
    EXPECT_EQ(found[1], address);
}

// ------------------------------------------------------------ the manifest

// Each program carries its application manifest (resource 1 of type
// RT_MANIFEST), as the system's resource loader finds it: long paths, the
// one identifier of Windows 10 and 11, the UTF-8 code page.
TEST(WindowsManifest, EachProgramCarriesItsManifest)
{
    const char* const settings[] = {
        "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
        "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
        "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>",
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
    };
    for (const std::wstring& program : {defmill, vokrcpp}) {
        HMODULE image = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(image, nullptr) << narrow(program) << ": error " << GetLastError();
        HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
        const char* data = found ? static_cast<const char*>(LockResource(LoadResource(image, found))) : nullptr;
        const std::string text = data ? std::string(data, SizeofResource(image, found)) : "";
        FreeLibrary(image);
        ASSERT_NE(data, nullptr) << narrow(program) << ": no manifest";
        for (const char* setting : settings)
            EXPECT_NE(text.find(setting), std::string::npos) << narrow(program) << ": no " << setting;
    }
}

// ------------------------------------------------------ standard handles

// A standard handle opened the other way round (the output for reading,
// the input for writing) is a bad handle for that use, as a descriptor
// opened so is on POSIX: the message and the exit code are EBADF's.
TEST(WindowsStreams, HandleOpenedTheOtherWayRoundIsABadHandle)
{
    Scratch dir;
    write_file(dir / L"in.h", "#define A 1\n");
    write_file(dir / L"other", "");
    struct Case {
        const wchar_t* arguments;
        bool output;
        DWORD access;
        const char* err;
    };
    const Case cases[] = {
        {L"in.h", true, GENERIC_READ, "defmill: standard output: Bad file descriptor\n"},
        {L"", false, GENERIC_WRITE, "defmill: standard input: Bad file descriptor\n"},
    };
    for (const Case& c : cases) {
        HANDLE h = CreateFileW((dir / L"other").c_str(), c.access, share_all(), nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        Redirect redirect;
        (c.output ? redirect.output : redirect.input) = h;
        const RunResult r = run(defmill, c.arguments, "", dir.path, nullptr, 0, redirect);
        CloseHandle(h);
        EXPECT_EQ(r.exit_code, 9u) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(read_file(dir / L"other"), "");
}

// ------------------------------------------------------------ the console

// What a console shows of defmill's standard output and standard error:
// the characters of their UTF-8, not its bytes in the console's code page
// (437 or 850), also for a character that a write of the text layer's
// 128-byte buffer cuts in two.
struct ConsoleCase {
    const wchar_t* arguments;
    std::string input;
    std::string shown;  // the screen from its first cell on, in UTF-8
};

const ConsoleCase console_cases[] = {
    {L"", "int \xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb;\n", "int \xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb;"},
    {L"", std::string(127, 'x') + "\xd1\x84yyy\n", std::string(127, 'x') + "\xd1\x84yyy"},
    {L"\u043d\u0435\u0442.h", "", "defmill: \xd0\xbd\xd0\xb5\xd1\x82.h: No such file or directory"},
};

// The console side of WindowsConsole.ShowsTheCharactersOfTheText, which
// runs it (a disabled test, which nothing else runs) in a console of its
// own: each case with standard output and standard error on the console,
// and the screen after it, its trailing blanks cut, a line each into the
// file that WINDOWS_CONSOLE_SCREEN names; "no console" when there is none.
TEST(WindowsConsole, DISABLED_ConsoleSide)
{
    const char* file = getenv("WINDOWS_CONSOLE_SCREEN");
    ASSERT_NE(file, nullptr);
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) {
        write_file(wide(file), "no console");
        return;
    }
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    std::string screens;
    for (const ConsoleCase& c : console_cases) {
        DWORD n = 0;
        FillConsoleOutputCharacterW(screen, L' ', cells, COORD{0, 0}, &n);
        SetConsoleCursorPosition(screen, COORD{0, 0});
        Redirect both;
        both.output = screen;
        both.error = screen;
        run(defmill, c.arguments, c.input, L"", nullptr, 0, both);
        std::wstring shown(512, L' ');
        ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()), COORD{0, 0}, &n);
        shown.resize(n);
        shown.erase(shown.find_last_not_of(L' ') + 1);
        screens += narrow(shown) + "\n";
    }
    write_file(wide(file), screens);
}

TEST(WindowsConsole, ShowsTheCharactersOfTheText)
{
    Scratch dir;
    const std::wstring screens = dir / L"screens.txt";
    DWORD exit_code = 0;
    ASSERT_TRUE(run_console_side(L"WINDOWS_CONSOLE_SCREEN", screens, L"WindowsConsole.DISABLED_ConsoleSide", &exit_code));
    const std::string shown = read_file(screens);
    if (shown == "no console")
        GTEST_SKIP() << "no console for a process started with CREATE_NO_WINDOW here";
    ASSERT_EQ(exit_code, 0u) << shown;
    std::istringstream lines(shown);
    for (const ConsoleCase& c : console_cases) {
        std::string screen;
        std::getline(lines, screen);
        EXPECT_EQ(screen, c.shown) << "defmill " << narrow(c.arguments);
    }
}

// ------------------------------------------------------------ VOKRCPP

std::string script_text(int lines)
{
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += i % 3 == 0 ? "  CONTROL \"\", 1, \"Static\", SLS_PRIMARYSCALE2 | WS_VISIBLE, 0, 0, 1, 1\r\n"
                           : "  CONTROL \"\", 2, \"Book\", BKS_SPIRALBIND | WS_VISIBLE, 0, 0, 1, 1\r\n";
    return text;
}

const char header[] = "/* This file has been post-processed by VOK RC Post-processor v1.0 */\r\n";

// The repair, in place: the script's name holds the result, with the
// script's attributes (hidden, archive) and security descriptor, and no
// work file is left.
TEST(WindowsVokrcpp, RepairsTheScriptKeepingItsAttributes)
{
    Scratch dir;
    const std::string original = read_file(native(SOURCE_DIR "/examples/dialog.rc"));
    write_file(dir / L"dialog.rc", original);
    ASSERT_TRUE(SetFileAttributesW((dir / L"dialog.rc").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    const RunResult r = run(vokrcpp, L"dialog.rc", "", dir.path);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / L"dialog.rc"), read_file(native(SOURCE_DIR "/examples/dialog.rc.expected")));
    const DWORD attributes = GetFileAttributesW((dir / L"dialog.rc").c_str());
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN) << attributes;
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_ARCHIVE) << attributes;
    EXPECT_EQ(dir.names(), std::vector<std::wstring>{L"dialog.rc"});
}

// What the security descriptor of the file at path holds of what (owner,
// DACL), as SDDL text; "" when it cannot be read.
std::string security_text(const std::wstring& path, SECURITY_INFORMATION what)
{
    PSECURITY_DESCRIPTOR security = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &security) !=
        ERROR_SUCCESS)
        return "";
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(security, SDDL_REVISION_1, what, &text, nullptr);
    const std::string result = text ? narrow(text) : "";
    LocalFree(text);
    LocalFree(security);
    return result;
}

// Sets the part what of the security descriptor of the file at path from
// SDDL text; the system's error, 0 for success.
DWORD set_security(const std::wstring& path, SECURITY_INFORMATION what, const std::wstring& sddl)
{
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &security, nullptr))
        return GetLastError();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(security, &owner, &defaulted);
    GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted);
    const DWORD error = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, what, owner,
                                              nullptr, dacl, nullptr);
    LocalFree(security);
    return error;
}

// The SID of the user this process runs as, as SDDL text.
std::wstring user_sid()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    alignas(8) unsigned char buffer[256];
    DWORD length = 0;
    LPWSTR text = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length))
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    CloseHandle(token);
    const std::wstring sid = text ? text : L"";
    LocalFree(text);
    return sid;
}

// The script's DACL of its own, protected from the directory's and other
// than the one a new file there gets, is the repaired script's (the work
// file is made with the directory's).
TEST(WindowsVokrcpp, RepairKeepsTheScriptsOwnDacl)
{
    Scratch dir;
    write_file(dir / L"new.rc", "");
    const std::string inherited = security_text(dir / L"new.rc", DACL_SECURITY_INFORMATION);
    ASSERT_TRUE(DeleteFileW((dir / L"new.rc").c_str()));
    write_file(dir / L"s.rc", script_text(4));
    // Every right for the system, the user and everyone else (a script
    // that anyone may edit), inherited from nowhere.  (wine keeps a DACL as
    // the Unix permission bits it makes of it: it can show one that gives
    // more than the directory's.)
    ASSERT_EQ(set_security(dir / L"s.rc", DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           L"D:P(A;;FA;;;SY)(A;;FA;;;" + user_sid() + L")(A;;FA;;;WD)"),
              0u);
    const std::string own = security_text(dir / L"s.rc", DACL_SECURITY_INFORMATION);
    ASSERT_NE(own, "");
    if (own == inherited)
        GTEST_SKIP() << "the script's DACL reads back as the one the directory gives (" << own
                     << "): no DACL of a file's own is kept here";
    const RunResult r = run(vokrcpp, L"s.rc", "", dir.path);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / L"s.rc").substr(0, sizeof header - 1), header);
    EXPECT_EQ(security_text(dir / L"s.rc", DACL_SECURITY_INFORMATION), own) << "the directory's: " << inherited;
    EXPECT_EQ(dir.names(), std::vector<std::wstring>{L"s.rc"});
}

// The script's owner, where the process may give it (here the
// Administrators group, which a member's token may make a file's owner),
// is the repaired script's.
TEST(WindowsVokrcpp, RepairKeepsTheScriptsOwnerWhereItMayBeGiven)
{
    Scratch dir;
    write_file(dir / L"s.rc", script_text(4));
    const std::string made = security_text(dir / L"s.rc", OWNER_SECURITY_INFORMATION);
    const DWORD error = set_security(dir / L"s.rc", OWNER_SECURITY_INFORMATION, L"O:BA");
    const std::string owner = security_text(dir / L"s.rc", OWNER_SECURITY_INFORMATION);
    if (error != 0 || owner != "O:BA")
        GTEST_SKIP() << "the script cannot be given another owner than its maker (" << made << ") here: error "
                     << error << ", owner " << owner
                     << " (wine gives every file the Unix user's SID, whatever owner is set)";
    const RunResult r = run(vokrcpp, L"s.rc", "", dir.path);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / L"s.rc").substr(0, sizeof header - 1), header);
    EXPECT_EQ(security_text(dir / L"s.rc", OWNER_SECURITY_INFORMATION), owner);
}

// A path with backslashes and a drive letter, through a directory whose
// name is not ASCII: the work file lies beside the script.
TEST(WindowsVokrcpp, RepairsAScriptNamedByAFullWindowsPath)
{
    Scratch dir;
    const std::wstring inner = dir / L"\u0444\u0430\u0439\u043b\u044b";
    ASSERT_TRUE(CreateDirectoryW(inner.c_str(), nullptr));
    write_file(inner + L"\\s.rc", script_text(4));
    const RunResult r = run(vokrcpp, L"\"" + inner + L"\\s.rc\"");
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(read_file(inner + L"\\s.rc").substr(0, sizeof header - 1), header);
    EXPECT_TRUE(DeleteFileW((inner + L"\\s.rc").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(inner.c_str())) << "a work file left beside the script";
}

// Another process has the script open for writing: the run cannot open it
// without write sharing, says so, and leaves it whole.
TEST(WindowsVokrcpp, KeepsTheScriptWholeWhileAnotherHasItOpenForWriting)
{
    Scratch dir;
    const std::string original = script_text(30);
    write_file(dir / L"s.rc", original);
    HANDLE writer = CreateFileW((dir / L"s.rc").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const RunResult r = run(vokrcpp, L"s.rc", "", dir.path);
    CloseHandle(writer);
    EXPECT_EQ(r.exit_code, 16u) << r.err;
    EXPECT_NE(r.err.find("VOKRCPP: s.rc: Device or resource busy"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / L"s.rc"), original);
    EXPECT_EQ(dir.names(), std::vector<std::wstring>{L"s.rc"});
}

// While the run reads, no one can write the script; an editor's save,
// which renames it away and writes a new file under its name, is what can
// change it.  The run, held back on its progress marks (standard output is
// read only afterwards), finds another file under the name and leaves both
// as they are.
TEST(WindowsVokrcpp, RefusesAScriptChangedDuringTheRun)
{
    Scratch dir;
    const std::string original = script_text(200000);
    write_file(dir / L"s.rc", original);
    const std::string saved = "  /* saved by an editor */\r\n";
    bool writable_meanwhile = true;
    const RunResult r = run(vokrcpp, L"s.rc", "", dir.path, [&] {
        // The work file exists once the run is reading.
        for (;;) {
            const std::vector<std::wstring> names = dir.names();
            if (names.size() == 2)
                break;
            Sleep(1);
        }
        HANDLE write = CreateFileW((dir / L"s.rc").c_str(), GENERIC_WRITE, share_all(), nullptr, OPEN_EXISTING, 0,
                                   nullptr);
        writable_meanwhile = write != INVALID_HANDLE_VALUE;
        if (write != INVALID_HANDLE_VALUE)
            CloseHandle(write);
        ASSERT_TRUE(MoveFileExW((dir / L"s.rc").c_str(), (dir / L"s.rc.bak").c_str(), 0)) << GetLastError();
        write_file(dir / L"s.rc", saved);
    });
    EXPECT_FALSE(writable_meanwhile) << "another process could open the script for writing during the run";
    EXPECT_EQ(r.exit_code, 1u) << r.err;
    EXPECT_NE(r.err.find("VOKRCPP: s.rc: changed by another program during the run; left as it is"), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dir / L"s.rc"), saved);
    EXPECT_EQ(read_file(dir / L"s.rc.bak"), original);
    EXPECT_EQ(dir.names(), (std::vector<std::wstring>{L"s.rc", L"s.rc.bak"}));
}

// The run is held back on its progress marks (standard output is read
// only afterwards) until its work file exists.
void wait_for_work_file(const Scratch& dir, size_t names_before)
{
    while (dir.names().size() == names_before)
        Sleep(1);
}

// Ctrl-Break (and Ctrl-C) during the run: the console's control handler
// removes the work file, and the process ends as the system ends it for
// the event, the script untouched.
TEST(WindowsInterrupts, CtrlBreakLeavesTheScriptAndNoWorkFile)
{
    Scratch dir;
    const std::string original = script_text(200000);
    write_file(dir / L"s.rc", original);
    DWORD event_error = 0;
    const RunResult r = run(vokrcpp, L"s.rc", "", dir.path, [&] {
        wait_for_work_file(dir, 1);
        if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, started_process_id)) {
            event_error = GetLastError();
            TerminateProcess(OpenProcess(PROCESS_TERMINATE, FALSE, started_process_id), 1);
        }
    }, CREATE_NEW_PROCESS_GROUP);
    if (event_error != 0)
        GTEST_SKIP() << "no console to send Ctrl-Break through here (GenerateConsoleCtrlEvent: error " << event_error
                     << "; wine gives a process started without a terminal none)";
    EXPECT_EQ(r.exit_code, static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) << r.err;
    EXPECT_EQ(read_file(dir / L"s.rc"), original);
    EXPECT_EQ(dir.names(), std::vector<std::wstring>{L"s.rc"});
}

// A console event and the program: the program stops while the hook runs
// (the probe's hook sees its count stand still), and an event that comes
// while the interrupts are held waits for the release, which runs the hook
// and ends the process (no "after").  Ctrl-Break to the probe's own
// process group; each ends as the system ends a process for the event.
struct InterruptCase {
    const wchar_t* mode;
    const char* output;
};

const InterruptCase interrupt_cases[] = {
    {L"heldinterrupt", "held|releasing|hook|"},
    {L"busyinterrupt", "busy|stopped|"},
};

// The console side of WindowsInterrupts.EventStopsTheProgramOrWaitsForTheRelease
// (as WindowsConsole's): each case's exit code in hex and its output, its
// line ends as "|", a line each into the file that WINDOWS_INTERRUPT_RESULTS
// names; "no console" when there is none, "no event N" when the event could
// not be sent (the system's error N).
TEST(WindowsInterrupts, DISABLED_ConsoleSide)
{
    const char* file = getenv("WINDOWS_INTERRUPT_RESULTS");
    ASSERT_NE(file, nullptr);
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE) {
        write_file(wide(file), "no console");
        return;
    }
    CloseHandle(screen);
    std::string results;
    for (const InterruptCase& c : interrupt_cases) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE in_read, in_write, out_read, out_write;
        ASSERT_TRUE(CreatePipe(&in_read, &in_write, &inherit, 0));
        ASSERT_TRUE(CreatePipe(&out_read, &out_write, &inherit, 0));
        SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in_read;
        startup.hStdOutput = out_write;
        startup.hStdError = out_write;
        std::wstring line = L"\"" + fault_probe + L"\" " + c.mode;
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(fault_probe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                   nullptr, nullptr, &startup, &process))
            << GetLastError();
        CloseHandle(in_read);
        CloseHandle(out_write);
        // Its first line: the program is where the case wants the event.
        std::string output;
        char byte = 0;
        DWORD got = 0;
        while (output.find('\n') == std::string::npos && ReadFile(out_read, &byte, 1, &got, nullptr) && got == 1)
            output += byte;
        if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process.dwProcessId)) {
            results += "no event " + std::to_string(GetLastError()) + "\n";
            TerminateProcess(process.hProcess, 1);
        } else {
            // Time for the event to reach the program while it holds the
            // interrupts (a late one fails the case: "after" comes first).
            Sleep(1000);
        }
        DWORD written = 0;
        WriteFile(in_write, "x", 1, &written, nullptr);
        CloseHandle(in_write);
        output += drain(out_read);
        CloseHandle(out_read);
        if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0)
            TerminateProcess(process.hProcess, 2);
        DWORD exit_code = 0;
        GetExitCodeProcess(process.hProcess, &exit_code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        std::replace(output.begin(), output.end(), '\n', '|');
        char code[16];
        snprintf(code, sizeof code, "%08lX", exit_code);
        results += std::string(code) + " " + output + "\n";
    }
    write_file(wide(file), results);
}

TEST(WindowsInterrupts, EventStopsTheProgramOrWaitsForTheRelease)
{
    Scratch dir;
    const std::wstring results = dir / L"results.txt";
    DWORD exit_code = 0;
    ASSERT_TRUE(run_console_side(L"WINDOWS_INTERRUPT_RESULTS", results, L"WindowsInterrupts.DISABLED_ConsoleSide",
                                 &exit_code));
    const std::string shown = read_file(results);
    if (shown == "no console")
        GTEST_SKIP() << "no console for a process started with CREATE_NO_WINDOW here";
    if (shown.rfind("no event ", 0) == 0)
        GTEST_SKIP() << "no console event can be sent here (GenerateConsoleCtrlEvent in a console of its own: error "
                     << shown.substr(9, shown.find('\n') - 9) << "; wine 8 sends none, whatever the console)";
    ASSERT_EQ(exit_code, 0u) << shown;
    std::istringstream lines(shown);
    for (const InterruptCase& c : interrupt_cases) {
        std::string result;
        std::getline(lines, result);
        EXPECT_EQ(result, "C000013A " + std::string(c.output)) << narrow(c.mode);
    }
}

// ------------------------------------------------------ the host itself

// A name that the caller has just checked is removed only while it still
// leads to the file that was checked: another file put under the name
// since (by a rename, as an editor's save does) is left, and the answer is
// that the name leads to nothing of the caller's.  A name not checked goes
// as it is; a directory does not go.
TEST(WindowsHost, DeleteAtRemovesOnlyTheFileThatWasChecked)
{
    Scratch dir;
    uint32_t base = 0;
    ASSERT_EQ(host_open_directory_at(host_working_directory, narrow(dir.path).c_str(), false, true, &base), 0u);
    write_file(dir / L"work", "checked");
    write_file(dir / L"other", "other");
    HostFileInfo info{};
    ASSERT_EQ(host_info_at(base, "work", &info), 0u);
    ASSERT_TRUE(MoveFileExW((dir / L"other").c_str(), (dir / L"work").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(host_delete_at(base, "work"), host_error_no_such_file);
    EXPECT_EQ(read_file(dir / L"work"), "other");
    // Checked again: the file it leads to now goes.
    ASSERT_EQ(host_info_at(base, "work", &info), 0u);
    EXPECT_EQ(host_delete_at(base, "work"), 0u);
    EXPECT_EQ(dir.names(), std::vector<std::wstring>{});
    write_file(dir / L"unchecked", "");
    EXPECT_EQ(host_delete_at(base, "unchecked"), 0u);
    EXPECT_EQ(dir.names(), std::vector<std::wstring>{});
    ASSERT_TRUE(CreateDirectoryW((dir / L"sub").c_str(), nullptr));
    EXPECT_EQ(host_delete_at(base, "sub"), host_error_access_denied);
    EXPECT_EQ(dir.names(), std::vector<std::wstring>{L"sub"});
    EXPECT_TRUE(RemoveDirectoryW((dir / L"sub").c_str()));
    EXPECT_EQ(host_close(base), 0u);
}

// A directory's entries are flushed through a handle that may add files
// there (the directory handles are opened to be read, which the system's
// flush refuses): a directory that the process may write is flushed, and
// the commit has no power loss to warn of.
TEST(WindowsHost, SyncOfADirectoryThatMayBeWrittenFlushesIt)
{
    Scratch dir;
    uint32_t base = 0;
    ASSERT_EQ(host_open_directory_at(host_working_directory, narrow(dir.path).c_str(), true, true, &base), 0u);
    EXPECT_EQ(host_sync(base), 0u);
    EXPECT_EQ(host_close(base), 0u);
}

// The root in front of a path, which the path walk opens as the base of
// the names after it, and which the host resolves as the system does: a
// drive's own "C:" (its current directory) as well as "C:\".
TEST(WindowsHost, RootLengthIsTheSystemsRoot)
{
    const std::pair<const char*, size_t> cases[] = {
        {"x\\y", 0},
        {"1:x", 0},
        {":x", 0},
        {"C:\\x", 3},
        {"c:/x", 3},
        {"C:x\\y.rc", 2},
        {"C:", 2},
        {"\\x", 1},
        {"/x", 1},
        {"\\\\server\\share\\x", 15},
        {"\\\\server\\share", 14},
        {"\\\\?\\C:\\x", 7},
        {"\\\\?\\C:x", 6},
        {"\\\\?\\UNC\\server\\share\\x", 21},
    };
    for (const auto& [path, length] : cases)
        EXPECT_EQ(host_root_length(path), length) << path;
}

// A drive-relative name ("C:s.rc", the script in the current directory of
// drive C, not the process's): the work file is made beside the script,
// and nothing is left in the process's own current directory.
TEST(WindowsVokrcpp, RepairsAScriptNamedRelativeToItsDrive)
{
    Scratch dir;
    // The process's own current directory on another drive: this test's
    // (under wine on Z:, the Unix root).
    wchar_t self[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring other = self;
    other.resize(other.rfind(L'\\'));
    if (towupper(dir.path[0]) != L'C' || dir.path[1] != L':' || towupper(other[0]) == L'C')
        GTEST_SKIP() << "no scratch directory on drive C: and a test directory on another drive here: "
                     << narrow(dir.path) << ", " << narrow(other);
    write_file(dir / L"s.rc", script_text(4));
    // The current directory of drive C, which the process inherits.
    wchar_t drive_before[MAX_PATH] = L"";
    const DWORD had = GetEnvironmentVariableW(L"=C:", drive_before, MAX_PATH);
    ASSERT_TRUE(SetEnvironmentVariableW(L"=C:", dir.path.c_str()));
    const RunResult r = run(vokrcpp, L"C:s.rc", "", other);
    SetEnvironmentVariableW(L"=C:", had ? drive_before : nullptr);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / L"s.rc").substr(0, sizeof header - 1), header);
    EXPECT_EQ(dir.names(), std::vector<std::wstring>{L"s.rc"});
}

// Paths beyond MAX_PATH: a script reached from a deep current directory by
// a relative name, whose full path is longer than 260 characters; the
// host names every file by its \\?\ path.
TEST(WindowsPaths, ReplaceBeyondMaxPath)
{
    Scratch dir;
    std::wstring current = dir.path;
    std::vector<std::wstring> made;
    while (current.size() < 200) {
        current += L"\\" + std::wstring(40, L'c');
        ASSERT_TRUE(CreateDirectoryW(current.c_str(), nullptr));
        made.push_back(current);
    }
    std::wstring relative;
    std::wstring full = current;
    for (int i = 0; i < 3; ++i) {
        relative += std::wstring(40, L'r') + L"\\";
        full += L"\\" + std::wstring(40, L'r');
        ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + full).c_str(), nullptr)) << GetLastError();
        made.push_back(L"\\\\?\\" + full);
    }
    ASSERT_GT(full.size() + 6, size_t{MAX_PATH});
    const std::wstring script = L"\\\\?\\" + full + L"\\s.rc";
    write_file(script, script_text(4));
    const RunResult r = run(vokrcpp, relative + L"s.rc", "", current);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(read_file(script).substr(0, sizeof header - 1), header);
    const RunResult d = run(defmill_fault_hook, relative + L"s.rc " + relative + L"s.inc", "", current);
    EXPECT_EQ(d.exit_code, 0u) << d.err;
    EXPECT_EQ(read_file(L"\\\\?\\" + full + L"\\s.inc"), read_file(script));
    EXPECT_TRUE(DeleteFileW(script.c_str()));
    EXPECT_TRUE(DeleteFileW((L"\\\\?\\" + full + L"\\s.inc").c_str()));
    for (auto at = made.rbegin(); at != made.rend(); ++at)
        EXPECT_TRUE(RemoveDirectoryW(at->c_str())) << "something left in " << narrow(*at);
}

}  // namespace

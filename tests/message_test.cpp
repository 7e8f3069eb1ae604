// Messages of any length reach standard error whole: the subject, a name
// written in the shell's $'...' form with its quoting closed, the reason
// and one line end, however long the path that the system resolved.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "message.h"
#include "support/run.h"
#include "support/scratch.h"

namespace {

class Message : public ScratchDirTest {};

// What the routine wrote to handle 2, which is a file of the test's while
// it runs.
template <typename Say>
std::string standard_error_of(const std::string& file, Say say_it)
{
    const int saved = dup(2);
    const int to = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved < 0 || to < 0 || dup2(to, 2) != 2)
        return "(handle 2 not redirected)";
    say_it();
    dup2(saved, 2);
    close(saved);
    close(to);
    return read_file(file);
}

// The shell's $'...' form of a name, written here by the rule's cases
// themselves: the bytes below 0x20 and DEL as octal escapes (\n, \t, \r
// by their letters), quote and backslash escaped, ASCII letters as they
// are.  For the names of these tests only, which hold nothing else.
std::string quoted(const std::string& name)
{
    std::string out = "$'";
    for (const unsigned char byte : name) {
        if (byte == '\n')
            out += "\\n";
        else if (byte == '\t')
            out += "\\t";
        else if (byte == '\r')
            out += "\\r";
        else if (byte < 0x20 || byte == 0x7f)
            out += std::string("\\") + char('0' + (byte >> 6)) + char('0' + ((byte >> 3) & 7)) + char('0' + (byte & 7));
        else if (byte == '\\' || byte == '\'')
            out += std::string("\\") + char(byte);
        else
            out += char(byte);
    }
    return out + "'";
}

// A name of length bytes made of piece, repeated and cut.
std::string repeated(const std::string& piece, size_t length)
{
    std::string name;
    while (name.size() < length)
        name += piece;
    name.resize(length);
    return name;
}

// Subjects and names of up to 20,000 bytes, plain and escaped (four bytes
// for each of theirs), across the message's pieces: each message is the
// whole line, its quoting closed, the reason and one line end at its end.
TEST_F(Message, NoMessageIsCutWhateverItsLength)
{
    set_message_program("defmill");
    struct Case {
        std::string what;
        std::string name;
        std::string shown;
    };
    const std::string plain = repeated("/" + std::string(99, 'd'), 4095);
    const std::string controls = repeated("/\x01\x02\x1b", 4095);     // each escaped to four bytes
    const std::string mixed = repeated("/caf\xc3\xa9\n\x7f", 5000);   // 625 pieces of 8 bytes
    const Case cases[] = {
        {"a name of PATH_MAX - 1 bytes", plain, plain},
        {"one of PATH_MAX - 1 bytes, each escaped to four", controls, quoted(controls)},
        {"a longer one through links", plain + plain + plain + plain + "/x.rc", plain + plain + plain + plain + "/x.rc"},
        {"escaped, 20,000 bytes", repeated("\x01", 20000), quoted(repeated("\x01", 20000))},
        {"a short one", "x.h", "x.h"},
    };
    for (const Case& c : cases) {
        const std::string err = standard_error_of(path("err"), [&] { say(c.name.c_str(), 7, "File too large"); });
        EXPECT_EQ(err, "defmill: " + c.shown + ":7: File too large\n") << c.what;
        const std::string named =
            standard_error_of(path("err"), [&] { say_naming(nullptr, "left ", c.name.c_str(), " (the repaired script)"); });
        EXPECT_EQ(named, "defmill: left " + c.shown + " (the repaired script)\n") << c.what;
        const std::string helped =
            standard_error_of(path("err"), [&] { say_pointing_to_help(c.name.c_str(), "No such file or directory"); });
        EXPECT_EQ(helped, "defmill: " + c.shown + ": No such file or directory (try 'defmill --help')\n") << c.what;
    }
    // Letters stay as they are in the escaped form, also where a piece of
    // the message ends inside one.
    const std::string err = standard_error_of(path("err"), [&] { say(mixed.c_str(), 0, "Permission denied"); });
    const std::string end = "': Permission denied\n";
    ASSERT_GT(err.size(), end.size());
    EXPECT_EQ(err.substr(err.size() - end.size()), end);
    EXPECT_EQ(err.find('\n'), err.size() - 1);
    EXPECT_EQ(err.find("$'/caf\xc3\xa9\\n\\177/caf\xc3\xa9\\n\\177/caf"), std::string("defmill: ").size());
    size_t letters = 0;
    for (size_t at = err.find("caf\xc3\xa9\\n\\177"); at != std::string::npos; at = err.find("caf\xc3\xa9\\n\\177", at + 1))
        ++letters;
    EXPECT_EQ(letters, mixed.size() / 8) << "each 8-byte piece of the name once, with its letter";
    set_message_program("program");
}

// VOKRCPP names its work file by the directory that the system resolved
// for the script: through a link into a directory of about 4,000 bytes
// deeper than a 255-byte argument reaches, the name is the longest a
// message holds.  A file-size limit of 0 fails the work file's first write
// (File too large), and the message is whole, also with every byte of the
// directory's names escaped.
TEST_F(Message, VokrcppNamesAWorkFileInADeepDirectoryInFull)
{
    struct Case {
        std::string what;
        std::string component;  // 100 bytes, each directory's name
    };
    const Case cases[] = {
        {"plain names", std::string(100, 'd')},
        {"names of control bytes", repeated("\x01\x1b", 100)},
    };
    for (const Case& c : cases) {
        clear();
        // The link's text is relative, so that nothing is resolved from "/"
        // (which an emulator may show elsewhere).
        std::string deep = c.component;
        ASSERT_EQ(mkdir(path(deep).c_str(), 0755), 0) << c.what;
        while (deep.size() + 1 + c.component.size() < 4000) {
            deep += "/" + c.component;
            ASSERT_EQ(mkdir(path(deep).c_str(), 0755), 0) << c.what;
        }
        const std::string script = "DLGTEMPLATE DLG_MAIN\nEND\n";
        write_file(path(deep + "/dlg.rc"), script);
        ASSERT_EQ(symlink((deep + "/dlg.rc").c_str(), path("deep.rc").c_str()), 0);
        // Standard error is a pipe, which the limit does not reach.
        const RunResult r = run_program(
            {"/bin/sh", "-c", shell_line("cd \"$1\" && ulimit -f 0 && exec \"$0\" deep.rc"), VOKRCPP_PATH, dir});
        EXPECT_EQ(r.exit_code, EFBIG) << c.what << ": " << r.err;
        // The work file's whole name, its quoting closed, and the reason.
        const std::string work = deep + "/ASTF.XXXXXX";
        const std::string shown = c.component[0] == 'd' ? work : quoted(work);
        const std::string err = mask_work_names(r.err);
        EXPECT_EQ(err.find('\n'), err.size() - 1) << c.what << ": one line";
        EXPECT_EQ(err.rfind("VOKRCPP: deep.rc: work file " + shown + ": ", 0), 0u) << c.what << ": " << err.substr(0, 200);
        const std::string end = ": File too large\n";
        ASSERT_GE(err.size(), end.size()) << c.what;
        EXPECT_EQ(err.substr(err.size() - end.size()), end) << c.what << ": ..." << err.substr(err.size() - 200);
        EXPECT_EQ(read_file(path(deep + "/dlg.rc")), script) << c.what;
        EXPECT_EQ(names_in(path(deep)), std::vector<std::string>{"dlg.rc"}) << c.what;
    }
}

// A byte behind the lead byte of a UTF-8 sequence continues it only from
// 0x80 to 0xBF (the second byte within its lead's narrower range): one
// just above, 0xC0, at any place of a sequence of two, three or four
// bytes, makes the whole sequence bytes that are not UTF-8, each escaped.
// The same sequences with 0xBF there are letters, written as they are.
TEST_F(Message, ContinuationByteAboveItsRangeIsNoPartOfALetter)
{
    set_message_program("defmill");
    struct Case { std::string name, shown; };
    const Case cases[] = {
        {"a\xc3\xc0", "$'a\\303\\300'"},
        {"a\xe2\xc0\x82", "$'a\\342\\300\\202'"},
        {"a\xe2\x82\xc0", "$'a\\342\\202\\300'"},
        {"a\xf0\x9f\xc0\x80", "$'a\\360\\237\\300\\200'"},
        {"a\xf0\x9f\x98\xc0", "$'a\\360\\237\\230\\300'"},
        {"a\xf4\x8f\xbf\xc0", "$'a\\364\\217\\277\\300'"},
        {"a\xc3\xbf", "a\xc3\xbf"},
        {"a\xe2\xbf\xbf", "a\xe2\xbf\xbf"},
        {"a\xf0\x9f\xbf\xbf", "a\xf0\x9f\xbf\xbf"},
    };
    for (const Case& c : cases) {
        const std::string err = standard_error_of(path("err"), [&] { say(c.name.c_str(), 0, "Permission denied"); });
        EXPECT_EQ(err, "defmill: " + c.shown + ": Permission denied\n") << c.shown;
    }
    set_message_program("program");
}

}  // namespace

// What VOKRCPP makes of a script: the marks on the console, the repaired
// lines, each ended by CR LF, behind the header line (and behind a byte
// order mark), and a second run that repairs again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/run.h"
#include "support/vokrcpp_fixture.h"

namespace {

TEST_F(VokrcppRun, FiveLinesGiveTheirMarksAndASecondRunRepairsAgain)
{
    write_file(path("dlg.rc"), five_lines);
    RunResult r = run({"dlg.rc"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, console(".S.N."));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("dlg.rc")), five_lines_repaired);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"dlg.rc"});

    r = run({"dlg.rc"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, console("....N."));
    std::string twice = five_lines_repaired;
    const std::string once = "BKS_SPIRALBIND | 0x800";
    twice.replace(twice.find(once), once.size(), once + " | 0x800");
    EXPECT_EQ(read_file(path("dlg.rc")), header + twice);
}

TEST_F(VokrcppRun, TypicalScriptGivesTheExpectedResult)
{
    const std::string script = read_file(std::string(SOURCE_DIR) + "/examples/dialog.rc");
    ASSERT_FALSE(script.empty());
    write_file(path("dialog.rc"), script);
    const RunResult r = run({"dialog.rc"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("dialog.rc")),
              read_file(std::string(SOURCE_DIR) + "/examples/dialog.rc.expected"));
}

TEST_F(VokrcppRun, EveryLineEndsWithCrLfInTheResult)
{
    struct Case { const char* what; std::string script, result, marks; };
    const Case cases[] = {
        {"empty script", "", header, ""},
        {"LF-only lines", "a\nBKS_SPIRALBIND\n", header + "a\r\nBKS_SPIRALBIND | 0x800\r\n", ".N"},
        {"last line without its end", "a\r\nb", header + "a\r\nb\r\n", ".."},
        {"Ctrl-Z as the last byte", "a\r\nb\r\n\x1a", header + "a\r\nb\r\n", ".."},
        {"Ctrl-Z right behind a line", "a\r\nb\x1a", header + "a\r\nb\r\n", ".."},
        {"a line of 255 bytes", std::string(255, 'x') + "\r\n", header + std::string(255, 'x') + "\r\n", "."},
        {"bytes of every value", std::string("\x01\xff\t\0z\n", 6), header + std::string("\x01\xff\t\0z\r\n", 7), "."},
    };
    for (const Case& c : cases) {
        write_file(path("dlg.rc"), c.script);
        const RunResult r = run({"dlg.rc"});
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.out, console(c.marks)) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(read_file(path("dlg.rc")), c.result) << c.what;
    }
}

// A UTF-8 byte order mark stays the file's first bytes: the header line
// goes behind it, and the first line is repaired as any other.  Elsewhere
// it is a byte like any other.
TEST_F(VokrcppRun, ByteOrderMarkStaysInFrontOfTheHeader)
{
    const std::string mark = "\xEF\xBB\xBF";
    struct Case { std::string script, result, marks; };
    const Case cases[] = {
        {mark + "SLS_PRIMARYSCALE2 |\nEND\n", mark + header + "SS_TEXT | DT_VCENTER |\r\nEND\r\n", "S."},
        {mark, mark + header + "\r\n", "."},
        {"END\n" + mark + "BKS_SPIRALBIND\n", header + "END\r\n" + mark + "BKS_SPIRALBIND | 0x800\r\n", ".N"},
        {"", header, ""},
    };
    for (const Case& c : cases) {
        write_file(path("dlg.rc"), c.script);
        const RunResult r = run({"dlg.rc"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, console(c.marks));
        EXPECT_EQ(read_file(path("dlg.rc")), c.result);
    }
}

}  // namespace

// What defmill makes of a header: the bytes of the output, line by line,
// and the warnings about single lines (cut, a carriage return inside, data
// after the Ctrl-Z mark); a byte order mark in front.
#include <gtest/gtest.h>

#include <string>

#include "support/defmill_fixture.h"
#include "support/run.h"

namespace {

TEST_F(DefmillRun, FileToFile)
{
    write_file(path("in.h"), header);
    const RunResult r = run_program({defmill, path("in.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, copied_warning(path("in.h")));
    EXPECT_EQ(read_file(path("out.inc")), converted);
}

TEST_F(DefmillRun, EmptyInputGivesEmptyOutput)
{
    write_file(path("in.h"), "");
    write_file(path("out.inc"), "old content");
    EXPECT_EQ(run_program({defmill, path("in.h"), path("out.inc")}).exit_code, 0);
    EXPECT_EQ(read_file(path("out.inc")), "");
}

TEST_F(DefmillRun, CutsAndIgnoredBytesAreWarnedAbout)
{
    const std::string in = "a\n" + std::string(300, 'x') + "\n#define N " + std::string(230, 'v') +
                           "\nlast\x1a" "after\n";
    write_file(path("in.h"), in);
    const RunResult r = run_program({defmill, path("in.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "defmill: " + path("in.h") + ":2: line longer than 255 bytes, cut\n"
                     "defmill: " + path("in.h") + ":3: converted line longer than 255 bytes, cut\n"
                     "defmill: " + path("in.h") + ": data after the end-of-file mark (Ctrl-Z) ignored\n");
    const std::string declaration = "  N" + std::string(37, ' ') + "= " + std::string(213, 'v');
    EXPECT_EQ(read_file(path("out.inc")), "a\r\n" + std::string(255, 'x') + "\r\n" + declaration + "\r\nlast\r\n");

    // A Ctrl-Z that is the last byte is simply the end.
    write_file(path("z.h"), "z\n\x1a");
    const RunResult z = run_program({defmill, path("z.h"), path("z.inc")});
    EXPECT_EQ(z.err, "");
    EXPECT_EQ(read_file(path("z.inc")), "z\r\n");
}

// A UTF-8 byte order mark in front of the first line stays in front of the
// output and keeps no define from being converted; anywhere else it is a
// byte like any other.
TEST_F(DefmillRun, ByteOrderMarkStaysInFrontAndTheFirstDefineIsConverted)
{
    const std::string mark = "\xEF\xBB\xBF";
    struct Case { std::string in, out; };
    const Case cases[] = {
        {mark + "#define BOM 1\n#define X 2\n",
         mark + "  BOM" + std::string(35, ' ') + "= 1;\r\n  X" + std::string(37, ' ') + "= 2;\r\n"},
        {mark + "int x;\n", mark + "int x;\r\n"},
        {mark, mark + "\r\n"},
        {"int x;\n" + mark + "#define X 2\n", "int x;\r\n" + mark + "#define X 2\r\n"},
    };
    for (const Case& c : cases) {
        write_file(path("in.h"), c.in);
        const RunResult r = run_program({defmill, path("in.h"), path("out.inc")});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path("out.inc")), c.out) << c.in;
    }
}

// Also when carriage returns alone end the lines (an old Mac file): the
// warning tells how to convert such a file.
TEST_F(DefmillRun, CarriageReturnInsideALineIsWarnedAbout)
{
    const std::string dropped =
        ": carriage return inside a line dropped (if carriage returns alone end the lines,"
        " convert the file first: tr '\\r' '\\n')\n";
    write_file(path("in.h"), "a\rb\nc\r\nd\r");
    const RunResult r = run_program({defmill, path("in.h"), path("out.inc")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "defmill: " + path("in.h") + ":1" + dropped + "defmill: " + path("in.h") + ":3" + dropped);
    EXPECT_EQ(read_file(path("out.inc")), "ab\r\nc\r\nd\r\n");
}

}  // namespace

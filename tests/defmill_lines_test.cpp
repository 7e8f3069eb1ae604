// defmill's lines at the edge of their room, run as a whole program.
#include <gtest/gtest.h>

#include <string>

#include "support/run.h"
#include "support/scratch.h"

namespace {

class DefmillLines : public ScratchDirTest {};

// A line is cut, and warned about, from its 256th byte on: one byte too
// many is enough, whatever ends the line; 255 bytes and a line end are no
// cut.  The output holds the first 255 bytes.
TEST_F(DefmillLines, LineOneByteLongerThan255IsCutAndWarnedAbout)
{
    const std::string a255(255, 'a');
    struct Case { std::string in; bool cut; std::string out; };
    const Case cases[] = {
        {a255 + "\nnext\n", false, a255 + "\r\nnext\r\n"},
        {a255 + "\r\nnext\n", false, a255 + "\r\nnext\r\n"},
        {a255, false, a255 + "\r\n"},
        {a255 + "b\nnext\n", true, a255 + "\r\nnext\r\n"},
        {a255 + "b\r\nnext\n", true, a255 + "\r\nnext\r\n"},
        {a255 + "b", true, a255 + "\r\n"},
        {a255 + "bc\nnext\n", true, a255 + "\r\nnext\r\n"},
    };
    for (const Case& c : cases) {
        write_file(path("in.h"), c.in);
        const RunResult r = run_program({DEFMILL_PATH, path("in.h"), path("out.inc")});
        EXPECT_EQ(r.exit_code, 0) << c.in.size();
        const std::string warning = "defmill: " + path("in.h") + ":1: line longer than 255 bytes, cut\n";
        EXPECT_EQ(r.err, c.cut ? warning : "") << c.in.size();
        EXPECT_EQ(read_file(path("out.inc")), c.out) << c.in.size();
    }
}

}  // namespace

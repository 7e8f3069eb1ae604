// The replacement service run in this process on real files.
#include "replacement.h"

#include <unistd.h>

#include "io_result.h"
#include "str.h"
#include "text.h"

// The old working directory is kept before the change, since TearDown goes back to it. Each ASSERT
// ends SetUp at the first failure.
void ScratchWorkingDirTest::SetUp()
{
    ScratchDirTest::SetUp();
    io_result = 0;
    ASSERT_EQ(getcwd(previous, sizeof previous), previous);
    ASSERT_EQ(chdir(dir.c_str()), 0);
}

void ScratchWorkingDirTest::TearDown()
{
    // The process leaves the scratch directory before the base class's TearDown runs, so that it
    // does not stand in it during that cleanup.
    EXPECT_EQ(chdir(previous), 0);
    io_result = 0;
    ScratchDirTest::TearDown();
}

void replace_up_to_commit(FileReplacement& r, const std::string& name, const std::string& text)
{
    write_file(name, text);
    EXPECT_EQ(replace_open(r, name.c_str()), 0u);
    EXPECT_EQ(replace_lock(r, false), 0u);
    bool same = false;
    EXPECT_EQ(replace_name_still_leads_to_original(r, &same), 0u);
    EXPECT_TRUE(same);
    TextFile in;
    // The same name is opened twice: by replace_open as the original, and here as a text that
    // replace_read gets ready for reading.
    assign_text(in, s255(name));
    replace_read(r, in);
    Str255 line;
    read_line(in, line, 255);
    TextFile out;
    EXPECT_EQ(replace_begin(r, "ASTF.", out).code, 0u);
    write_str(out, s255("new line"), 0);
    write_line_end(out);
    close_text(out);
    close_text(in);
    EXPECT_EQ(io_result, 0u);
}

// The replacement service (replace.h) run in this process on real files:
// a test in its scratch directory as the working directory, and a
// replacement taken up to its commit.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "replace.h"
#include "scratch.h"

// A test in its scratch directory, made the working directory for the
// test, with no failure pending (io_result 0) before it and after it.
class ScratchWorkingDirTest : public ScratchDirTest {
protected:
    void SetUp() override;
    void TearDown() override;
    char previous[4096];
};

// A replacement of name, written with text first, up to its commit:
// opened, locked, its name checked, one line read, the work file begun
// (stem "ASTF.") with the line "new line" written, both files closed, and
// no failure pending.  The work file's name is r.work_name.
void replace_up_to_commit(FileReplacement& r, const std::string& name, const std::string& text);

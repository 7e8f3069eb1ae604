// A test with a scratch directory of its own, removed after the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "run.h"

class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir(); }
    // dir is empty where a fixture's SetUp skipped the test before this one's ran.
    void TearDown() override
    {
        if (!dir.empty())
            remove_tree(dir);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Empties the directory between the runs of one test.
    void clear() const
    {
        for (const std::string& name : names_in(dir))
            remove_tree(path(name));
    }
    std::string dir;
};

// What the fuzz targets share besides the tests' own helpers (Str255 to
// and from std::string: support/str.h): a check that reports the failing
// input's property and stops the run.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "support/str.h"

// A property that does not hold is a finding: libFuzzer saves the input
// (and the replay of the corpora, fuzz/replay.cpp, fails).
#define FUZZ_CHECK(condition)                                                       \
    do {                                                                            \
        if (!(condition)) {                                                         \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                         #condition);                                               \
            std::abort();                                                           \
        }                                                                           \
    } while (0)

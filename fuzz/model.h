// What the fuzz targets share: Str255 to and from std::string, and a check
// that reports the failing input's property and stops the run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "str255.h"

inline Str255 to_str255(const std::string& text)
{
    Str255 s;
    str_assign(s, text.data(), text.size());
    return s;
}

inline std::string from_str255(const Str255& s)
{
    return std::string(reinterpret_cast<const char*>(s.data), s.len);
}

// A property that does not hold is a finding: libFuzzer saves the input.
#define FUZZ_CHECK(condition)                                                       \
    do {                                                                            \
        if (!(condition)) {                                                         \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                         #condition);                                               \
            std::abort();                                                           \
        }                                                                           \
    } while (0)

// SKIP_FOR: a test skipped with the reason that a question of the support
// gives ("" where there is none), the form of every SKIP_... of the support.
#pragma once

#include <gtest/gtest.h>

#include <string>

// The test ends here, skipped with the reason why, unless why is "".
#define SKIP_FOR(why)                                                       \
    do {                                                                    \
        const std::string skip_reason = (why);                              \
        if (!skip_reason.empty())                                           \
            GTEST_SKIP() << skip_reason;                                    \
    } while (0)

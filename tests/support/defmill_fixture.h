// defmill's runs in a scratch directory (DefmillRun): the executable, a
// small header and what a run makes of it, and the lines of the summary
// that ends a run.  For defmill_tests, which know DEFMILL_PATH.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "scratch.h"

inline const std::string defmill = DEFMILL_PATH;

inline const std::string header =
    "/* ids */\n"
    "#define ID_MAIN 1000\r\n"
    "   #define   ID_ABOUT   1001   /* about */\n"
    "#define\tTAB 1\n"
    "\n"
    "int f(void);";  // no line end
inline const std::string converted =
    "/* ids */\r\n"
    "  ID_MAIN                               = 1000;\r\n"
    "  ID_ABOUT                              = 1001;\r\n"
    "#define\tTAB 1\r\n"
    "\r\n"
    "int f(void);\r\n";
// The summary's lines at the end of a run, each kind's text behind "1 " and
// behind "N ", in the order the run tells them.
struct SummaryText {
    std::string kind;
    std::string one;
    std::string many;
};
inline const std::vector<SummaryText> summary_texts = {
    {"tab",
     "define line holds a tab, which does not separate words (convert the file first: expand -t1)",
     "define lines hold a tab, which does not separate words (convert the file first: expand -t1)"},
    {"look-alike",
     "line that looks like a define was copied (a tab after #define, or a blank after #;"
     " convert the file first: expand -t1 | sed 's/^ *# *define /#define /')",
     "lines that look like defines were copied (a tab after #define, or a blank after #;"
     " convert the file first: expand -t1 | sed 's/^ *# *define /#define /')"},
    {"continued",
     "define line ends with a backslash, and the lines that continue it were copied as they are"
     " (join the lines first: sed -e :a -e '/\\\\$/N; s/\\\\\\n//; ta')",
     "define lines end with a backslash, and the lines that continue them were copied as they are"
     " (join the lines first: sed -e :a -e '/\\\\$/N; s/\\\\\\n//; ta')"},
    {"function-like",
     "define line is a function-like macro, converted with its parameters in the name"
     " (to leave such lines out: grep -v '^ *#define  *[^ ]*(')",
     "define lines are function-like macros, converted with their parameters in the name"
     " (to leave such lines out: grep -v '^ *#define  *[^ ]*(')"},
    {"comment value",
     "define line had a comment as the value, of which only the first word was kept"
     " (put the comment on a line of its own)",
     "define lines had a comment as the value, of which only the first word was kept"
     " (put each comment on a line of its own)"},
    {"words dropped",
     "define line had words after the value dropped (a value with blanks inside;"
     " write it without them, as (1<<0))",
     "define lines had words after the value dropped (a value with blanks inside;"
     " write such values without them, as (1<<0))"},
};

// The summary's line for count lines of the kind, or "" for none.
inline std::string summary_line(const std::string& label, const std::string& kind, uint64_t count)
{
    for (const SummaryText& text : summary_texts) {
        if (text.kind == kind)
            return count == 0 ? "" : "defmill: " + label + ": " + std::to_string(count) + " " +
                                         (count == 1 ? text.one : text.many) + "\n";
    }
    ADD_FAILURE() << "no summary line for " << kind;
    return "";
}

// The header's tab after the keyword is not a define, and the run says so.
inline std::string copied_warning(const std::string& label) { return summary_line(label, "look-alike", 1); }

// The fixture of the tests that run defmill (defmill_*_test.cpp).
class DefmillRun : public ScratchDirTest {};

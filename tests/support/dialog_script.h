// A small dialog script for VOKRCPP's tests, and what a run makes of it.
#pragma once

#include <stddef.h>

#include <string>

#include "files.h"

// The line that a run puts on top of the script.
inline const std::string header_line = "/* This file has been post-processed by VOK RC Post-processor v1.0 */\r\n";

// Five lines: rule 1 on the second, rule 2 on the fourth.
inline const std::string five_lines =
    "DLGTEMPLATE 100\n"
    "  CONTROL \"Name:\", 101, 8, 140, 40, 8, WC_STATIC, SLS_PRIMARYSCALE2 | DT_LEFT\n"
    "  ENTRYFIELD \"\", 102, 52, 140, 120, 8, ES_MARGIN\n"
    "  CONTROL \"\", 103, 8, 24, 224, 108, WC_NOTEBOOK, BKS_SPIRALBIND | WS_VISIBLE\n"
    "END\n";
inline const std::string five_lines_repaired =
    header_line +
    "DLGTEMPLATE 100\r\n"
    "  CONTROL \"Name:\", 101, 8, 140, 40, 8, WC_STATIC, SS_TEXT | DT_VCENTER | DT_LEFT\r\n"
    "  ENTRYFIELD \"\", 102, 52, 140, 120, 8, ES_MARGIN\r\n"
    "  CONTROL \"\", 103, 8, 24, 224, 108, WC_NOTEBOOK, BKS_SPIRALBIND | 0x800 | WS_VISIBLE\r\n"
    "END\r\n";
// five_lines with one byte written over ("DLGTEMPLATE 100" becomes "900"),
// as change_keeping_times leaves it.
constexpr size_t five_lines_changed_at = 12;
inline std::string five_lines_changed()
{
    std::string s = five_lines;
    s[five_lines_changed_at] = '9';
    return s;
}
// Writes that byte over in the file at path (five_lines, wherever its name
// is now) and puts its access and modification times back: size and
// times as they were.
inline void change_keeping_times(const std::string& path) { write_keeping_times(path, five_lines_changed_at, "9"); }

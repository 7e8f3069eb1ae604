// What the project's programs show alike: the answers to --help and
// --version, and VOKRCPP's work-file names, masked for comparing.
#include "expected.h"
#include "files.h"
#include "process.h"

#include <gtest/gtest.h>

#include <ctype.h>

#include <algorithm>

namespace {

// The cast matters for bytes above 127: where char is signed they would reach isalnum as negative
// values, which it does not accept.
bool name_letter(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool is_work_name(const std::string& name)
{
    // The length test comes first, so begin() + 5 is never past the end: 5 characters of prefix
    // and 6 of letters or digits, as in "ASTF.a1B2c3".
    return name.size() == 11 && name.rfind("ASTF.", 0) == 0 &&
           std::all_of(name.begin() + 5, name.end(), name_letter);
}

std::string mask_work_names(const std::string& text)
{
    std::string masked = text;
    // Six characters replace six, so the text keeps its length and the search can go on from at +
    // 1.
    for (size_t at = masked.find("ASTF."); at != std::string::npos; at = masked.find("ASTF.", at + 1)) {
        // Only 11 characters are looked at, whatever follows them: "ASTF.abc123xy" becomes
        // "ASTF.XXXXXXxy".
        if (at + 11 <= masked.size() && is_work_name(masked.substr(at, 11)))
            masked.replace(at + 5, 6, "XXXXXX");
    }
    return masked;
}

void expect_help_and_version(const std::string& program, const std::string& name, const std::string& usage,
                             const std::string& version, const RunOptions& options)
{
    const RunResult help = run_program({program, "--help"}, options);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: " + usage + "\n", 0), 0u) << help.out;
    for (const std::string& part : {std::string("\n      --help     display this help and exit\n"),
                                    std::string("\n      --version  output version information and exit\n"),
                                    std::string("\nExit status:\n 0 "), "\nFull documentation: man " + name + "\n"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    const RunResult version_run = run_program({program, "--version"}, options);
    EXPECT_EQ(version_run.exit_code, 0);
    EXPECT_EQ(version_run.err, "");
    EXPECT_EQ(version_run.out, name + " (defmill-tools) " + version + "\n"
                               "Copyright (C) 2026 the defmill-tools authors. License: MIT.\n");
    // One look after both runs covers them together; a file that was in options.cwd beforehand
    // fails it too, so callers start with an empty directory.
    EXPECT_TRUE(names_in(options.cwd).empty());
}

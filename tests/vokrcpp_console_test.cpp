// VOKRCPP's console, run as a whole program: where its output goes when
// standard output and standard error share a file, or when standard
// output is the script.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run.h"
#include "support/scratch.h"

namespace {

class VokrcppConsole : public ScratchDirTest {};

const std::string banner_lines = "VOK RC Post-processor v1.0 by Ostrik\r\n\r\n";

// Standard output and standard error on one regular file, as "VOKRCPP s.rc
// >log 2>&1" makes them: standard output is written out at each line end
// and after each mark, so that the banner and the marks stand in the file
// before the message that follows them.
TEST_F(VokrcppConsole, BannerAndMarksComeBeforeTheMessageInOneFile)
{
    const std::string long_line = std::string(300, 'x') + "\n";
    struct Case { std::string script, log; };
    const Case cases[] = {
        {long_line, banner_lines + "VOKRCPP: s.rc:1: line longer than 255 bytes\n"},
        {"BKS_SPIRALBIND\nEND\n" + long_line, banner_lines + "N.\r\nVOKRCPP: s.rc:3: line longer than 255 bytes\n"},
    };
    for (const Case& c : cases) {
        clear();
        write_file(path("s.rc"), c.script);
        const RunResult r =
            run_program({"/bin/sh", "-c", shell_line("cd \"$1\" && exec \"$0\" s.rc >log 2>&1"), VOKRCPP_PATH, dir});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(read_file(path("log")), c.log);
        EXPECT_EQ(read_file(path("s.rc")), c.script);
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"log", "s.rc"}));
    }
}

// The script that a run finds after waiting for its lock is another file
// when a run that held the lock replaced it meanwhile; that file is asked
// again whether it is standard output.  Here standard output is a file
// that is renamed onto the script's name during the wait: the run refuses
// it and writes nothing more into it.
TEST_F(VokrcppConsole, ScriptFoundAfterTheWaitThatIsStandardOutputIsRefused)
{
    const std::string replaced = "DLGTEMPLATE 200\nBEGIN\n  CONTROL \"text\", 201, 8, 8, 40, 8, SLS_PRIMARYSCALE2 | SS_TEXT\nEND\n";
    write_file(path("s.rc"), "BKS_SPIRALBIND\n");
    write_file(path("new.rc"), replaced);
    const int held = open(path("s.rc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Background b = start({"/bin/sh", "-c", shell_line("exec \"$0\" s.rc 1<>new.rc"), VOKRCPP_PATH}, dir);
    EXPECT_EQ(next_err_line(b), "VOKRCPP: s.rc: waiting for a lock on this script held by another process\n");
    ASSERT_EQ(rename(path("new.rc").c_str(), path("s.rc").c_str()), 0);
    close(held);
    std::string err;
    const int status = finish(b, &err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status_text(status);
    EXPECT_EQ(err, "VOKRCPP: s.rc: script and standard output are the same file\n");
    // The banner, written before the wait, is all that went into it.
    EXPECT_EQ(read_file(path("s.rc")), banner_lines + replaced.substr(banner_lines.size()));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"});
}

}  // namespace

// The commit's two bounds that no row of its table shows: how often the
// names are looked at before another program's steps are taken as its
// doing (commit_looks, from below: commit_outcomes_test holds it from
// above), and how far the original, grown since it was read, is read
// again (no further than one piece past what was read).  A replacement on
// real files in this process, with the commit's calls counted and made to
// fail through the host's system-call table.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_calls.h"
#include "replace.h"
#include "support/replacement.h"
#include "support/run.h"

namespace {

const std::string old_text = "old line\n";
const std::string changed_text = "Old line\n";  // old_text with its first byte written over
const std::string script = "s.rc";
std::string work;  // the work file's name

// The exchanges (renameat2) that fail with ENOENT, counted from the
// commit's start, and what is done before the n-th read (pread).
std::vector<int> exchanges_gone;
int read_acted_on = 0;
void (*read_act)() = nullptr;
int exchanges = 0;
int reads = 0;

int counted_renameat2(int a, const char* an, int b, const char* bn, unsigned flags)
{
    ++exchanges;
    for (const int n : exchanges_gone) {
        if (n == exchanges) {
            errno = ENOENT;
            return -1;
        }
    }
    return renameat2(a, an, b, bn, flags);
}

ssize_t counted_pread(int fd, void* buffer, size_t count, off_t offset)
{
    if (++reads == read_acted_on && read_act)
        read_act();
    return pread(fd, buffer, count, offset);
}

// More than one piece of the reading again (128 KiB).
const std::string grown_by(200 * 1024, 'x');

class CommitBounds : public ScratchWorkingDirTest {
protected:
    void TearDown() override
    {
        restore_host_calls();
        exchanges_gone.clear();
        read_act = nullptr;
        ScratchWorkingDirTest::TearDown();
    }
    // A replacement of s.rc up to its commit, the commit with its calls
    // counted, and its ending (replace_close).
    ReplaceResult commit(ReplaceLeft* left)
    {
        FileReplacement r{};
        replace_up_to_commit(r, script, old_text);
        work = r.work_name;
        exchanges = 0;
        reads = 0;
        replace_host_call<host_call_renameat2>(counted_renameat2);
        replace_host_call<host_call_pread>(counted_pread);
        bool flushed = false;
        const ReplaceResult result = replace_commit(r, &flushed);
        restore_host_calls();
        replace_close(r);
        *left = r.left;
        return result;
    }
};

// The original changed after the exchange, and the exchange back finding
// a name gone three times in a row: the fourth look still puts the
// original back, and the work file goes.
TEST_F(CommitBounds, ExchangeBackThatFindsANameGoneThreeTimesIsMadeAgain)
{
    read_acted_on = 1;
    read_act = [] { write_keeping_times(work, 0, "O"); };
    exchanges_gone = {2, 3, 4};
    ReplaceLeft left = replace_left_changed;
    const ReplaceResult result = commit(&left);
    EXPECT_EQ(result.code, static_cast<uint32_t>(replace_changed));
    EXPECT_EQ(left, replace_left_nothing);
    EXPECT_EQ(exchanges, 5);  // the exchange, three gone, the one made
    EXPECT_EQ(read_file(script), changed_text);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{script});
}

// The original grown by more than a piece after the exchange: read again
// once, as far as one piece, which is already more than was read; then
// put back under its name.
TEST_F(CommitBounds, GrownOriginalIsReadAgainNoFurtherThanOnePiece)
{
    read_acted_on = 1;
    read_act = [] { append_keeping_times(work, grown_by); };
    ReplaceLeft left = replace_left_changed;
    const ReplaceResult result = commit(&left);
    EXPECT_EQ(result.code, static_cast<uint32_t>(replace_changed));
    EXPECT_EQ(left, replace_left_nothing);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(read_file(script), old_text + grown_by);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{script});
}

}  // namespace

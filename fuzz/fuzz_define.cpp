// get_word and convert_define_line against a plain model of the define-line
// rules.  A line that is not a define line comes out unchanged; a define
// line becomes "  " NAME, blanks to 40 bytes, "= " VALUE ";", cut at 255
// bytes, and the routine says whether it was cut.
//
// Input: the line (cut to 255 bytes), then (taken from the end) a word
// number.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "defmill.h"
#include "frame.h"
#include "fuzz_check.h"

namespace {

// The blank-separated words; only byte 32 separates.
std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string word(const std::vector<std::string>& words, size_t n)
{
    return n >= 1 && n <= words.size() ? words[n - 1] : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // No frame has recorded a stack here: 202 is the frame's own switch that
    // turns the stack check off.
    exit_code = rte_stack_overflow;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const uint32_t asked = provider.ConsumeIntegral<uint32_t>();
    std::string text = provider.ConsumeRemainingBytesAsString();
    if (text.size() > str_max)
        text.resize(str_max);
    const std::vector<std::string> words = words_of(text);

    const Str255 line = s255(text);
    for (uint32_t n : {1u, 2u, 3u, 4u, asked % 300 + 1, asked}) {
        if (n == 0)
            continue;
        FUZZ_CHECK(str(get_word(line, n)) == word(words, n));
    }

    Str255 converted = line;
    const bool cut = convert_define_line(converted);
    if (word(words, 1) != "#define") {
        FUZZ_CHECK(!cut);
        FUZZ_CHECK(str(converted) == text);
        return 0;
    }
    std::string expected = "  " + word(words, 2);
    if (expected.size() < 40)
        expected.resize(40, ' ');
    expected += "= " + word(words, 3) + ";";
    FUZZ_CHECK(cut == (expected.size() > str_max));
    if (expected.size() > str_max)
        expected.resize(str_max);
    FUZZ_CHECK(str(converted) == expected);
    return 0;
}

// repair_line, find_str, delete_str and insert_str against plain models of
// their rules.  repair_line changes a line at most once: at the leftmost
// "SLS_PRIMARYSCALE2 |" if there is one (mark S), else behind the leftmost
// "BKS_SPIRALBIND" (mark N); any other line stays as it was (mark .).  A
// result longer than 255 bytes is cut, and the routine says so.
//
// Input: a line, or (first byte odd) a pattern and a text separated by the
// first zero byte, with an index and a count taken from the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "frame.h"
#include "fuzz_check.h"
#include "vokrcpp.h"

namespace {

std::string cut(std::string s)
{
    if (s.size() > str_max)
        s.resize(str_max);
    return s;
}

void check_repair(const std::string& text)
{
    std::string expected = text;
    uint8_t expected_mark = '.';
    const std::string rule1 = "SLS_PRIMARYSCALE2 |";
    const std::string rule2 = "BKS_SPIRALBIND";
    if (const size_t at = text.find(rule1); at != std::string::npos) {
        expected.replace(at, rule1.size(), "SS_TEXT | DT_VCENTER |");
        expected_mark = 'S';
    } else if (const size_t at2 = text.find(rule2); at2 != std::string::npos) {
        expected.insert(at2 + rule2.size(), " | 0x800");
        expected_mark = 'N';
    }

    Str255 line = s255(text);
    bool was_cut = true;
    const uint8_t mark = repair_line(line, was_cut);
    FUZZ_CHECK(mark == expected_mark);
    FUZZ_CHECK(was_cut == (expected.size() > str_max));
    FUZZ_CHECK(str(line) == cut(expected));
    if (mark == '.')
        FUZZ_CHECK(str(line) == text);
}

void check_string_operations(const std::string& pattern, const std::string& text, int32_t index,
                             int32_t count)
{
    const Str255 p = s255(pattern);
    const Str255 t = s255(text);

    // find_str: the leftmost occurrence, from 1; 0 for none or an empty pattern.
    const size_t at = text.find(pattern);
    const int32_t expected_position = pattern.empty() || at == std::string::npos ? 0 : static_cast<int32_t>(at) + 1;
    FUZZ_CHECK(find_str(p, t) == expected_position);

    // delete_str: the first min(index - 1, len) bytes, then those from
    // index + count on.
    std::string deleted = text;
    if (count > 0 && index > 0) {
        const int64_t length = static_cast<int64_t>(text.size());
        const int64_t head = std::min<int64_t>(index - 1, length);
        const int64_t tail = static_cast<int64_t>(index) + count;  // a position
        deleted = text.substr(0, static_cast<size_t>(head));
        if (tail <= length)
            deleted += text.substr(static_cast<size_t>(tail - 1));
    }
    Str255 d = t;
    delete_str(d, index, count);
    FUZZ_CHECK(str(d) == deleted);

    // insert_str: before the byte at index (below 1 counts as 1, past the
    // end appends), cut to 255.
    const int64_t before = std::min<int64_t>(std::max<int32_t>(index, 1) - 1, static_cast<int64_t>(text.size()));
    const std::string inserted = text.substr(0, static_cast<size_t>(before)) + pattern + text.substr(static_cast<size_t>(before));
    Str255 i = t;
    const bool whole = insert_str(p, i, index);
    FUZZ_CHECK(whole == (inserted.size() <= str_max));
    FUZZ_CHECK(str(i) == cut(inserted));

    // Source and target may be one string.
    const std::string doubled = text.substr(0, static_cast<size_t>(before)) + text + text.substr(static_cast<size_t>(before));
    Str255 same = t;
    insert_str(same, same, index);
    FUZZ_CHECK(str(same) == cut(doubled));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FuzzedDataProvider provider(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        check_repair(cut(provider.ConsumeRemainingBytesAsString()));
        return 0;
    }
    // Mostly near the string's positions, sometimes anywhere.
    auto number = [&provider] {
        return provider.ConsumeBool() ? provider.ConsumeIntegral<int32_t>()
                                      : provider.ConsumeIntegralInRange<int32_t>(-2, 260);
    };
    const int32_t index = number();
    const int32_t count = number();
    const std::string rest = provider.ConsumeRemainingBytesAsString();
    const size_t zero = rest.find('\0');
    const std::string pattern = cut(rest.substr(0, zero));
    const std::string text = zero == std::string::npos ? std::string() : cut(rest.substr(zero + 1));
    check_string_operations(pattern, text, index, count);
    return 0;
}

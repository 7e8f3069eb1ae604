// The command-line scanner.  Two properties:
//
// 1. On a raw command line (program name, zero byte, argument text, zero
//    byte) count_arguments and argument_at agree with a plain model of the
//    scanning rules, and the scanner never reads past the final zero.
// 2. The command line that the host builds from argv hands back every
//    argument unchanged, blanks, tabs and control bytes included; an argv
//    that the text cannot carry (an empty argument, a double quote, more
//    than 255 bytes) is refused with the first such argument's index,
//    whatever argv[0] is.
//
// Input: the first byte picks the property; then the bytes, in which a
// zero byte separates the program name from the text (1) or one argv
// element from the next, argv[0] first (2).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "host.h"
#include "fuzz_check.h"

namespace {

constexpr uint8_t quote = '"';

bool separates(uint8_t byte) { return byte >= 0x01 && byte <= 0x20; }

// The scanning rules on a zero-terminated text; returns the position behind
// the argument.
size_t model_scan(const std::vector<uint8_t>& t, size_t pos, std::string& argument)
{
    for (;;) {
        while (separates(t[pos]))
            ++pos;
        if (t[pos] == quote && t[pos + 1] == quote) {
            pos += 2;
            continue;
        }
        break;
    }
    argument.clear();
    while (t[pos] > 0x20) {
        if (t[pos] == quote) {
            ++pos;
            while (t[pos] != quote && t[pos] != 0)
                argument += static_cast<char>(t[pos++]);
            if (t[pos] == quote)
                ++pos;
        } else {
            argument += static_cast<char>(t[pos++]);
        }
    }
    if (argument.size() > str_max)
        argument.resize(str_max);
    return pos;
}

void check_raw(const std::string& bytes)
{
    const size_t zero = bytes.find('\0');
    std::string name = zero == std::string::npos ? std::string("prog") : bytes.substr(0, zero);
    std::string text = zero == std::string::npos ? bytes : bytes.substr(zero + 1);
    std::erase(text, '\0');
    // Exactly as the host lays it out: the final zero is the last byte, so
    // that AddressSanitizer sees any read beyond it.
    std::vector<uint8_t> line(name.begin(), name.end());
    line.push_back(0);
    line.insert(line.end(), text.begin(), text.end());
    line.push_back(0);
    std::vector<uint8_t> copy(line);

    // The arguments behind the program name.  arg_count is 0 for an empty
    // name, while argument_at scans behind it all the same.
    std::vector<std::string> expected;
    std::string argument;
    size_t pos = model_scan(line, 0, argument);
    const bool name_empty = argument.empty();
    ++pos;
    for (;;) {
        pos = model_scan(line, pos, argument);
        if (argument.empty())
            break;
        expected.push_back(argument);
    }

    const auto listed = static_cast<int32_t>(expected.size());
    FUZZ_CHECK(count_arguments(line.data()) == (name_empty ? 0 : listed));
    for (int32_t i = 1; i <= listed + 1; ++i) {
        const std::string got = str(argument_at(line.data(), i));
        FUZZ_CHECK(got == (i <= listed ? expected[static_cast<size_t>(i - 1)] : std::string()));
    }
    FUZZ_CHECK(argument_at(line.data(), -1).len == 0);
    FUZZ_CHECK(line == copy);
}

const char* reason_for(const std::string& element)
{
    if (element.empty())
        return "empty";
    if (element.find('"') != std::string::npos)
        return "holds a double quote";
    if (element.size() > str_max)
        return "longer than 255 bytes";
    return nullptr;
}

void check_round_trip(const std::string& bytes)
{
    // The first element is argv[0]: a name that is empty or holds a double
    // quote gives way to the program file's name.
    std::vector<std::string> elements;
    size_t start = 0;
    for (;;) {
        const size_t zero = bytes.find('\0', start);
        elements.push_back(bytes.substr(start, zero - start));
        if (zero == std::string::npos)
            break;
        start = zero + 1;
    }
    std::vector<char*> argv;
    for (std::string& e : elements)
        argv.push_back(e.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(elements.size());

    int bad_index = 0;
    const char* bad_reason = nullptr;
    const uint8_t* line = build_command_line(argc, argv.data(), &bad_index, &bad_reason);
    FUZZ_CHECK(line != nullptr);  // a fuzz input is far below the buffer's size
    int first_bad = 0;
    for (int i = 1; i < argc && first_bad == 0; ++i) {
        if (reason_for(elements[static_cast<size_t>(i)]))
            first_bad = i;
    }
    FUZZ_CHECK(bad_index == first_bad);
    if (first_bad != 0) {
        FUZZ_CHECK(bad_reason && std::strcmp(bad_reason, reason_for(elements[static_cast<size_t>(first_bad)])) == 0);
        return;
    }
    FUZZ_CHECK(bad_reason == nullptr);
    FUZZ_CHECK(count_arguments(line) == argc - 1);
    for (int i = 1; i < argc; ++i)
        FUZZ_CHECK(str(argument_at(line, i)) == elements[static_cast<size_t>(i)]);
    FUZZ_CHECK(argument_at(line, argc).len == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        check_round_trip(bytes);
    else
        check_raw(bytes);
    return 0;
}

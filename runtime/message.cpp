#include "message.h"

#include <string.h>

#include "format.h"
#include "frame.h"
#include "host.h"
#include "text.h"

namespace {

constexpr size_t message_max = 1024;

size_t append(char* to, size_t at, const char* text)
{
    size_t n = strlen(text);
    if (n > message_max - 1 - at)
        n = message_max - 1 - at;
    memcpy(to + at, text, n);
    return at + n;
}

}  // namespace

void say(const char* subject, uint64_t line, const char* text)
{
    char message[message_max];
    size_t n = append(message, 0, program_name());
    n = append(message, n, ": ");
    if (subject) {
        n = append(message, n, subject);
        if (line != 0) {
            char digits[24];
            digits[put_unsigned(digits, line)] = 0;
            n = append(message, n, ":");
            n = append(message, n, digits);
        }
        n = append(message, n, ": ");
    }
    n = append(message, n, text);
    message[n++] = '\n';
    host_write_error(message, n);
}

const char* io_error_text(uint32_t code, bool from_layer)
{
    if (from_layer) {
        switch (code) {
        case io_not_assigned: return "file not assigned";
        case io_not_open: return "file not open";
        case io_not_input: return "file not open for input";
        case io_not_output: return "file not open for output";
        default: break;
        }
    }
    return host_error_text(code);
}

#include "message.h"

#include <string.h>

#include "format.h"
#include "host.h"

namespace {

const char* message_program = "program";

// Room for a subject of 255 bytes written as four bytes each, and the rest.
constexpr size_t message_max = 2048;

size_t append_bytes(char* to, size_t at, const char* bytes, size_t n)
{
    if (n > message_max - 1 - at)
        n = message_max - 1 - at;
    memcpy(to + at, bytes, n);
    return at + n;
}

size_t append(char* to, size_t at, const char* text) { return append_bytes(to, at, text, strlen(text)); }

bool is_control(uint8_t byte) { return byte < 0x20 || byte == 0x7F; }

// A name with a control byte in the shell's $'...' form: a line feed written
// as it is would end the message early, and the rest of the name would pass
// for a message of its own; an escape sequence would reach the terminal.
size_t append_subject(char* to, size_t at, const char* subject)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(subject);
    const size_t length = strlen(subject);
    bool plain = true;
    for (size_t i = 0; i < length && plain; ++i)
        plain = !is_control(bytes[i]);
    if (plain)
        return append_bytes(to, at, subject, length);
    at = append(to, at, "$'");
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = bytes[i];
        char escaped[4] = {'\\', static_cast<char>(byte), 0, 0};
        size_t n = 2;
        if (byte == '\n' || byte == '\t' || byte == '\r') {
            escaped[1] = byte == '\n' ? 'n' : byte == '\t' ? 't' : 'r';
        } else if (is_control(byte)) {
            escaped[1] = static_cast<char>('0' + (byte >> 6));
            escaped[2] = static_cast<char>('0' + ((byte >> 3) & 7));
            escaped[3] = static_cast<char>('0' + (byte & 7));
            n = 4;
        } else if (byte != '\\' && byte != '\'') {
            escaped[0] = static_cast<char>(byte);
            n = 1;
        }
        at = append_bytes(to, at, escaped, n);
    }
    return append(to, at, "'");
}

}  // namespace

void set_message_program(const char* name) { message_program = name; }

void say(const char* subject, uint64_t line, const char* text)
{
    char message[message_max];
    size_t n = append(message, 0, message_program);
    n = append(message, n, ": ");
    if (subject) {
        n = append_subject(message, n, subject);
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

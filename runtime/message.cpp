#include "message.h"

#include <string.h>

#include "format.h"
#include "host.h"

namespace {

const char* message_program = "program";
void (*message_prelude)() = nullptr;

// A message is built on the stack in a piece of this size and written with
// one write when it fits.  Every message whose subject and name are file
// names as given (at most 255 bytes each, 1,020 escaped) fits, and reaches
// a pipe that others write to whole: 4096 bytes is Linux's PIPE_BUF.  A
// longer one, which only a path that the system resolved gives (a
// directory up to PATH_MAX and more through links, each byte up to four
// escaped), is written in full pieces and a last one that ends with the
// line end: a message is never cut, whatever its length, and the stack
// holds one piece, also in a signal handler.
constexpr size_t message_piece = 4096;

struct MessageText {
    char bytes[message_piece];
    size_t length;
};

void append_bytes(MessageText& message, const char* bytes, size_t n)
{
    while (n != 0) {
        if (message.length == message_piece) {
            host_write_error(message.bytes, message.length);
            message.length = 0;
        }
        const size_t room = message_piece - message.length;
        const size_t part = n < room ? n : room;
        memcpy(message.bytes + message.length, bytes, part);
        message.length += part;
        bytes += part;
        n -= part;
    }
}

void append(MessageText& message, const char* text) { append_bytes(message, text, strlen(text)); }

// The length of the UTF-8 sequence at bytes (left of them remain) when it
// is well formed (no overlong form, no surrogate, nothing above U+10FFFF)
// and encodes a character that a terminal shows rather than acts on: not a
// C0 or C1 control, not DEL.  0 for any other byte, which is escaped.
size_t shown_sequence(const uint8_t* bytes, size_t left)
{
    const uint8_t lead = bytes[0];
    if (lead >= 0x20 && lead < 0x7F)
        return 1;
    size_t length = 0;
    uint8_t low = 0x80;   // the second byte's range
    uint8_t high = 0xBF;
    if (lead == 0xC2) {
        length = 2;
        low = 0xA0;       // C2 80 .. C2 9F are the C1 controls
    } else if (lead > 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;
    }
    if (length == 0 || left < length || bytes[1] < low || bytes[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (bytes[i] < 0x80 || bytes[i] > 0xBF)
            return 0;
    return length;
}

// A name with a byte that a terminal may act on in the shell's $'...' form:
// a line feed written as it is would end the message early, and the rest of
// the name would pass for a message of its own; an escape sequence, C0 or
// C1, would reach the terminal.  Such bytes, and bytes that are not UTF-8,
// are written as octal escapes; the letters of the name stay readable.
void append_subject(MessageText& message, const char* subject)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(subject);
    const size_t length = strlen(subject);
    size_t i = 0;
    while (i < length) {
        const size_t n = shown_sequence(bytes + i, length - i);
        if (n == 0)
            break;
        i += n;
    }
    if (i == length) {
        append_bytes(message, subject, length);
        return;
    }
    append(message, "$'");
    for (i = 0; i < length;) {
        const uint8_t byte = bytes[i];
        const size_t shown = shown_sequence(bytes + i, length - i);
        if (shown > 1) {
            append_bytes(message, subject + i, shown);
            i += shown;
            continue;
        }
        char escaped[4] = {'\\', static_cast<char>(byte), 0, 0};
        size_t n = 2;
        if (byte == '\n' || byte == '\t' || byte == '\r') {
            escaped[1] = byte == '\n' ? 'n' : byte == '\t' ? 't' : 'r';
        } else if (shown == 0) {
            escaped[1] = static_cast<char>('0' + (byte >> 6));
            escaped[2] = static_cast<char>('0' + ((byte >> 3) & 7));
            escaped[3] = static_cast<char>('0' + (byte & 7));
            n = 4;
        } else if (byte != '\\' && byte != '\'') {
            escaped[0] = static_cast<char>(byte);
            n = 1;
        }
        append_bytes(message, escaped, n);
        ++i;
    }
    append(message, "'");
}

}  // namespace

void set_message_program(const char* name) { message_program = name; }

void set_message_prelude(void (*prelude)()) { message_prelude = prelude; }

namespace {

// "program: " and, when there is one, "subject[:line]: ".
void begin_message(MessageText& message, const char* subject, uint64_t line)
{
    if (message_prelude)
        message_prelude();
    message.length = 0;
    append(message, message_program);
    append(message, ": ");
    if (subject) {
        append_subject(message, subject);
        if (line != 0) {
            char digits[24];
            digits[put_unsigned(digits, line)] = 0;
            append(message, ":");
            append(message, digits);
        }
        append(message, ": ");
    }
}

// The line end, and the last piece: never empty, since it holds the line end.
void end_message(MessageText& message)
{
    append(message, "\n");
    host_write_error(message.bytes, message.length);
}

}  // namespace

void say(const char* subject, uint64_t line, const char* text)
{
    MessageText message;
    begin_message(message, subject, line);
    append(message, text);
    end_message(message);
}

void say_pointing_to_help(const char* subject, const char* text)
{
    MessageText message;
    begin_message(message, subject, 0);
    append(message, text);
    append(message, " (try '");
    append(message, message_program);
    append(message, " --help')");
    end_message(message);
}

void say_naming(const char* subject, const char* before, const char* name, const char* after)
{
    MessageText message;
    begin_message(message, subject, 0);
    append(message, before);
    append_subject(message, name);
    append(message, after);
    end_message(message);
}

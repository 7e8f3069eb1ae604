#include "check.h"

#include "frame.h"
#include "host.h"
#include "message.h"

const char* file_label(const TextFile& file)
{
    if (file.file_name[0] != 0)
        return file.file_name;
    return file.handle == 1 ? "standard output" : "standard input";
}

void fail_checked(TextFile& file)
{
    fail_operation(&file, file_label(file), io_result, io_result_from_layer);
}

namespace {

// The bytes behind a lost piece would land where the piece belongs.
void drop_pending_output(TextFile* file)
{
    if (file && file->mode == mode_output)
        file->buffer_pos = 0;
}

}  // namespace

void fail_operation(TextFile* file, const char* subject, uint32_t code, bool from_layer)
{
    drop_pending_output(file);
    const char* reason = io_error_text(code, from_layer);
    // A name that begins with '-' and names no file was most likely meant
    // as an option, of which the programs have none but --help and
    // --version: the message says where to look.
    if (!from_layer && code == host_error_no_such_file && subject && subject[0] == '-')
        say_pointing_to_help(subject, reason);
    else
        say(subject, 0, reason);
    halt(static_cast<int32_t>(code));
}

void fail_operation_naming(TextFile* file, const char* subject, const char* what, const char* name, uint32_t code,
                           bool from_layer)
{
    drop_pending_output(file);
    // ": reason" behind the name: the reasons are short untranslated
    // texts (the longest of glibc's is under 60 bytes).
    char after[160] = ": ";
    const char* reason = io_error_text(code, from_layer);
    size_t at = 2;
    while (*reason && at + 1 < sizeof after)
        after[at++] = *reason++;
    after[at] = 0;
    say_naming(subject, what, name, after);
    halt(static_cast<int32_t>(code));
}

void refuse(const char* subject, uint64_t line, const char* text)
{
    say(subject, line, text);
    halt(1);
}

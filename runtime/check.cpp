#include "check.h"

#include "frame.h"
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

void fail_operation(TextFile* file, const char* subject, uint32_t code, bool from_layer)
{
    // The bytes behind a lost piece would land where the piece belongs.
    if (file && file->mode == mode_output)
        file->buffer_pos = 0;
    say(subject, 0, io_error_text(code, from_layer));
    halt(static_cast<int32_t>(code));
}

void refuse(const char* subject, uint64_t line, const char* text)
{
    say(subject, line, text);
    halt(1);
}

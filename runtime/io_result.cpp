/*
 * Keeps each thread's last text-file error and its origin, and words a number from fixed strings
 * or through the host.
 */
#include "io_result.h"

#include "host.h"

constinit thread_local uint32_t io_result = 0;
constinit thread_local bool io_result_from_layer = false;

const char* io_error_text(uint32_t code, bool from_layer)
{
    if (from_layer) {
        switch (code) {
        case io_not_assigned: return "file not assigned";
        case io_not_open: return "file not open";
        case io_not_input: return "file not open for input";
        case io_not_output: return "file not open for output";
        // Any other number, 0 included, still gets the host's text even with from_layer set.
        default: break;
        }
    }
    return host_error_text(code);
}

// Texts for tests: Str255 to and from std::string, lines of a given size.
#pragma once

#include <stddef.h>

#include <algorithm>
#include <string>

#include "str255.h"

inline Str255 s255(const std::string& text)
{
    Str255 s;
    str_assign(s, text.data(), text.size());
    return s;
}

inline std::string str(const Str255& s) { return std::string(reinterpret_cast<const char*>(s.data), s.len); }

// size bytes of lines of up to 100 bytes, the last one ended too.
inline std::string lines_of_size(size_t size)
{
    std::string text;
    while (text.size() < size) {
        const size_t line = std::min<size_t>(size - text.size(), 100);
        text += std::string(line - 1, 'x') + "\n";
    }
    return text;
}

// Str255 to and from std::string, for tests.
#pragma once

#include <string>

#include "str255.h"

inline Str255 s255(const std::string& text)
{
    Str255 s;
    str_assign(s, text.data(), text.size());
    return s;
}

inline std::string str(const Str255& s) { return std::string(reinterpret_cast<const char*>(s.data), s.len); }

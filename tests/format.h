// printf formatting for the console stand-ins; keeps NUL bytes that %c puts
// into the text.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

inline std::string formatted(const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    std::string s;
    if (n > 0) {
        std::vector<char> buf(size_t(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), fmt, again);
        s.assign(buf.data(), size_t(n));
    }
    va_end(again);
    return s;
}

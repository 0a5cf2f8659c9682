// Latin-1 to shown text. See text.h.
#include "console/text.h"

#include <cstdio>

size_t CONSOLE_TEXT(const char* in, size_t n, char* out, bool utf8) {
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\n' || c == '\t') {
            out[o++] = char(c);
        } else if (c < 0x20) {
            out[o++] = '^';
            out[o++] = char(c + 0x40);
        } else if (c == 0x7F) {
            out[o++] = '^';
            out[o++] = '?';
        } else if (c >= 0x80 && c < 0xA0) {
            out[o++] = 'M';
            out[o++] = '-';
            out[o++] = '^';
            out[o++] = char(c - 0x80 + 0x40);
        } else if (c >= 0xA0 && utf8) {
            out[o++] = char(0xC0 | (c >> 6));
            out[o++] = char(0x80 | (c & 0x3F));
        } else {
            out[o++] = char(c);
        }
    }
    return o;
}

int CONSOLE_FORMAT(char* small, size_t size, std::vector<char>& big, const char** text, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(small, size, fmt, ap);
    *text = small;
    if (n >= 0 && size_t(n) >= size) {
        big.resize(size_t(n) + 1);
        std::vsnprintf(big.data(), big.size(), fmt, again);
        *text = big.data();
    }
    va_end(again);
    return n;
}

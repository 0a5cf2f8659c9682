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

ConsoleText::ConsoleText(const char* fmt, va_list ap, bool utf8) {
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(text_small_, sizeof text_small_, fmt, ap);
    const char* text = text_small_;
    if (n >= 0 && size_t(n) >= sizeof text_small_) {
        text_big_.resize(size_t(n) + 1);
        std::vsnprintf(text_big_.data(), text_big_.size(), fmt, again);
        text = text_big_.data();
    }
    va_end(again);
    if (n <= 0) return; // nothing, or a format printf refuses
    char* out = out_small_;
    if (size_t(n) > sizeof text_small_) {
        out_big_.resize(CONSOLE_TEXT_GROWTH * size_t(n));
        out = out_big_.data();
    }
    size_ = CONSOLE_TEXT(text, size_t(n), out, utf8);
    out_ = out;
}

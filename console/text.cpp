// Latin-1 to shown text. See text.h.
#include "console/text.h"

#include <cstdio>

// Makes text fit for a terminal in two ways. console_text maps Latin-1 byte by byte into a buffer
// the caller has sized, and ConsoleText feeds it the result of a printf call, from stack buffers
// until the text outgrows them. The two console_safe_text functions instead swap unwanted
// characters for '?' and convert nothing.
size_t console_text(const char* in, size_t n, char* out, bool utf8) {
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
            // 0x9B - 0x80 + 0x40 is 0x5B, '[', which gives M-^[. These four bytes are the worst
            // case kConsoleTextGrowth stands for.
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
    // The replay echoes every character with "%c": spare it printf.
    if (fmt[0] == '%' && fmt[1] == 'c' && fmt[2] == '\0') {
        char c = char(va_arg(ap, int));
        size_ = console_text(&c, 1, out_small_, utf8);
        return;
    }
    va_list again;
    // The first vsnprintf uses up ap, so a second run needs a copy taken before it.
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
    // At n = 512 the text is already in text_big_, because of its closing zero, but its output of
    // at most 2048 bytes still fits out_small_.
    if (size_t(n) > sizeof text_small_) {
        out_big_.resize(kConsoleTextGrowth * size_t(n));
        out = out_big_.data();
    }
    size_ = console_text(text, size_t(n), out, utf8);
    out_ = out;
}

std::string console_safe_text(const std::string& s, bool utf8) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) { r += '?'; continue; }
        if (c < 0x80) { r += char(c); continue; }
        if (!utf8) { r += (c < 0xA0) ? '?' : char(c); continue; }
        size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) ok = false; // U+0080..U+009F
        // Only the lead byte is replaced. The loop then meets the bytes behind it one by one: C2
        // 9B gives two '?', C2 41 gives '?A'.
        if (!ok) { r += '?'; continue; }
        r.append(s, i, len);
        i += len - 1;
    }
    return r;
}

std::wstring console_safe_text(const std::wstring& s) {
    std::wstring r;
    for (wchar_t c : s) r += (c < 0x20 || (c >= 0x7F && c < 0xA0)) ? L'?' : c;
    return r;
}

// What a terminal would take as control characters in console text, read
// as UTF-8 by its own decoding (not the program's conversion): each C0
// control but tab and line feed, DEL, each C1 control (U+0080..U+009F), and
// every byte that is no part of a well-formed sequence.
#pragma once

#include <string>

namespace utf8check {

// "" when the text is clean, else a description of the first offender.
inline std::string first_control(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                  : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (len == 0 || i + len > s.size()) return "a stray byte " + std::to_string(c) + " at " + std::to_string(i);
        unsigned cp = len == 1 ? c : c & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return "a cut sequence at " + std::to_string(i);
            cp = (cp << 6) | (t & 0x3F);
        }
        if ((cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F))
            return "control U+" + std::to_string(cp) + " (decimal) at " + std::to_string(i);
        i += len;
    }
    return "";
}

} // namespace utf8check

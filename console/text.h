// text.h: how the console turns 8-bit Latin-1 text into what it shows.
//
// Line feed and tab pass; every other control byte becomes a visible
// stand-in as cat -v writes them (^[ for ESC, ^? for DEL, M-^[ for the C1
// byte 0x9B), so text from a data file cannot drive the terminal. Printable
// Latin-1 is kept as the byte, or written as UTF-8. Cannot fail.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

// Worst case of bytes out per byte in.
constexpr size_t kConsoleTextGrowth = 4;

// Converts n bytes of in into out (room for kConsoleTextGrowth * n bytes);
// returns the bytes written.
size_t console_text(const char* in, size_t n, char* out, bool utf8);

// A printf call turned into what the console shows: formatted, then passed
// through console_text. Short texts stay on the stack: the replay makes one
// of these per character.
class ConsoleText {
public:
    ConsoleText(const char* fmt, va_list ap, bool utf8);
    const char* data() const { return out_; }
    size_t size() const { return size_; }

private:
    char text_small_[512];
    std::vector<char> text_big_;
    char out_small_[kConsoleTextGrowth * sizeof text_small_];
    std::vector<char> out_big_;
    const char* out_ = out_small_;
    size_t size_ = 0;
};

// Text from outside (a name, an address, a system's reason) made safe for a
// title sequence and for stderr: control characters (C0 with tab and line
// feed, DEL, C1) and, for utf8, broken UTF-8 and C1 written in UTF-8 become
// '?', so a name can neither drive the terminal nor split a line. The rest
// is kept as the bytes it is (no Latin-1 conversion: a name is the user's).
std::string console_safe_text(const std::string& text, bool utf8);
// The same for a wide (UTF-16) path, as the Windows console takes it.
std::wstring console_safe_text(const std::wstring& text);

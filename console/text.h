// text.h: how the console turns 8-bit Latin-1 text into what it shows.
//
// Line feed and tab pass; every other control byte becomes a visible
// stand-in as cat -v writes them (^[ for ESC, ^? for DEL, M-^[ for the C1
// byte 0x9B), so text from a data file cannot drive the terminal. Printable
// Latin-1 is kept as the byte, or written as UTF-8. Cannot fail.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <vector>

// Worst case of bytes out per byte in.
constexpr size_t CONSOLE_TEXT_GROWTH = 4;

// Converts n bytes of in into out (room for CONSOLE_TEXT_GROWTH * n bytes);
// returns the bytes written.
size_t CONSOLE_TEXT(const char* in, size_t n, char* out, bool utf8);

// printf into small (of size bytes), or into big when it does not fit.
// Returns the length of the text at *text (NULs written by %c included), or
// -1 for a format printf refuses.
int CONSOLE_FORMAT(char* small, size_t size, std::vector<char>& big, const char** text, const char* fmt, va_list ap);

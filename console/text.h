// text.h: how the console turns 8-bit Latin-1 text into what it shows.
//
// Line feed and tab pass; every other control byte becomes a visible
// stand-in as cat -v writes them (^[ for ESC, ^? for DEL, M-^[ for the C1
// byte 0x9B), so text from a data file cannot drive the terminal. Printable
// Latin-1 is kept as the byte, or written as UTF-8. Cannot fail.
#pragma once

#include <cstddef>

// Worst case of bytes out per byte in.
constexpr size_t CONSOLE_TEXT_GROWTH = 4;

// Converts n bytes of in into out (room for CONSOLE_TEXT_GROWTH * n bytes);
// returns the bytes written.
size_t CONSOLE_TEXT(const char* in, size_t n, char* out, bool utf8);

// keys_win32_rules.h: what counts as a key among a Windows console's input
// records (console_win32.cpp), kept free of <windows.h> so that the test
// suite guards it on any OS: Wine's console on a terminal makes every byte
// a press and its release together, and cannot deliver a release alone.
//
// How it works: a plain function of a record's fields. The Win32 values are
// given by number (they are the API's and never change); console_win32.cpp
// checks each against <windows.h> at compile time. Nothing here can fail.
#pragma once

#include <cstdint>

namespace win32keys {

constexpr uint16_t kKeyEvent = 0x0001, kMouseEvent = 0x0002, kFocusEvent = 0x0010;
constexpr uint16_t kVkReturn = 0x0D, kVkShift = 0x10, kVkEscape = 0x1B, kVkUp = 0x26, kVkRight = 0x27;

// A key press that ends a pause or the run: pressed (a release is never a
// key: the Enter that started the program is released after it started),
// with a character, or Esc, which may come without one (seen under Wine).
// Shift, cursor and page keys, mouse and focus events are none.
constexpr bool is_key_press(uint16_t event_type, bool key_down, uint16_t unicode_char, uint16_t virtual_key) {
    return event_type == kKeyEvent && key_down && (unicode_char != 0 || virtual_key == kVkEscape);
}

// With steering keys: the byte a press stands for, its character (beyond
// ASCII '?', which steers nothing), Esc as 0x1B, the right arrow as 'n' (the
// step, as on Linux); 0 for what is no key: a release, other cursor keys,
// Shift, mouse and focus.
constexpr unsigned char steer_byte(uint16_t event_type, bool key_down, uint16_t unicode_char, uint16_t virtual_key) {
    if (event_type != kKeyEvent || !key_down) return 0;
    if (unicode_char == 0) return virtual_key == kVkEscape ? 0x1B : virtual_key == kVkRight ? 'n' : 0;
    return unicode_char < 0x80 ? static_cast<unsigned char>(unicode_char) : '?';
}

} // namespace win32keys

// log_header.h: the line setting a log states in its header, as gpsfake's
// logs do: "# Serial: 9600 8N1" (or 7E1, 8O2 ...) among the comment lines
// it begins with.
//
// How it works: the text is read from its start (a UTF-8 byte order mark
// dropped) line by line while the lines are comments ('#'); the first
// "# Serial:" line among them counts. Its speed is decimal digits, then
// data bits 5 to 8, parity N, E, O, M or S, stop bits 1 or 2.
//
// How it reports failure: false when there is no such line, or it is not
// of that form; serial_header touches no OS.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct LineSetting {
    uint32_t baud = 0;
    uint8_t bits = 8;
    char parity = 'n'; // n, e, o, m, s, as the line's description writes it
    uint8_t stop = 1;
};

bool serial_header(const std::string& head, LineSetting* out);

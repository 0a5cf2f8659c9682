// tty_speed_linux.h: the line speeds Linux's termios offers (its B
// constants), in one table for whatever sets up a tty: the comm layer's
// port and the program's own pseudo-terminal. Cannot fail: a speed not in
// the table is B0 one way and 0 the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include <termios.h>

struct TtySpeed {
    uint32_t baud;
    speed_t speed;
};

inline const TtySpeed* tty_speeds(size_t* n) {
    static const TtySpeed table[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    *n = sizeof table / sizeof table[0];
    return table;
}

// The B constant of baud bits a second; B0 when termios has none.
inline speed_t tty_speed(uint32_t baud) {
    size_t n = 0;
    const TtySpeed* t = tty_speeds(&n);
    for (size_t i = 0; i < n; ++i)
        if (t[i].baud == baud) return t[i].speed;
    return B0;
}

// Bits a second of a B constant; 0 for one not in the table.
inline uint32_t tty_baud(speed_t speed) {
    size_t n = 0;
    const TtySpeed* t = tty_speeds(&n);
    for (size_t i = 0; i < n; ++i)
        if (t[i].speed == speed) return t[i].baud;
    return 0;
}

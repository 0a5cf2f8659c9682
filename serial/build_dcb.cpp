// Parsing a mode string into a DCB: the same on every OS. See comm.h.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "serial/comm.h"

int16_t BuildCommDCB(const char* lpszDef, DCB* lpdcb) {
    if (lpszDef == nullptr || lpdcb == nullptr) return -1;
    // The port's name is optional in front; it may hold ':' itself
    // (/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0), the line
    // settings do not.
    const char* colon = std::strrchr(lpszDef, ':');
    const char* s = colon != nullptr ? colon + 1 : lpszDef;
    char* end = nullptr;
    errno = 0;
    unsigned long baud = std::strtoul(s, &end, 10);
    if (end == s || errno != 0 || baud == 0 || baud > 4000000 || *end != ',') return -1;
    s = end + 1;
    uint8_t parity;
    switch (*s) {
    case 'n': case 'N': parity = NOPARITY; break;
    case 'e': case 'E': parity = EVENPARITY; break;
    case 'o': case 'O': parity = ODDPARITY; break;
    case 'm': case 'M': parity = MARKPARITY; break;
    case 's': case 'S': parity = SPACEPARITY; break;
    default: return -1;
    }
    if (s[1] != ',') return -1;
    s += 2;
    if (*s < '5' || *s > '8' || s[1] != ',') return -1;
    uint8_t bytesize = uint8_t(*s - '0');
    s += 2;
    uint8_t stop;
    if (std::strcmp(s, "1") == 0) stop = ONESTOPBIT;
    else if (std::strcmp(s, "1.5") == 0) stop = ONE5STOPBITS;
    else if (std::strcmp(s, "2") == 0) stop = TWOSTOPBITS;
    else return -1;
    lpdcb->BaudRate = uint32_t(baud);
    lpdcb->Parity = parity;
    lpdcb->ByteSize = bytesize;
    lpdcb->StopBits = stop;
    return 0;
}

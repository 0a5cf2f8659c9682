// win32_port.h: the few Win32 serial calls the comm layer needs, behind
// plain types, so that the layer's own DCB and COMSTAT never meet the
// platform's records of the same names in one file.
//
// Each call returns false (or a negative count) on failure; nothing else.
#pragma once

#include <cstdint>

struct WinLine {
    uint32_t baud = 0;
    uint8_t bits = 8, parity = 0, stop = 0; // parity and stop use the layer's values
    bool cts_flow = false, rts_flow = false, out_x = false, in_x = false;
};

// The port's full settings as they were, to be put back on close.
struct WinSaved {
    unsigned char bytes[128];
};

// Opens path ("\\.\COM1") exclusively, raw and with writes that return what
// was accepted at once. Returns a handle value, or -1; *busy tells that
// another program holds the port.
intptr_t WINPORT_OPEN(const char* path, uint16_t in_queue, uint16_t out_queue, WinSaved* saved, bool* busy);
bool WINPORT_GET(intptr_t h, WinLine* line);
bool WINPORT_SET(intptr_t h, const WinLine& line); // applied and read back
bool WINPORT_OUTQ(intptr_t h, uint32_t* out_queue, uint32_t* in_queue);
int WINPORT_WRITE(intptr_t h, const void* buf, int n, bool* gone);
void WINPORT_CLOSE(intptr_t h, const WinSaved* saved); // saved may be null

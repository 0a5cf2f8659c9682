// The Win32 serial calls. See win32_port.h.
#include "serial/win32_port.h"

#include <cstring>

#include <windows.h>

static_assert(sizeof(DCB) <= sizeof(WinSaved::bytes), "WinSaved too small for a DCB");

intptr_t WINPORT_OPEN(const char* path, uint16_t in_queue, uint16_t out_queue, WinSaved* saved, bool* busy) {
    *busy = false;
    // No sharing: a port another program holds fails here, and no other
    // program can open ours while we hold it.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *busy = GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION;
        return -1;
    }
    DCB d;
    std::memset(&d, 0, sizeof d);
    d.DCBlength = sizeof d;
    if (!GetCommState(h, &d)) {
        CloseHandle(h);
        return -1;
    }
    std::memcpy(saved->bytes, &d, sizeof d);
    SetupComm(h, in_queue, out_queue);
    // Raw byte channel: binary, nothing replaced or dropped, no abort on
    // errors, no software flow control; hardware flow control as it was.
    d.fBinary = TRUE;
    d.fNull = FALSE;
    d.fErrorChar = FALSE;
    d.fAbortOnError = FALSE;
    d.fDsrSensitivity = FALSE;
    d.fOutxDsrFlow = FALSE;
    d.fOutX = FALSE;
    d.fInX = FALSE;
    if (!SetCommState(h, &d)) {
        CloseHandle(h);
        return -1;
    }
    // Writes return after at most a millisecond with what the driver took;
    // reads (unused) return at once.
    COMMTIMEOUTS t;
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = 1;
    SetCommTimeouts(h, &t);
    return reinterpret_cast<intptr_t>(h);
}

bool WINPORT_GET(intptr_t hv, WinLine* l) {
    HANDLE h = reinterpret_cast<HANDLE>(hv);
    DCB d;
    std::memset(&d, 0, sizeof d);
    d.DCBlength = sizeof d;
    if (!GetCommState(h, &d)) return false;
    l->baud = d.BaudRate;
    l->bits = d.ByteSize;
    l->parity = d.Parity;
    l->stop = d.StopBits;
    l->cts_flow = d.fOutxCtsFlow != 0;
    l->rts_flow = d.fRtsControl == RTS_CONTROL_HANDSHAKE;
    l->out_x = d.fOutX != 0;
    l->in_x = d.fInX != 0;
    return true;
}

bool WINPORT_SET(intptr_t hv, const WinLine& l) {
    HANDLE h = reinterpret_cast<HANDLE>(hv);
    DCB d;
    std::memset(&d, 0, sizeof d);
    d.DCBlength = sizeof d;
    if (!GetCommState(h, &d)) return false;
    d.BaudRate = l.baud;
    d.ByteSize = l.bits;
    d.Parity = l.parity;
    d.fParity = l.parity != NOPARITY;
    d.StopBits = l.stop;
    d.fOutxCtsFlow = l.cts_flow;
    if (l.rts_flow) d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    else if (d.fRtsControl == RTS_CONTROL_HANDSHAKE) d.fRtsControl = RTS_CONTROL_ENABLE;
    d.fOutX = l.out_x;
    d.fInX = l.in_x;
    if (!SetCommState(h, &d)) return false;
    WinLine back;
    if (!WINPORT_GET(hv, &back)) return false;
    return back.baud == l.baud && back.bits == l.bits && back.parity == l.parity && back.stop == l.stop;
}

bool WINPORT_OUTQ(intptr_t hv, uint32_t* out_queue, uint32_t* in_queue) {
    DWORD errors = 0;
    COMSTAT st;
    std::memset(&st, 0, sizeof st);
    if (!ClearCommError(reinterpret_cast<HANDLE>(hv), &errors, &st)) return false;
    *out_queue = st.cbOutQue;
    *in_queue = st.cbInQue;
    return true;
}

int WINPORT_WRITE(intptr_t hv, const void* buf, int n, bool* gone) {
    *gone = false;
    DWORD done = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(hv), buf, DWORD(n), &done, nullptr)) {
        DWORD e = GetLastError();
        // an unplugged adapter: the handle is dead for good
        *gone = e == ERROR_BAD_COMMAND || e == ERROR_ACCESS_DENIED || e == ERROR_DEVICE_NOT_CONNECTED ||
                e == ERROR_INVALID_HANDLE || e == ERROR_GEN_FAILURE;
        return done > 0 ? int(done) : -1;
    }
    return int(done);
}

void WINPORT_CLOSE(intptr_t hv, const WinSaved* saved) {
    HANDLE h = reinterpret_cast<HANDLE>(hv);
    if (saved != nullptr) {
        DCB d;
        std::memcpy(&d, saved->bytes, sizeof d);
        SetCommState(h, &d);
    }
    CloseHandle(h);
}

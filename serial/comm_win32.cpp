// The comm layer on Win32. See comm.h for the contract.
//
// "COM1".."COM9" open as \\.\COMn, or as the device the environment variable
// of that name gives. As on POSIX, a slot remembers the port's own settings
// (put back on close) and ours (applied again when an unplugged adapter
// comes back under the same name), so the caller's id outlives the outage.
#include "serial/comm.h"
#include "serial/comm_ports.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "serial/win32_port.h"

namespace {

constexpr int kMaxPorts = 8;

struct Port {
    bool used = false;
    intptr_t h = -1; // -1 while the device is gone
    std::string path;
    WinSaved original{};
    WinLine wanted{};
    bool have_wanted = false;
    uint16_t in_q = 1024, out_q = 2000;
    uint16_t ctsTimeout = 0;
};

PortTable<Port, kMaxPorts> g_ports;

bool device_path(const char* name, std::string& path) {
    int n = COM_NUMBER(name);
    if (n == 0) return false;
    // COM1=COM7 opens COM7 under the name COM1. A Unix path (an environment
    // inherited through Wine) names nothing here and is passed over.
    const char* mapped = std::getenv(name);
    bool use = mapped != nullptr && *mapped != '\0' && *mapped != '/';
    path = std::string("\\\\.\\") + (use ? mapped : name);
    return true;
}

void lose(Port& p) {
    if (p.h != -1) {
        WINPORT_CLOSE(p.h, nullptr);
        p.h = -1;
    }
}

bool revive(Port& p) {
    if (p.h != -1) return true;
    bool busy = false;
    WinSaved ignored;
    intptr_t h = WINPORT_OPEN(p.path.c_str(), p.in_q, p.out_q, &ignored, &busy);
    if (h == -1) return false;
    if (p.have_wanted && !WINPORT_SET(h, p.wanted)) {
        WINPORT_CLOSE(h, nullptr);
        return false;
    }
    p.h = h;
    return true;
}

} // namespace

int16_t OpenComm(const char* lpszDevControl, uint16_t cbInQueue, uint16_t cbOutQueue) {
    std::string path;
    if (!device_path(lpszDevControl, path)) return IE_NOPEN;
    int16_t id = g_ports.free_id();
    if (id < 0) return IE_OPEN;
    Port& p = g_ports.ports[id];
    bool busy = false;
    intptr_t h = WINPORT_OPEN(path.c_str(), cbInQueue, cbOutQueue, &p.original, &busy);
    if (h == -1) return busy ? IE_HARDWARE : IE_OPEN;
    // Registered with the configure: CloseComm puts p.original back.
    p.used = true;
    p.h = h;
    p.path = path;
    p.in_q = cbInQueue;
    p.out_q = cbOutQueue;
    p.have_wanted = false;
    p.ctsTimeout = 0;
    return id;
}

int16_t GetCommState(int16_t idComDev, DCB* lpdcb) {
    Port* p = g_ports.of(idComDev);
    if (p == nullptr || lpdcb == nullptr) return IE_BADID;
    if (!revive(*p)) return IE_IO;
    WinLine l;
    if (!WINPORT_GET(p->h, &l)) return IE_IO;
    DCB d;
    d.Id = idComDev;
    d.BaudRate = l.baud;
    d.ByteSize = l.bits;
    d.Parity = l.parity;
    d.StopBits = l.stop;
    d.CtsTimeout = p->ctsTimeout;
    d.fOutxCtsFlow = l.cts_flow;
    d.fRtsflow = l.rts_flow;
    d.fOutX = l.out_x;
    d.fInX = l.in_x;
    *lpdcb = d;
    return 0;
}

int16_t SetCommState(const DCB* lpdcb) {
    if (lpdcb == nullptr) return IE_BADID;
    Port* p = g_ports.of(lpdcb->Id);
    if (p == nullptr) return IE_BADID;
    if (!revive(*p)) return IE_IO;
    if (lpdcb->ByteSize < 5 || lpdcb->ByteSize > 8) return IE_BYTESIZE;
    if (lpdcb->BaudRate == 0) return IE_BAUDRATE;
    WinLine l;
    l.baud = lpdcb->BaudRate;
    l.bits = lpdcb->ByteSize;
    l.parity = lpdcb->Parity;
    l.stop = lpdcb->StopBits;
    l.cts_flow = lpdcb->fOutxCtsFlow;
    l.rts_flow = lpdcb->fRtsflow;
    l.out_x = lpdcb->fOutX;
    l.in_x = lpdcb->fInX;
    if (!WINPORT_SET(p->h, l)) return IE_DEFAULT;
    p->wanted = l;
    p->have_wanted = true;
    p->ctsTimeout = lpdcb->CtsTimeout;
    return 0;
}

int16_t GetCommError(int16_t idComDev, COMSTAT* lpStat) {
    COMSTAT empty;
    if (lpStat != nullptr) *lpStat = empty;
    Port* p = g_ports.of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (!revive(*p)) return IE_IO;
    uint32_t out = 0, in = 0;
    if (!WINPORT_OUTQ(p->h, &out, &in)) {
        lose(*p);
        return IE_IO;
    }
    if (lpStat != nullptr) {
        lpStat->cbOutQue = uint16_t(out > 0xFFFF ? 0xFFFF : out);
        lpStat->cbInQue = uint16_t(in > 0xFFFF ? 0xFFFF : in);
    }
    return 0;
}

int16_t WriteComm(int16_t idComDev, const void* lpvBuf, int16_t cbWrite) {
    Port* p = g_ports.of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (cbWrite < 0 || (cbWrite > 0 && lpvBuf == nullptr)) return IE_IO;
    if (!revive(*p)) return IE_IO;
    if (cbWrite == 0) return 0;
    bool gone = false;
    int n = WINPORT_WRITE(p->h, lpvBuf, cbWrite, &gone);
    if (gone) lose(*p);
    return n < 0 ? int16_t(IE_IO) : int16_t(n);
}

int16_t CloseComm(int16_t idComDev) {
    Port* p = g_ports.of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (p->h != -1) {
        intptr_t h = p->h;
        DRAIN_BOUNDED([h](uint32_t* n) {
            uint32_t in = 0;
            return WINPORT_OUTQ(h, n, &in);
        });
        WINPORT_CLOSE(p->h, &p->original);
    }
    *p = Port();
    return 0;
}

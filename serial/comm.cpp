// The comm layer's portable front. See comm.h for the contract and comm_os.h
// for what each OS supplies beneath it.
//
// A port slot keeps the path the user named, the line settings we run it
// with and the output queue. When the device goes away (the listener of a
// pseudo-terminal closed, a USB adapter unplugged) the slot drops it, along
// with what it still held, and a later call reopens the path, with our
// settings, but only when that is the same device coming back:
//   - a bare /dev/pts/N is never reopened: its number goes to the next
//     terminal anybody opens;
//   - through a symbolic link, only while the link is owned by the user who
//     owned it at the first open, or by root;
//   - never a tty that is some session's controlling terminal.
// Each open saves the settings that device had, and its close puts back
// those, so a device never gets another's settings.
#include "serial/comm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "serial/comm_os.h"

namespace {

constexpr int kMaxPorts = 8;
constexpr uint32_t kDrainGiveUpMs = 500; // no progress for this long: purge
constexpr uint32_t kDrainPollMs = 10;

struct Port {
    bool used = false;
    OsPort* os = nullptr; // nullptr while the device is gone
    std::string path;
    bool may_reopen = true;
    bool via_link = false;
    uint32_t link_owner = 0;
    OsLine wanted;
    bool have_wanted = false;
    uint16_t in_q = 1024, out_q = 2000;
    uint16_t ctsTimeout = 0;
    int last_error = 0;               // the OS's error of the last failed call
    bool default_device = false;      // no variable named the device
    std::vector<unsigned char> queue; // bytes taken but not yet passed to the OS
    size_t head = 0;                  // queue[head..] is still to go
    size_t held() const { return queue.size() - head; }
};

Port g_ports[kMaxPorts];
CommFailure g_last;

Port* of(int16_t id) {
    if (id < 0 || id >= kMaxPorts || !g_ports[id].used) return nullptr;
    return &g_ports[id];
}

// 1..9 for "COM1".."COM9", 0 for any other name.
int com_number(const char* name) {
    if (name == nullptr || std::strncmp(name, "COM", 3) != 0) return 0;
    if (name[3] < '1' || name[3] > '9' || name[4] != '\0') return 0;
    return name[3] - '0';
}

// The device went away: what it still held can reach no one.
void lose(Port& p) {
    if (p.os != nullptr) {
        OS_CLOSE(p.os);
        p.os = nullptr;
    }
    p.queue.clear();
    p.head = 0;
}

// After a failed call: drop the device only when the error says it is gone.
void failed(Port& p, int err) {
    p.last_error = err;
    if (OS_GONE(err)) lose(p);
}

// The rule of the header: true when the device is there to use.
bool revive(Port& p) {
    if (p.os != nullptr) return true;
    if (!p.may_reopen) return false;
    if (p.via_link) {
        OsName now;
        if (!OS_LOOK(p.path, &now) || !now.is_link) return false;
        if (now.owner != p.link_owner && now.owner != 0) return false;
    }
    CommCause cause;
    int err = 0, holder = 0;
    OsPort* os = OS_OPEN(p.path, p.in_q, p.out_q, &cause, &err, &holder);
    if (os == nullptr) return false;
    if (OS_CONTROLS_SESSION(os) || (p.have_wanted && !OS_SET_LINE(os, p.wanted, &err))) {
        OS_CLOSE(os);
        return false;
    }
    p.os = os;
    return true;
}

// Passes queued bytes to the OS as far as it takes them. False when the
// device failed.
bool pump(Port& p) {
    while (p.held() > 0) {
        int err = 0;
        long n = OS_WRITE(p.os, p.queue.data() + p.head, p.held(), &err);
        if (n < 0) {
            failed(p, err);
            return false;
        }
        if (n == 0) break; // the OS is full: the rest waits here
        p.head += size_t(n);
    }
    if (p.held() == 0) {
        p.queue.clear();
        p.head = 0;
    }
    return true;
}

// Bytes still to go: ours plus the OS's (*os_part when asked). False when
// the query failed.
bool queued(Port& p, uint32_t* n, uint32_t* os_part = nullptr) {
    if (!pump(p) || p.os == nullptr) return false;
    uint32_t os = 0;
    int err = 0;
    if (!OS_QUEUED(p.os, &os, &err)) {
        failed(p, err);
        return false;
    }
    *n = uint32_t(p.held()) + os;
    if (os_part != nullptr) *os_part = os;
    return true;
}

// So a close neither cuts the last block short nor hangs on a line that
// flow control holds: wait while the queue shrinks, give up when it has not
// for kDrainGiveUpMs. False when it gave up; *os_held is then what the OS
// still held.
bool drain_bounded(Port& p, uint32_t* os_held) {
    uint32_t n = 0;
    if (!queued(p, &n, os_held) || n == 0) return true;
    uint32_t last = n, since = OS_NOW_MS();
    while (OS_NOW_MS() - since < kDrainGiveUpMs) {
        OS_SLEEP_MS(kDrainPollMs);
        if (!queued(p, &n, os_held) || n == 0) return true;
        if (n < last) {
            last = n;
            since = OS_NOW_MS();
        }
    }
    return false;
}

void fail_open(CommCause cause, int err, int holder, const std::string& path, bool default_device = false) {
    g_last = CommFailure();
    g_last.cause = cause;
    g_last.os_error = err;
    g_last.holder_pid = holder;
    std::strncpy(g_last.path, path.c_str(), sizeof g_last.path - 1);
    g_last.default_device = default_device;
}

} // namespace

int16_t OpenComm(const char* lpszDevControl, uint16_t cbInQueue, uint16_t cbOutQueue) {
    int n = com_number(lpszDevControl);
    if (n == 0) {
        fail_open(CommCause::UNKNOWN_NAME, 0, 0, "");
        return IE_NOPEN;
    }
    // Only an unset variable gives the default device: an empty one is a
    // setting gone wrong (COM1=$UNSET), not a wish for the machine's console.
    const char* mapped = std::getenv(lpszDevControl);
    if (mapped != nullptr && *mapped == '\0') {
        fail_open(CommCause::EMPTY_NAME, 0, 0, "");
        return IE_OPEN;
    }
    std::string path = OS_DEVICE_PATH(n, mapped);
    int16_t id = -1;
    for (int i = 0; i < kMaxPorts && id < 0; ++i)
        if (!g_ports[i].used) id = int16_t(i);
    if (id < 0) {
        fail_open(CommCause::NO_SLOT, 0, 0, path, mapped == nullptr);
        return IE_OPEN;
    }
    CommCause cause = CommCause::NONE;
    int err = 0, holder = 0;
    OsPort* os = OS_OPEN(path, cbInQueue, cbOutQueue, &cause, &err, &holder);
    if (os == nullptr) {
        fail_open(cause, err, holder, path, mapped == nullptr);
        return cause == CommCause::HELD_LOCK || cause == CommCause::HELD_EXCLUSIVE ? IE_HARDWARE : IE_OPEN;
    }
    OsName name;
    OS_LOOK(path, &name);
    // Registered with the configure: CloseComm has OS_CLOSE put back what
    // this device had.
    Port& p = g_ports[id];
    p = Port();
    p.used = true;
    p.os = os;
    p.path = path;
    p.may_reopen = !name.reused_name;
    p.via_link = name.is_link;
    p.link_owner = name.owner;
    p.default_device = mapped == nullptr;
    p.in_q = cbInQueue;
    p.out_q = cbOutQueue;
    p.queue.reserve(cbOutQueue);
    g_last = CommFailure();
    return id;
}

int16_t GetCommState(int16_t idComDev, DCB* lpdcb) {
    Port* p = of(idComDev);
    if (p == nullptr || lpdcb == nullptr) return IE_BADID;
    if (!revive(*p)) return IE_IO;
    OsLine l;
    int err = 0;
    if (!OS_GET_LINE(p->os, &l, &err)) {
        failed(*p, err);
        return IE_IO;
    }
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
    Port* p = of(lpdcb->Id);
    if (p == nullptr) return IE_BADID;
    if (lpdcb->ByteSize < 5 || lpdcb->ByteSize > 8) return IE_BYTESIZE;
    if (lpdcb->BaudRate == 0) return IE_BAUDRATE;
    if (!revive(*p)) return IE_IO;
    OsLine l;
    l.baud = lpdcb->BaudRate;
    l.bits = lpdcb->ByteSize;
    l.parity = lpdcb->Parity;
    l.stop = lpdcb->StopBits;
    l.cts_flow = lpdcb->fOutxCtsFlow;
    l.rts_flow = lpdcb->fRtsflow;
    l.out_x = lpdcb->fOutX;
    l.in_x = lpdcb->fInX;
    int err = 0;
    if (!OS_SET_LINE(p->os, l, &err)) {
        failed(*p, err);
        return IE_DEFAULT;
    }
    p->wanted = l;
    p->have_wanted = true;
    p->ctsTimeout = lpdcb->CtsTimeout;
    return 0;
}

int16_t GetCommError(int16_t idComDev, COMSTAT* lpStat) {
    COMSTAT empty;
    if (lpStat != nullptr) *lpStat = empty;
    Port* p = of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (!revive(*p)) return IE_IO;
    uint32_t n = 0;
    if (!queued(*p, &n)) return IE_IO;
    if (lpStat != nullptr) lpStat->cbOutQue = uint16_t(n > 0xFFFF ? 0xFFFF : n);
    return 0;
}

int16_t WriteComm(int16_t idComDev, const void* lpvBuf, int16_t cbWrite) {
    Port* p = of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (cbWrite < 0 || (cbWrite > 0 && lpvBuf == nullptr)) return IE_IO;
    if (!revive(*p)) return IE_IO;
    if (!pump(*p)) return IE_IO;
    if (cbWrite == 0) return 0;
    // Whole or not at all: a block cut short would reach the listener as a
    // broken sentence.
    if (p->held() + size_t(cbWrite) > p->out_q) return 0;
    const unsigned char* b = static_cast<const unsigned char*>(lpvBuf);
    p->queue.insert(p->queue.end(), b, b + cbWrite);
    // A device that fails before taking any of it has not taken the block.
    size_t before = p->held();
    if (!pump(*p) && before == size_t(cbWrite)) return IE_IO;
    return cbWrite;
}

int16_t CloseComm(int16_t idComDev) {
    Port* p = of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (p->os != nullptr) {
        // What a held line still holds is dropped, so that the close cannot
        // hang. What the OS does not count as queued (a pseudo-terminal's
        // buffer, which is the listener's) stays for the listener.
        uint32_t os_held = 0;
        if (!drain_bounded(*p, &os_held) && p->os != nullptr && os_held > 0) OS_PURGE(p->os);
        lose(*p);
    }
    *p = Port();
    return 0;
}

CommFailure COMM_LAST_FAILURE() { return g_last; }

CommFailure COMM_PORT_FAILURE(int16_t idComDev) {
    CommFailure f;
    Port* p = of(idComDev);
    if (p == nullptr) return f;
    f.cause = p->last_error != 0 ? CommCause::OS_ERROR : CommCause::NONE;
    f.os_error = p->last_error;
    std::snprintf(f.path, sizeof f.path, "%s", p->path.c_str());
    f.default_device = p->default_device;
    return f;
}

void COMM_OS_REASON(int os_error, char* text, unsigned size) { OS_REASON(os_error, text, size); }

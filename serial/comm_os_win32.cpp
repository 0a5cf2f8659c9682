// The comm layer's primitives on Win32. See comm_os.h; the decisions that
// need no Windows to be checked are in comm_os_win32_rules.h.
//
// The port is opened unshared and overlapped. A write hands the driver a
// whole chunk at once and returns; the driver keeps it until it has left
// (the standard UART driver completes a write only then), and the bytes of
// a write still pending count as queued. No write timeout: a block is never
// cut short by one; a write that a driver ends short all the same has its
// rest handed over again.
//
// The open saves the line's settings and its time-outs, the close puts
// both back, the line only after the last bytes have left the UART's FIFO
// (win32rules::close_port).
//
// The purge of a close whose line stopped cancels only the write in flight
// (CancelIoEx) and does not wait: the front's drain looks again between
// rounds of the program's wait until it has ended. It never clears the
// driver's buffer (PurgeComm), because what the driver took is the
// listener's: under Wine PurgeComm flushes the pty behind the port, blocks
// already sent included, and does not even end the pending write. A write
// that does not end in time keeps its buffer and OVERLAPPED for good, as the
// driver may still write into them.
//
// How it fails: the OS's error in *err, as comm_os.h says; nothing printed.
#include "serial/comm_os.h"
#include "serial/comm_os_win32_rules.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <windows.h>

#include "os/wide_win32.h"

namespace rules = win32rules;

// The rules give Win32's numbers by value; they must be <windows.h>'s.
static_assert(rules::kGenericRead == GENERIC_READ && rules::kGenericWrite == GENERIC_WRITE);
static_assert(rules::kOpenExisting == OPEN_EXISTING && rules::kFlagOverlapped == FILE_FLAG_OVERLAPPED);
static_assert(rules::kErrFileNotFound == ERROR_FILE_NOT_FOUND && rules::kErrAccessDenied == ERROR_ACCESS_DENIED &&
              rules::kErrInvalidHandle == ERROR_INVALID_HANDLE && rules::kErrNotReady == ERROR_NOT_READY &&
              rules::kErrBadCommand == ERROR_BAD_COMMAND && rules::kErrGenFailure == ERROR_GEN_FAILURE &&
              rules::kErrDevNotExist == ERROR_DEV_NOT_EXIST && rules::kErrInvalidParameter == ERROR_INVALID_PARAMETER &&
              rules::kErrSemTimeout == ERROR_SEM_TIMEOUT && rules::kErrOperationAborted == ERROR_OPERATION_ABORTED &&
              rules::kErrIoIncomplete == ERROR_IO_INCOMPLETE && rules::kErrIoPending == ERROR_IO_PENDING &&
              rules::kErrDeviceNotConnected == ERROR_DEVICE_NOT_CONNECTED &&
              rules::kErrWriteFault == ERROR_WRITE_FAULT);
#ifdef ERROR_NO_SUCH_DEVICE
static_assert(rules::kErrNoSuchDevice == ERROR_NO_SUCH_DEVICE);
#endif
#ifdef ERROR_DEVICE_REMOVED
static_assert(rules::kErrDeviceRemoved == ERROR_DEVICE_REMOVED);
#endif

// The rules' calls, made on the port's handle.
struct PortCalls : rules::PortApi {
    HANDLE h = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
    DCB saved{};                   // as this device had it: put back by os_close once claimed
    COMMTIMEOUTS saved_timeouts{}; // with it
    bool timeouts_saved = false;

    bool write(const unsigned char* bytes, uint32_t n, int* err) override {
        ResetEvent(ov.hEvent);
        ov.Offset = ov.OffsetHigh = 0;
        // Ended at once or not, its count is looked at when it is settled.
        if (WriteFile(h, bytes, n, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) return true;
        *err = int(GetLastError());
        return false;
    }
    Result result(uint32_t* done, int* err) override {
        DWORD d = 0;
        if (GetOverlappedResult(h, &ov, &d, FALSE)) {
            *done = d;
            return Result::ENDED;
        }
        const DWORD e = GetLastError();
        if (e == ERROR_IO_INCOMPLETE) return Result::GOING;
        *err = int(e);
        return Result::FAILED;
    }
    // CancelIoEx fails with ERROR_NOT_FOUND when the write has just ended.
    void cancel() override { CancelIoEx(h, &ov); }
    void wait_ms(uint32_t ms) override {
        WaitSet none; // the one wait
        const uint64_t until = now_ms() + ms;
        while (now_ms() < until) os_wait(none, until);
    }
    void restore_timeouts() override {
        if (timeouts_saved) SetCommTimeouts(h, &saved_timeouts);
    }
    void restore_line() override { SetCommState(h, &saved); }
    void close_handle() override { CloseHandle(h); }
    uint64_t now_ms() override { return GetTickCount64(); }
};

struct OsPort {
    PortCalls api;
    HANDLE& h = api.h;
    DCB& saved = api.saved;
    OVERLAPPED& ov = api.ov;
    bool claimed = false;
    rules::Flight fl;  // the write in flight
    uint32_t baud = 0; // of the line now, for what a write in flight may have sent
};

namespace {

// The driver's buffers asked for at every claim: the output queue is larger
// than the largest block.
constexpr DWORD kInQueue = 1024, kOutQueue = 2000;

bool settle(OsPort* p, int* err) { return rules::settle(p->api, p->fl, err); }

bool get_dcb(HANDLE h, DCB* d) {
    std::memset(d, 0, sizeof *d);
    d->DCBlength = sizeof *d;
    return GetCommState(h, d) != 0;
}

} // namespace

std::string os_device_path(int n, const char* mapped) {
    // COM1=COM7 opens COM7 under the name COM1. A Unix path (an environment
    // inherited through Wine) names nothing here and is passed over.
    bool use = mapped != nullptr && *mapped != '/';
    return rules::port_path(use ? std::string(mapped) : "COM" + std::to_string(n), use);
}

std::string os_named_path(const std::string& name) { return rules::port_path(name, false); }

uint32_t os_user() { return 0; } // names here are no links: nobody owns one

OsPort* os_open(const std::string& path, OsName* how, CommCause* cause, int* err) {
    *how = OsName(); // device names are not links, and are never handed to another terminal
    *cause = CommCause::OS_ERROR;
    // No sharing: a port another program holds fails here, and no other
    // program can open ours while we hold it.
    const rules::OpenArgs a = rules::port_open_args();
    // Wide: a name from the command line is UTF-8 inside (os/wide_win32.h).
    HANDLE h = CreateFileW(to_wide(path).c_str(), a.access, a.share, nullptr, a.disposition, a.flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *err = int(GetLastError());
        if (*err == ERROR_ACCESS_DENIED || *err == ERROR_SHARING_VIOLATION) *cause = CommCause::HELD_EXCLUSIVE;
        return nullptr;
    }
    DCB d;
    if (!get_dcb(h, &d)) {
        *cause = CommCause::NOT_A_TTY;
        *err = int(GetLastError());
        CloseHandle(h);
        return nullptr;
    }
    OsPort* p = new OsPort;
    p->h = h;
    p->saved = d;
    p->api.timeouts_saved = GetCommTimeouts(h, &p->api.saved_timeouts) != 0;
    return p;
}

OsTtyUse os_tty_use(OsPort*, int*, std::string*) { return OsTtyUse::FREE; } // a COM port is no session's terminal

bool os_claim(OsPort* p, const OsLine* line, OsLineTook* took, CommCause* cause, int* err, int* holder) {
    *took = OsLineTook();
    *cause = CommCause::SETTINGS;
    *holder = 0;
    HANDLE h = p->h;
    auto fail = [&]() {
        *err = int(GetLastError());
        p->api.restore_line();
        p->api.restore_timeouts();
        return false;
    };
    DCB d = p->saved;
    // Only a wish: drivers that keep no queue of their own (virtual and
    // some USB ports) refuse it, and the port works all the same.
    (void)SetupComm(h, kInQueue, kOutQueue);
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
    if (!SetCommState(h, &d)) return fail();
    // Reads (unused) return at once; writes have no time-out, so the driver
    // keeps a whole block until it has left.
    COMMTIMEOUTS t;
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(h, &t)) return fail();
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ev == nullptr) return fail();
    p->ov.hEvent = ev;
    p->baud = d.BaudRate;
    p->claimed = true;
    // The line over the raw settings, flow control as the port has it.
    OsLine l;
    if (line == nullptr) return true;
    if (!os_get_line(p, &l, &took->err)) {
        took->took = false;
        took->read_failed = true;
        return true;
    }
    l.baud = line->baud;
    l.bits = line->bits;
    l.parity = line->parity;
    l.stop = line->stop;
    took->took = os_set_line(p, l, &took->err);
    return true;
}

bool os_get_line(OsPort* p, OsLine* l, int* err) {
    DCB d;
    if (!get_dcb(p->h, &d)) {
        *err = int(GetLastError());
        return false;
    }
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

bool os_set_line(OsPort* p, const OsLine& l, int* err) {
    DCB d;
    if (!get_dcb(p->h, &d)) {
        *err = int(GetLastError());
        return false;
    }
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
    if (!SetCommState(p->h, &d)) {
        *err = int(GetLastError());
        return false;
    }
    p->baud = d.BaudRate;
    OsLine back;
    if (!os_get_line(p, &back, err)) return false;
    *err = ERROR_INVALID_PARAMETER;
    return back.baud == l.baud && back.bits == l.bits && back.parity == l.parity && back.stop == l.stop;
}

bool os_queued(OsPort* p, uint32_t* n, int* err) {
    int werr = 0;
    bool ended = settle(p, &werr);
    DWORD errors = 0;
    COMSTAT st;
    std::memset(&st, 0, sizeof st);
    if (!ClearCommError(p->h, &errors, &st)) {
        *err = int(GetLastError());
        return false;
    }
    if (werr != 0) {
        *err = werr;
        return false;
    }
    *n = rules::queued_bytes(st.cbOutQue, !ended, uint32_t(p->fl.bytes.size()), GetTickCount64() - p->fl.issued_ms,
                             p->baud);
    return true;
}

long os_write(OsPort* p, const unsigned char* bytes, size_t n, int* err) {
    int werr = 0;
    if (!settle(p, &werr)) return 0; // the driver still has the last chunk
    if (werr != 0) {
        *err = werr;
        return -1;
    }
    if (n == 0) return 0;
    p->fl.bytes.assign(bytes, bytes + n);
    if (!rules::issue(p->api, p->fl, 0, err)) return -1;
    return long(n); // the driver owns them now
}

// The event of the write in flight is set when it ends; with none in
// flight the layer passes its bytes on at once, so there is nothing to wait on.
bool os_room_handle(OsPort* p, WaitHandle* h, unsigned* what) {
    if (!p->fl.in_flight) return false;
    *h = p->ov.hEvent;
    *what = WAIT_IN;
    return true;
}

void os_purge(OsPort* p) { rules::purge(p->api, p->fl); }

// The handle is unshared and dies with the process: nothing stays locked.
void os_release(OsPort*) {}

void os_close(OsPort* p) {
    DCB now;
    const bool known = get_dcb(p->h, &now);
    DCB speed_aside = now;
    speed_aside.BaudRate = p->saved.BaudRate;
    const bool differs = !known || std::memcmp(&now, &p->saved, sizeof now) != 0;
    const bool only_speed = known && differs && std::memcmp(&speed_aside, &p->saved, sizeof now) == 0;
    const uint32_t bits = 1u + now.ByteSize + (now.Parity != NOPARITY ? 1u : 0u) + (now.StopBits == ONESTOPBIT ? 1u : 2u);
    rules::close_port(p->api, p->fl, p->claimed, differs, only_speed, p->baud, bits);
    // A write the driver did not end may still write into its OVERLAPPED
    // and read its buffer: both stay, and so does the event it signals.
    if (p->fl.in_flight) return;
    if (p->ov.hEvent != nullptr) CloseHandle(p->ov.hEvent);
    delete p;
}

bool os_gone(int e) { return rules::error_means_gone(e); }

bool os_missing(int e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

bool os_denied(int e) { return e == ERROR_ACCESS_DENIED; }

bool os_baud_supported(uint32_t baud) { return baud > 0 && baud <= 4000000; }

// The system's words for err in English whatever the user's language
// (the diagnostics are English), else in the user's, as UTF-8.
void os_reason(int err, char* text, size_t size) {
    if (size == 0) return;
    text[0] = '\0';
    const std::string u = os_words(DWORD(err), true);
    if (u.empty()) {
        std::snprintf(text, size, "error %d", err);
        return;
    }
    // Cut to fit, never inside a character.
    size_t keep = u.size() < size ? u.size() : size - 1;
    while (keep > 0 && keep < u.size() && (static_cast<unsigned char>(u[keep]) & 0xC0) == 0x80) --keep;
    std::memcpy(text, u.data(), keep);
    text[keep] = '\0';
}

uint32_t os_now_ms() { return uint32_t(GetTickCount64()); }


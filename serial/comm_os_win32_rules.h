// comm_os_win32_rules.h: the decisions of the Win32 primitives
// (comm_os_win32.cpp) that need no Windows to be checked, so that the test
// suite guards them on any OS: how the port is opened, how many bytes count
// as queued while a write is in flight, which errors mean the device has
// gone, and the order of the calls of a write and of the close.
//
// How it works: plain functions of plain numbers. Win32 values are given by
// number (they are the API's and never change); comm_os_win32.cpp checks
// each against <windows.h> at compile time. Nothing here can fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace win32rules {

// The path a port name is opened by. A COM name, in any case, goes through
// the device namespace (\\.\COMn): COM10 and up exist only there, and a
// name like "com12" must never be taken for a file. A name already in a
// namespace (\\.\..., \\?\...) is kept. Any other name is a file or device
// path as given, except a variable's value (COM1=CNCA0), which names a
// device.
inline std::string port_path(const std::string& name, bool from_variable) {
    if (name.compare(0, 2, "\\\\") == 0) return name;
    const bool com = name.size() > 3 && (name[0] | 0x20) == 'c' && (name[1] | 0x20) == 'o' &&
                     (name[2] | 0x20) == 'm' && name.find_first_not_of("0123456789", 3) == std::string::npos;
    if (com) return "\\\\.\\COM" + name.substr(3);
    return from_variable ? "\\\\.\\" + name : name;
}

// CreateFile's arguments for a port.
struct OpenArgs {
    uint32_t access;      // GENERIC_READ | GENERIC_WRITE
    uint32_t share;       // 0: no other handle while we hold it
    uint32_t disposition; // OPEN_EXISTING
    uint32_t flags;       // FILE_FLAG_OVERLAPPED: a write never blocks us
};

constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u;
constexpr uint32_t kOpenExisting = 3, kFlagOverlapped = 0x40000000u;

// Unshared: a port another program holds fails at our open, and no other
// program can open ours while we hold it (a second writer would splice
// its bytes into our blocks).
constexpr OpenArgs port_open_args() { return {kGenericRead | kGenericWrite, 0, kOpenExisting, kFlagOverlapped}; }


// Bytes still queued. driver: what the driver counts (cbOutQue). Some
// drivers count a pending write there (serial.sys), others do not (Wine,
// some USB drivers): a write in flight is then counted as what the line
// could not have sent yet in elapsed_ms at baud (10 bits a byte), and never
// as less than a tenth of a second of the line, since it has not ended. So
// a slow line still shows progress to the drain, a stopped one shows none,
// and the wait on a stopped one polls ten times a second, not hundreds.
inline uint32_t queued_bytes(uint32_t driver, bool in_flight, uint32_t in_flight_size, uint64_t elapsed_ms,
                             uint32_t baud) {
    if (!in_flight) return driver;
    uint64_t could_have_left = baud > 0 ? elapsed_ms * baud / 10000 : 0;
    uint32_t left = could_have_left < in_flight_size ? uint32_t(in_flight_size - could_have_left) : 0;
    uint32_t least = baud >= 100 ? baud / 100 : 1;
    if (least > in_flight_size) least = in_flight_size;
    if (least == 0) least = 1;
    if (left < least) left = least;
    return driver > left ? driver : left;
}

// The Win32 calls that the write and the close make on one port, behind
// an interface: comm_os_win32.cpp makes them on the handle, a test scripts
// them and reads their order.
class PortApi {
public:
    virtual ~PortApi() = default;
    // WriteFile, overlapped, of n bytes (ended at once or pending); false
    // with *err when the driver refuses them at once.
    virtual bool write(const unsigned char* bytes, uint32_t n, int* err) = 0;
    // GetOverlappedResult of the write in flight, without waiting.
    enum class Result { ENDED, GOING, FAILED };
    virtual Result result(uint32_t* done, int* err) = 0;
    virtual void cancel() = 0;                // CancelIoEx of the write in flight
    virtual void wait_ms(uint32_t ms) = 0;    // the one wait, for the FIFO's last bytes
    virtual void restore_timeouts() = 0;      // SetCommTimeouts with the saved ones
    virtual void restore_line() = 0;          // SetCommState with the saved DCB
    virtual void close_handle() = 0;
    virtual uint64_t now_ms() = 0;
};

// The write in flight: its buffer, which the driver reads until it ends.
struct Flight {
    std::vector<unsigned char> bytes;
    bool in_flight = false;
    bool cancelled = false; // cancelled (a close on a stopped line): its rest is dropped on purpose
    uint64_t issued_ms = 0;
};

constexpr int kErrWriteFault = 29;

// Hands the buffer's bytes from at on to the driver.
inline bool issue(PortApi& api, Flight& f, size_t at, int* err) {
    if (at > 0) f.bytes.erase(f.bytes.begin(), f.bytes.begin() + long(at));
    f.issued_ms = api.now_ms();
    f.in_flight = false;
    if (!api.write(f.bytes.data(), uint32_t(f.bytes.size()), err)) return false;
    f.in_flight = true;
    f.cancelled = false;
    return true;
}

// True when the write in flight has ended (or none is); *err on its
// failure. A write the driver ended short (a time-out of its own, a USB
// driver's partial transfer) has its rest handed over again, so a block
// marked + is all written; one that wrote nothing is a failure rather than
// a reason to ask forever; a cancelled one drops its rest on purpose.
inline bool settle(PortApi& api, Flight& f, int* err) {
    if (!f.in_flight) return true;
    uint32_t done = 0;
    switch (api.result(&done, err)) {
    case PortApi::Result::GOING: return false;
    case PortApi::Result::FAILED: f.in_flight = false; return true;
    case PortApi::Result::ENDED: break;
    }
    f.in_flight = false;
    if (f.cancelled || done >= f.bytes.size()) return true;
    if (done == 0) {
        *err = kErrWriteFault;
        return true;
    }
    return !issue(api, f, done, err); // the rest is in flight now
}

// The purge of a stopped line: the write in flight is cancelled, once, and
// looked at without waiting; what the driver took stays the listener's.
inline void purge(PortApi& api, Flight& f) {
    if (!f.in_flight) return;
    if (!f.cancelled) api.cancel();
    f.cancelled = true;
    uint32_t done = 0;
    int err = 0;
    if (api.result(&done, &err) != PortApi::Result::GOING) f.in_flight = false;
}

// The close. The driver's queue being empty (the front's drain) is not the
// end of the last bytes: a 16550 still holds up to its FIFO, and a byte in
// the shift register, which would leave at the old speed (Windows' 9600)
// once the settings are put back. So the line is put back only after
// (FIFO depth + 2) character times more, bounded. When it differs from the
// saved one only in its speed, nothing is put back at all: the next
// program sets its own speed. After a stop (a write cancelled or still in
// flight) nothing is waited for: its rest is dropped. The time-outs go back
// with the line; the handle is closed last.
constexpr uint32_t kFifoDepth = 16;
constexpr uint32_t kMaxTailMs = 200; // a very slow line's tail is bounded

// Milliseconds (rounded up) for (FIFO depth + 2) characters of bits_per_char at baud.
constexpr uint32_t tail_ms(uint32_t baud, uint32_t bits_per_char) {
    if (baud == 0) return kMaxTailMs;
    const uint64_t ms = (uint64_t(kFifoDepth + 2) * bits_per_char * 1000u + baud - 1) / baud;
    return ms < kMaxTailMs ? uint32_t(ms) : kMaxTailMs;
}

// claimed: the settings are ours to put back; line_differs and
// only_speed_differs: the line now against the saved one.
inline void close_port(PortApi& api, Flight& f, bool claimed, bool line_differs, bool only_speed_differs,
                       uint32_t baud, uint32_t bits_per_char) {
    const bool stopped = f.in_flight || f.cancelled;
    purge(api, f);
    if (claimed) {
        const bool put_back = line_differs && !only_speed_differs;
        if (put_back && !stopped) api.wait_ms(tail_ms(baud, bits_per_char));
        api.restore_timeouts();
        if (put_back) api.restore_line();
    }
    api.close_handle();
}

// Win32 error numbers (winerror.h).
enum : int {
    kErrFileNotFound = 2,
    kErrAccessDenied = 5,
    kErrInvalidHandle = 6,
    kErrNotReady = 21,
    kErrBadCommand = 22,
    kErrGenFailure = 31,
    kErrDevNotExist = 55,
    kErrInvalidParameter = 87,
    kErrSemTimeout = 121,
    kErrNoSuchDevice = 433,
    kErrOperationAborted = 995,
    kErrIoIncomplete = 996,
    kErrIoPending = 997,
    kErrDeviceNotConnected = 1167,
    kErrDeviceRemoved = 1617,
};

// Whether an error of a call on an open port means the device has gone (an
// adapter unplugged, the pty behind Wine's COMn closed), so that the handle
// is dropped and the name opened again later. ERROR_ACCESS_DENIED counts:
// on a handle already open it is what USB serial drivers answer after a
// surprise removal (access itself was granted at the open). A refused
// setting, a time-out or a write still going are no such thing.
constexpr bool error_means_gone(int e) {
    switch (e) {
    case kErrFileNotFound:       // the device object is gone (STATUS_NO_SUCH_DEVICE)
    case kErrAccessDenied:       // usbser and others, after removal
    case kErrInvalidHandle:      // the handle died with its device
    case kErrNotReady:           // Wine: EIO from a pty whose other side closed
    case kErrBadCommand:         // FTDI, Prolific: after removal
    case kErrGenFailure:         // surprise removal while a request was on the device
    case kErrDevNotExist:        // the device no longer exists
    case kErrNoSuchDevice:
    case kErrOperationAborted:   // the driver ended our write itself (removal)
    case kErrDeviceNotConnected:
    case kErrDeviceRemoved:
        return true;
    default:
        return false;
    }
}

} // namespace win32rules

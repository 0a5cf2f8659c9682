// comm_os_win32_rules.h: the decisions of the Win32 primitives
// (comm_os_win32.cpp) that need no Windows to be checked, so that the test
// suite guards them on any OS: how the port is opened, how many bytes count
// as queued while a write is in flight, which errors mean the device has
// gone.
//
// How it works: plain functions of plain numbers. Win32 values are given by
// number (they are the API's and never change); comm_os_win32.cpp checks
// each against <windows.h> at compile time. Nothing here can fail.
#pragma once

#include <cstdint>
#include <string>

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

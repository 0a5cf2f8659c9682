// comm_os.h: the thin per-OS primitives beneath the comm layer.
//
// How it works: the portable front (comm.cpp) keeps all that is alike on
// every OS: the id table, the name mapping, the output queue, the reconnect
// rule and the drain before close. An OS supplies only these calls on one
// device: open it without changing anything, telling how the name led to it
// and whose terminal it is; claim it (lock, exclusive mode, raw, the settings
// it had saved); read and apply the line settings, count the bytes it still
// holds, write what fits now, purge, let go of the claim, and close with the
// saved settings put back. One file per OS implements them
// (comm_os_linux.cpp with tty_use_linux.cpp, comm_os_win32.cpp); tests
// script them.
//
// How they report failure: false, nullptr or a negative count, with the OS's
// error number in *err; they print nothing. os_gone tells which errors mean
// the device itself has gone away, os_missing which mean it is not there,
// os_denied which mean it is not ours to open (permission; on Windows also a
// port another program holds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "serial/comm_failure.h"
#include "wait/wait.h"

struct OsPort; // one open device, owned by the OS file

// Line settings; parity and stop bits use the values of the layer's DCB.
// (The layer's DCB itself never meets an OS file: Windows has one too.)
struct OsLine {
    uint32_t baud = 0;
    uint8_t bits = 8, parity = 0, stop = 0;
    bool cts_flow = false, rts_flow = false, out_x = false, in_x = false;
};

// Links of different owners (beyond root) on the way to a device.
constexpr uint32_t kOsMixedOwners = 0xFFFFFFFFu;

// How a name led to the device that was opened. The OS fills it from the
// very links it followed, so the front judges what was opened, not what the
// name shows a moment before or after.
struct OsName {
    bool is_link = false;     // reached through symbolic links (socat's link=, /dev/serial/by-id)
    uint32_t owner = 0;       // is_link: the owner of those links: root (0) only, one user, or kOsMixedOwners
    bool reused_name = false; // a name the OS gives to the next terminal opened (a bare /dev/pts/N)
};

// Whose terminal an opened device is.
enum class OsTtyUse : uint8_t {
    FREE,
    SESSION, // the controlling terminal of a session: *sid, *leader
    OWN,     // this program's own terminal (its stdin, stdout, stderr or controlling terminal)
    HIDDEN,  // cannot be told: the OS hides other users' processes
};

// The device for "COMn" (n 1..9): the variable's value (mapped, never
// empty), or the OS's default for port n when mapped is nullptr.
std::string os_device_path(int n, const char* mapped);
// The device for any other name; "" when the OS knows no such port name.
std::string os_named_path(const std::string& name);

// The user this program runs as: the owner a link made for it has.
uint32_t os_user();

// Opens path without changing the device, follows links, and fills *how
// (reused_name also on failure). Refuses what is no serial line.
// nullptr on failure, with *cause and *err.
OsPort* os_open(const std::string& path, OsName* how, CommCause* cause, int* err);
OsTtyUse os_tty_use(OsPort* p, int* sid, std::string* leader);
// What a claim did with the line it was asked for.
struct OsLineTook {
    bool took = true;         // applied, and read back as asked
    bool read_failed = false; // not: the device's settings could not be read
    int err = 0;              // not: the OS's error
};

// Locks it, makes it exclusive and raw, the settings it had at os_open
// saved for os_close. With line, the same one setting of the device also
// gives it line's speed, data bits, parity and stop bits (flow control as
// the device has it); *took says whether they took. A line that does not
// take leaves the device claimed and raw. False with *cause, *err (and
// *holder for HELD_LOCK) when the claim itself failed.
bool os_claim(OsPort* p, const OsLine* line, OsLineTook* took, CommCause* cause, int* err, int* holder);
bool os_get_line(OsPort* p, OsLine* line, int* err);
// Applies them; true only when they read back as asked.
bool os_set_line(OsPort* p, const OsLine& line, int* err);
// Bytes the OS still holds for sending.
bool os_queued(OsPort* p, uint32_t* n, int* err);
// Hands over what the OS takes now without blocking: the count taken
// (0 when full), or -1 on error.
long os_write(OsPort* p, const unsigned char* bytes, size_t n, int* err);
// What to wait on until the OS takes more (the device writable; on Windows
// the end of the write in flight); false when there is nothing to wait on.
bool os_room_handle(OsPort* p, WaitHandle* h, unsigned* what);
// Drops what the OS still holds for sending.
void os_purge(OsPort* p);
// For a stop: drops what a line still holds, gives up the exclusive mode
// and the lock; the device stays open with its settings as they are.
// Async-signal-safe: a deadly signal's path calls it too.
void os_release(OsPort* p);
// Puts the saved settings back (when claimed), lets go and closes; p is gone afterwards.
void os_close(OsPort* p);
bool os_gone(int err);
bool os_missing(int err);
bool os_denied(int err);
bool os_baud_supported(uint32_t baud);
void os_reason(int err, char* text, size_t size);

// The clock of the drain before close and of the tries to open again.
uint32_t os_now_ms();

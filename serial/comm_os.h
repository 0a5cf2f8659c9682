// comm_os.h: the thin per-OS primitives beneath the comm layer.
//
// How it works: the portable front (comm.cpp) keeps all that is alike on
// every OS: the id table, the name mapping, the output queue, the reconnect
// rule and the drain before close. An OS supplies only these calls on one
// open device: open it raw and exclusive (saving the settings it had), read
// and apply the line settings, count the bytes it still holds, write what
// fits now, purge, and close with the saved settings put back. One file per
// OS implements them (comm_os_posix.cpp, comm_os_win32.cpp); tests script them.
//
// How they report failure: false, nullptr or a negative count, with the OS's
// error number in *err; they print nothing. OS_GONE tells which errors mean
// the device itself has gone away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "serial/comm_failure.h"

struct OsPort; // one open device, owned by the OS file

// Line settings; parity and stop bits use the values of the layer's DCB.
// (The layer's DCB itself never meets an OS file: Windows has one too.)
struct OsLine {
    uint32_t baud = 0;
    uint8_t bits = 8, parity = 0, stop = 0;
    bool cts_flow = false, rts_flow = false, out_x = false, in_x = false;
};

// What a device path is, looked at without opening it.
struct OsName {
    bool is_link = false;     // a symbolic link (socat's link=)
    uint32_t owner = 0;       // owner of the path itself (the link, not its target)
    bool reused_name = false; // a name the OS gives to the next terminal opened (/dev/pts/N)
};

// The device for "COMn": the variable's value (mapped, never empty), or the
// OS's default for port n when mapped is nullptr.
std::string OS_DEVICE_PATH(int n, const char* mapped);
bool OS_LOOK(const std::string& path, OsName* name);

// Opens path raw and exclusive, the settings it had saved for OS_CLOSE.
// nullptr on failure, with *cause and *err (and *holder for HELD_LOCK).
OsPort* OS_OPEN(const std::string& path, uint16_t in_queue, uint16_t out_queue, CommCause* cause, int* err,
                int* holder);
// Whether the device is some session's controlling terminal.
bool OS_CONTROLS_SESSION(OsPort* p);
bool OS_GET_LINE(OsPort* p, OsLine* line, int* err);
// Applies them; true only when they read back as asked.
bool OS_SET_LINE(OsPort* p, const OsLine& line, int* err);
// Bytes the OS still holds for sending.
bool OS_QUEUED(OsPort* p, uint32_t* n, int* err);
// Hands over what the OS takes now without blocking: the count taken
// (0 when full), or -1 on error.
long OS_WRITE(OsPort* p, const unsigned char* bytes, size_t n, int* err);
// Drops what the OS still holds for sending.
void OS_PURGE(OsPort* p);
// Puts the saved settings back and closes; p is gone afterwards.
void OS_CLOSE(OsPort* p);
bool OS_GONE(int err);
void OS_REASON(int err, char* text, size_t size);

// The clock and sleep of the drain before close.
uint32_t OS_NOW_MS();
void OS_SLEEP_MS(uint32_t ms);

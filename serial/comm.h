// comm.h: our own small serial comm layer, the few calls a serial output
// is written against (open with a line given as numbers, read/apply line
// settings, query the output queue, write, drain, close); the classic mode
// string's parser (BuildCommDCB) is kept for those who have one.
//
// How it works: a port name is "COM1".."COM9" (mapped through the
// variables COM1..COM9, default the OS's port n) or a device path; the OS may
// know more names (Windows: COM10 and up, \\.\COMn). The device is opened
// exclusively and put into a raw byte channel (nothing added, nothing
// interpreted); a device that is some session's controlling terminal, or
// this program's own terminal, is never opened. Ids are the layer's own
// small numbers; they are never OS handles, so an id can not be mistaken for
// stdin or any other file. The layer keeps an output queue of the size
// OpenComm asks for: WriteComm takes a whole block or nothing, and the queue
// count is what the layer still holds plus what the OS reports, so an empty
// queue means the block has left. A device that goes away is reopened only
// when it is the one the user named coming back, and a device that is not
// there at the open, or is held by another program or not ours to open yet,
// can be waited for by the same rule (see comm.cpp); one held by another
// program is tried again at most every kCommRetryMs. Nothing here sleeps: the close's drain
// is comm_drain, one look at a time, between rounds of the caller's own wait.
//
// How it reports failure: every call returns 0 or more on success and a
// negative value on failure; nothing is printed and nothing throws. The cause
// of the last failed open is kept for comm_last_failure. The interface
// carries no OS types; the OS sits beneath it in comm_os.h.
#pragma once

#include <cstdint>

#include "serial/comm_failure.h"
#include "wait/wait.h"

// Parity values for DCB::Parity.
enum : uint8_t { NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4 };
// Stop bit values for DCB::StopBits.
enum : uint8_t { ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2 };

// Error codes returned (negated) by the layer's calls.
enum : int16_t {
    IE_BADID = -1,    // no port open under that id
    IE_OPEN = -2,     // the device could not be opened (missing, not a tty, a session's terminal)
    IE_NOPEN = -3,    // device name not known to the layer
    IE_HARDWARE = -10,// the port is held by another program
    IE_DEFAULT = -5,  // a setting could not be applied or did not take
    IE_BAUDRATE = -12,
    IE_BYTESIZE = -11,
    IE_IO = -20,      // read/write/query failed on an open port
};

// Device control block: the line settings of one port.
struct DCB {
    int16_t Id = -1;         // id of the port these settings belong to
    uint32_t BaudRate = 0;   // bits per second
    uint8_t ByteSize = 8;    // data bits, 5..8
    uint8_t Parity = NOPARITY;
    uint8_t StopBits = ONESTOPBIT;
    bool fOutxCtsFlow = false; // RTS/CTS hardware flow control (both directions)
    bool fRtsflow = false;     // same line pair; kept equal to fOutxCtsFlow on Linux
    bool fOutX = false;        // XON/XOFF on output
    bool fInX = false;         // XON/XOFF on input
};

// Status of one port.
struct COMSTAT {
    uint32_t cbOutQue = 0; // bytes still waiting to be sent
};

// Opens the port named lpszDevControl with an output queue of cbOutQueue
// bytes. Returns an id >= 0 or a negative code.
int16_t OpenComm(const char* lpszDevControl, uint32_t cbOutQueue);

// As OpenComm, and the line's BaudRate, ByteSize, Parity and StopBits go
// on in the claim's one setting of the device (the rest as the device has
// it): its settings are read once at the open and set once, and put back
// once at the close. How the line took is comm_line_result's; a line that
// did not take leaves the port open and raw, as far as it got.
// A device whose open may succeed later (a missing path, a
// link not yet made, a device another program holds, one we may not open
// yet; comm_last_failure says waiting) keeps a slot: its id goes to
// *waiting, and the slot opens the device once a try succeeds (one at each
// call, for a device held by another program one every kCommRetryMs), by
// the reconnect rule, with BaudRate, ByteSize, Parity and
// StopBits of line (the rest as the device has it). The result is still the
// failed open's; *waiting is -1 when nothing is waited for. A bare
// /dev/pts/N is never waited for: its number goes to the next terminal
// anybody opens. Nor is a session's terminal, or a name that is no port.
int16_t comm_open_or_wait(const char* lpszDevControl, uint32_t cbOutQueue, const DCB& line, int16_t* waiting);

// How the line comm_open_or_wait asked for took on the device it opened: 0;
// IE_BYTESIZE or IE_BAUDRATE for numbers no line has (nothing was
// applied); IE_IO when the device's settings could not be read; IE_DEFAULT
// when the OS did not take them or they did not read back as asked (the
// OS's error in comm_port_failure). IE_BADID for an id that is not open.
int16_t comm_line_result(int16_t idComDev);

// Fills *lpdcb with the port's current settings, Id included.
int16_t GetCommState(int16_t idComDev, DCB* lpdcb);

// Parses "NAME:baud,parity,data,stop" into BaudRate, Parity, ByteSize and
// StopBits of *lpdcb; nothing else is touched, and on failure nothing at all.
// NAME is the port as given (it may hold ':' itself) and may be left out.
int16_t BuildCommDCB(const char* lpszDef, DCB* lpdcb);

// Applies *lpdcb to the port its Id names; >= 0 only when the settings read
// back as asked.
int16_t SetCommState(const DCB* lpdcb);

// Moves queued bytes on to the OS, then fills *lpStat: cbOutQue is what the
// layer still holds plus what the OS reports. Returns the port's error state
// (0), or a negative code with empty queues when the query itself failed.
int16_t GetCommError(int16_t idComDev, COMSTAT* lpStat);

// Takes the whole block into the output queue, or nothing when it does not
// fit, and passes it on as fast as the OS takes it, never blocking. Returns
// cbWrite, 0 when it did not fit, or a negative code on error. Counts are
// 32 bits wide: a block by fix may be far longer than 32767 bytes.
int32_t WriteComm(int16_t idComDev, const void* lpvBuf, int32_t cbWrite);

// How long a device held by another program (or a session's terminal)
// waits between two tries to open it.
constexpr uint32_t kCommRetryMs = 3000;

// While the layer holds bytes the OS has not taken yet (a block larger than
// the OS's buffer): the handle to wait on, and for what, until the OS has
// room again; GetCommError then passes more on. False when there is nothing
// to wait for.
bool comm_room_handle(int16_t idComDev, WaitHandle* h, unsigned* what);

// One look of the close's drain, never blocking: passes queued bytes on and
// puts in *left what is still to go. A queue that has not shrunk for half a
// second is given up (a line that flow control holds): what the OS still
// counts is purged, what the layer holds dropped, and *left is 0. What the
// OS does not count (a pseudo-terminal's buffer, which is the listener's)
// stays. The caller sleeps between looks, in its own wait.
int16_t comm_drain(int16_t idComDev, uint32_t* left);

// Puts the device's own settings back, gives up the exclusive mode and the
// lock, and closes it; drain first (comm_drain), or what is queued is cut
// short. Negative for an id that is not open, or a waited-for device that
// never came.
int16_t CloseComm(int16_t idComDev);

// For a stop: what the line still holds is dropped, the exclusive mode off
// and the lock given back, nothing else (no settings put back): the next
// program can open the port at once, and the exit does not wait for the line.
int16_t comm_release(int16_t idComDev);

// comm_release of one port, for the path on which a deadly signal ends the
// process: async-signal-safe, and sound at any moment, whatever the port's
// device is then (reopened, gone, never there).
void comm_release_for_signal(int16_t idComDev);

// Whether the OS's serial interface offers this line speed.
bool comm_baud_supported(uint32_t baud);

// The cause of the last failed OpenComm; NONE after a successful one.
CommFailure comm_last_failure();

// The last OS error met on an open port, with its device path; cause NONE
// when there was none or the id is not open.
CommFailure comm_port_failure(int16_t idComDev);

// Whether the port's device is there to use now. When not, *why says why:
// the failure of the last try to open it, or, for a device lost since it
// was there, the error it was lost with until a try says otherwise; with
// waiting true while it is tried again. False for an id that is not open.
bool comm_device_there(int16_t idComDev, CommFailure* why);

// Bytes the drain before close gave up on a line that took no more
// (taken, so marked +, but never sent); 0 for an id that is not open.
uint32_t comm_given_up(int16_t idComDev);

// The OS's own words for os_error, as the OS gives them.
void comm_os_reason(int os_error, char* text, unsigned size);

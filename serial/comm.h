// comm.h: our own small serial comm layer, the few calls the channel is
// written against (open, read/apply line settings, parse a mode string,
// query the output queue, write, close).
//
// How it works: a device name such as "COM1" is mapped to an OS device, opened
// exclusively and put into a raw byte channel (nothing added, nothing
// interpreted). Ids are the layer's own small numbers, 0 included; they are
// never OS handles, so an id can not be mistaken for stdin or any other file.
// The layer keeps an output queue of the size OpenComm asks for: WriteComm
// takes a whole block or nothing, and the queue count is what the layer still
// holds plus what the OS reports, so an empty queue means the block has left.
// A device that goes away is reopened only when it is the one the user named
// coming back (see comm.cpp for the rule).
//
// How it reports failure: every call returns 0 or more on success and a
// negative value on failure; nothing is printed and nothing throws. The cause
// of the last failed open is kept for COMM_LAST_FAILURE. The interface
// carries no OS types; the OS sits beneath it in comm_os.h.
#pragma once

#include <cstdint>

#include "serial/comm_failure.h"

// Parity values for DCB::Parity.
enum : uint8_t { NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4 };
// Stop bit values for DCB::StopBits.
enum : uint8_t { ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2 };

// Error codes returned (negated) by the layer's calls.
enum : int16_t {
    IE_BADID = -1,    // no port open under that id
    IE_OPEN = -2,     // the device could not be opened (missing, not a tty)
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
    uint16_t CtsTimeout = 0; // ms to wait for CTS; kept, not used by a non-blocking write
    bool fOutxCtsFlow = false; // RTS/CTS hardware flow control (both directions)
    bool fRtsflow = false;     // same line pair; kept equal to fOutxCtsFlow on POSIX
    bool fOutX = false;        // XON/XOFF on output
    bool fInX = false;         // XON/XOFF on input
};

// Status of one port.
struct COMSTAT {
    uint16_t cbOutQue = 0; // bytes still waiting to be sent
};

// Opens the device named lpszDevControl ("COM1".."COM9"). The queue sizes are
// requests; the OS keeps its own queues. Returns an id >= 0 or a negative code.
int16_t OpenComm(const char* lpszDevControl, uint16_t cbInQueue, uint16_t cbOutQueue);

// Fills *lpdcb with the port's current settings, Id included.
int16_t GetCommState(int16_t idComDev, DCB* lpdcb);

// Parses "COMn:baud,parity,data,stop" into BaudRate, Parity, ByteSize and
// StopBits of *lpdcb; nothing else is touched, and on failure nothing at all.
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
// cbWrite, 0 when it did not fit, or a negative code on error.
int16_t WriteComm(int16_t idComDev, const void* lpvBuf, int16_t cbWrite);

// Waits a bounded time for the queue to drain (a queue that makes no
// progress for half a second is purged), puts the device's own settings back
// and closes it. Negative for an id that is not open.
int16_t CloseComm(int16_t idComDev);

// The cause of the last failed OpenComm; NONE after a successful one.
CommFailure COMM_LAST_FAILURE();

// The last OS error met on an open port, with its device path; cause NONE
// when there was none or the id is not open.
CommFailure COMM_PORT_FAILURE(int16_t idComDev);

// The OS's own words for os_error, as the OS gives them.
void COMM_OS_REASON(int os_error, char* text, unsigned size);

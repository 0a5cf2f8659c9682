// comm.h: our own small serial comm layer, the few calls the channel is
// written against (open, read/apply line settings, parse a mode string,
// query the output queue, write, close).
//
// How it works: a device name such as "COM1" is mapped to an OS device, opened
// exclusively and put into a raw byte channel (nothing added, nothing
// interpreted). Ids are the layer's own small numbers, 0 included; they are
// never OS handles, so an id can not be mistaken for stdin or any other file.
//
// How it reports failure: every call returns 0 or more on success and a
// negative value on failure; nothing is printed and nothing throws. The
// interface carries no OS types, so a Win32 backend can sit behind it.
#pragma once

#include <cstdint>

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
    uint16_t cbInQue = 0;  // bytes received and not read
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

// Fills *lpStat with the queue counts; returns the port's error state (0), or
// a negative code with empty queues when the query itself failed.
int16_t GetCommError(int16_t idComDev, COMSTAT* lpStat);

// Writes what the port accepts now, without ever blocking. Returns the count
// accepted (0 when nothing could be taken) or a negative code on error.
int16_t WriteComm(int16_t idComDev, const void* lpvBuf, int16_t cbWrite);

// Puts the port's own settings back and closes it. Negative for an id that is
// not open.
int16_t CloseComm(int16_t idComDev);

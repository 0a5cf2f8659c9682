// serial_output.h: a serial port as an output (output/output.h), over the
// comm layer (serial/comm.h).
//
// How it works: open() opens the port of its options through the comm
// layer, which sets the line to their speed, data bits, parity and stop
// bits as numbers in the same one setting that makes the port raw (the
// rest as the port has it); each step that fails is handed back as its
// OutStep (OPEN; GET_STATE, BUILD_DCB, SET_STATE for a line that could not
// be read, numbers no line has, a line the device did not take), and the
// port stays as far as it got. A device that is not there yet keeps
// the port's slot: its blocks fail until it appears, then it is opened with
// the same line. queued() is the comm layer's queue count, hand_over() one
// whole-block write, drain_for_close() the layer's drain, one look a round
// of the program's wait, close() the layer's close (CLOSE when it fails),
// release() gives up the exclusive mode and the lock for a stop, and a
// deadly signal does the same (output/ends.h, added at the open).
// take_notes() tells a device waited for once for each change of cause, and
// a device lost and back once each.
// describe() is the mode string "<port as given>:<baud>,n,8,1".
//
// How it reports failure: it prints nothing (the run sequence shows the
// messages); explain() gives the English lines for the last failed step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "output/output.h"

// What the run asks of a serial port.
struct SerialOptions {
    std::string port;        // COM1..COM9 (mapped through the variables), or a path
    uint32_t baud = 0;
    uint8_t bits = 0;        // data bits, 5..8
    char parity = 0;         // n, e, o, m, s
    uint8_t stop = 0;        // stop bits, 1 or 2
    uint32_t out_queue = 0;  // holds the largest block of the data format
};

// The classic results of a serial port's outcomes.
enum : int16_t {
    COM_OK = 0,
    COM_ERR_OPEN = -8,     // opening or configuring the port failed
    COM_ERR_CLOSE = -9,    // closing the port failed
    COM_ERR_RECEIVE = -10, // receiving is not supported
};

// The port of o; nothing is opened before open().
std::unique_ptr<Output> make_serial_output(const SerialOptions& o);

// Whether the OS's serial interface offers this line speed (a log's header
// may ask for one before anything is opened).
bool serial_baud_supported(uint32_t baud);

// Receiving is not supported: COM_ERR_RECEIVE, and nothing is touched.
int16_t COMRECEIVE();

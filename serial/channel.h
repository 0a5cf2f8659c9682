// channel.h: the serial port channel, the first output (output/output.h):
// the one port the program talks through.
//
// How it works: open() opens the port of the settings through the comm
// layer (serial/comm.h) and sets the line to the settings' speed, no parity,
// 8 data bits, 1 stop bit, the rest as the port has it; each step that fails
// is handed back as its OutStep (OPEN, GET_STATE, BUILD_DCB, SET_STATE),
// and the port stays as far as it got. A device that is not there yet keeps
// the port's slot: its blocks fail until it appears, then it is opened with
// the same line. queued() is the comm layer's queue count, hand_over() one
// whole-block write, close() the layer's drain, in rounds of the program's
// wait (a stop there lets go as release() does), and its close (CLOSE when
// it fails), release() gives up the exclusive mode and the lock for a stop.
// take_notes() tells a device waited for once for each change of cause, and
// a device lost and back once each.
// describe() is the mode string "<port as given>:<baud>,n,8,1".
//
// How it reports failure: it prints nothing (the run sequence shows the
// messages); explain() gives the English lines for the last failed step.
#pragma once

#include <cstdint>
#include <memory>

#include "output/output.h"

struct Settings;

// The run sequence's results for the channel's outcomes.
enum : int16_t {
    COM_OK = 0,
    COM_ERR_OPEN = -8,     // opening or configuring the port failed
    COM_ERR_CLOSE = -9,    // closing the port failed
    COM_ERR_RECEIVE = -10, // receiving is not supported
};

// The channel for s.port at s.baud; nothing is opened before open().
std::unique_ptr<Output> MAKE_SERIAL_OUTPUT(const Settings& s);

// Receiving is not supported: COM_ERR_RECEIVE, and nothing is touched.
int16_t COMRECEIVE();

// channel.h: the serial port channel, the one port the program talks through.
//
// How it works: COM_OPENINIT opens ComSpec through the comm layer and sets the
// line to 4800 baud, no parity, 8 data bits, 1 stop bit; COMTRANSMIT waits for
// the port's output queue to empty and hands a block over in one write;
// COMCLOSE closes the port. The wait sleeps for the time what is still
// queued needs on the line, through a hook that the program points at the
// console, so that a stop request, or a key on a line that has stopped
// taking bytes, ends a wait on a line that never drains.
//
// How it reports failure: each operation writes its own message on the
// console when it meets a failure and returns one of the codes below; nothing
// is retried and nothing ends the program.
#pragma once

#include <cstdint>

#include "serial/comm_failure.h"

enum : int16_t {
    COM_OK = 0,
    COM_ERR_OPEN = -8,     // opening or configuring the port failed
    COM_ERR_CLOSE = -9,    // closing the port failed
    COM_ERR_RECEIVE = -10, // receiving is not supported
};

extern char ComSpec[5];        // device name of the port, "COM1"
extern char ComDefinition[64]; // mode string built at open time
extern int16_t idComDev;       // id from the open; negative when it failed

int16_t COM_OPENINIT();
int16_t COMTRANSMIT(int16_t idComDev, const void* lpvBuf, int16_t cbWrite);
int16_t COMCLOSE();
int16_t COMRECEIVE();

// How the queue wait sleeps: a function that waits ms milliseconds, or less
// when until_key and a key is waiting, and tells whether one is. The
// default only sleeps and never sees a key; the program connects the
// console's wait, which also ends the program on a stop request.
void COM_SETWAIT(bool (*wait)(uint32_t ms, bool until_key));

// Which step of the channel failed last, and what the comm layer knew of
// the cause, for the program to explain beside the console's message.
enum class ComStep : uint8_t { NONE, OPEN, GET_STATE, BUILD_DCB, SET_STATE, CLOSE };
struct ComProblem {
    ComStep step = ComStep::NONE;
    CommFailure failure;
};
ComProblem COM_PROBLEM();

// replay.h: the replay loop, the program's reason to exist.
//
// RUN_DEMO plays the data file to the output again and again: characters
// are echoed and gathered into a block; a '#' hands the block over once the
// previous one has left, marks it "+" or "-" and pauses; the end of the
// data prints the pass statistics and rewinds. It returns on a key, after
// the settings' number of passes, or on a stop request.
//
// The data file is read as bytes: carriage returns are dropped, Ctrl-Z ends
// the data, a read error ends the pass like the end of the data. A block
// holds at most Settings::kBlockSize bytes; a full one goes out as if a '#'
// stood there. Failed transmissions are counted and shown, never reported
// otherwise.
//
// The pause and the wait for the queue are one sleep, until the later of
// the pause's end and the time what the line holds after the hand-over
// needs to leave, so a block costs one wake-up on any line; where a
// listener reads when it likes (a pseudo-terminal), the pause alone. A key ends the replay right after the
// pause; on a line that has stopped taking bytes, a key ends the wait for
// the queue, and the block is not handed over ("-").
#pragma once

#include <cstdint>
#include <cstdio>

struct Settings;
class Output;

enum class ReplayEnd : uint8_t { KEY, PASSES, STOP };

// P_file: the open data file at its start, or nullptr when it could not be
// opened (then the replay returns KEY at once: there is nothing to replay).
ReplayEnd RUN_DEMO(FILE* P_file, const Settings& s, Output& out);

// replay.h: the replay loop, the program's reason to exist.
//
// RUN_DEMO plays the data file to the output again and again:
// characters are echoed and gathered into a block; a '#' hands the block
// over, marks it "+" or "-" and pauses 1200 ms; the end of the data prints
// the pass statistics and rewinds. It returns only when a key is waiting.
//
// The data file is read as bytes: carriage returns are dropped, Ctrl-Z ends
// the data, a read error ends the pass like the end of the data. Failed
// transmissions are counted and shown, never reported otherwise.
#pragma once

#include <cstdio>

class Output;

// Length of the block buffer.
constexpr int F_BUF_SIZE = 1024;
// The pause after each hand-over, in milliseconds.
constexpr int PAUSE_MS = 1200;

// P_file: the open data file at its start, or nullptr when it could not be
// opened (then the replay returns at once). out: where the blocks go, once
// the previous one has left.
void RUN_DEMO(FILE* P_file, Output& out);

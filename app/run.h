// run.h: the program's one fixed run sequence.
//
// WinMain makes the console ready, opens the data file, opens the port,
// replays until a key is pressed, closes the port and returns the close's
// result (0, or -9), or RUN_NO_DATA when the close went well but there was no
// data file. No step depends on an earlier one: failures are shown on the
// console, explained on stderr, and the sequence goes on.
#pragma once

#include <cstdint>
#include <cstdio>

// Result when the data file could not be opened (and the close went well).
constexpr int16_t RUN_NO_DATA = 1;

extern char DemoDatei[512]; // name of the data file
extern FILE* DemoData;      // the data file; nullptr when it could not be opened

// The four parameters are the entry point's own and are all ignored.
int16_t WinMain(void* hInstance, void* hPrevInstance, const char* lpszCmdParam, int nCmdShow);

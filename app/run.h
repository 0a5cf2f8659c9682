// run.h: the program's run sequence.
//
// RUN makes the console ready, opens the data file, opens the output the
// settings name, replays until a key (or the settings' passes), closes the
// output and returns the close's result (0, or -9), or RUN_NO_DATA when the
// close went well but there was no data file. No step depends on an
// earlier one: failures are shown on the console in German, explained on
// stderr in English, and the sequence goes on. The messages are printed
// here; the output and the data file only report what happened.
//
// A stop request (Ctrl+C, SIGTERM, ...) returns through here too: the
// output lets go of what it holds without being closed, the console is
// restored, and the result is CONSOLE_EXIT_STOP; so also for a stop during
// the close's drain.
#pragma once

#include <cstdint>

struct Settings;

// Result when the data file could not be opened (and the close went well).
constexpr int RUN_NO_DATA = 1;
// Result when closing the output failed.
constexpr int RUN_CLOSE_FAILED = -9;

int RUN(const Settings& s);

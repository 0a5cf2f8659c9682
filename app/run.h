// run.h: the program's run sequence.
//
// run_sequence makes the console ready (taking keys from the terminal where the data
// file is standard input), opens the data file, opens the output the
// settings name, replays until a key (or the settings' passes), closes the
// output and returns what run_status makes of it. No step depends on an
// earlier one: failures are shown on the console in German, explained on
// stderr in English, and the sequence goes on. The messages are printed
// here; the output and the data file only report what happened.
//
// A stop request (Ctrl+C, SIGTERM, ...) returns through here too: the
// output lets go of what it holds without being closed, the console is
// restored, and the result is kConsoleExitStop; so also for a stop during
// the close's drain.
#pragma once

#include <cstdint>

#include "console/console.h"

struct Settings;

// Result when the data file could not be opened.
constexpr int kRunNoData = 1;
// Result when closing the output failed.
constexpr int kRunCloseFailed = -9;
// Result when blocks that held data were handed over and not one was taken:
// a run that sent nothing must not read as success to a script.
constexpr int kRunNothingTaken = 3;

// What went wrong in a run.
struct RunOutcome {
    bool stopped = false;      // a stop request ended it
    bool no_data = false;      // the data file could not be opened
    bool close_failed = false; // the output's close failed (it never opened)
    bool nothing_taken = false; // blocks with data were tried, none was taken
};

// The one rule for the result when several things went wrong: the first
// that holds, in this order, gives it; a stop, no data file, the close,
// nothing taken; else 0. A stop is the caller's own order and comes first;
// a missing data file is the cause of all that follows, and a port that
// never opened the cause of the blocks it did not take.
inline int run_status(const RunOutcome& o) {
    if (o.stopped) return kConsoleExitStop;
    if (o.no_data) return kRunNoData;
    if (o.close_failed) return kRunCloseFailed;
    if (o.nothing_taken) return kRunNothingTaken;
    return 0;
}

int run_sequence(const Settings& s);

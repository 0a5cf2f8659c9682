// live.h: what --now, --only and --drop do to a block before it goes: its
// lines filtered (app/sentence_filter.h) and their times moved
// (app/nmea_time.h). Without those options a block is not looked at, and
// no byte of it changes.
//
// How it works: a block is lines ended by LF or CR LF, the last perhaps
// without an end (a '#' block cut in a line); each keeps its own end. A
// line the filter drops goes with its end.
//
// How it reports failure: it cannot fail.
#pragma once

#include <cstdint>
#include <string>

#include "app/nmea_time.h"
#include "app/sentence_filter.h"

struct Settings;

class LiveLines {
public:
    explicit LiveLines(const Settings& s);
    // Whether a block can change at all.
    bool active() const { return now_ || filter_.active(); }
    // The block as it goes; *emptied: it held a sentence and none is left.
    std::string apply(const char* block, size_t n, int64_t wall_ms, bool* emptied);
    // A pass is over: the next one's times go on pause_ms after its last.
    void new_pass(int64_t pause_ms) { mover_.new_pass(pause_ms); }

private:
    bool now_;
    SentenceFilter filter_;
    nmeatime::Mover mover_;
};

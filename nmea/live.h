// live.h: what --now, --only and --drop do to a block before it goes: its
// lines filtered (nmea/sentence_filter.h) and their times moved
// (nmea/nmea_time.h). Without those options a block is not looked at, and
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

#include "nmea/nmea_time.h"
#include "nmea/sentence_filter.h"

class LiveLines {
public:
    // now: --now; only and drop: the lists as SentenceFilter takes them.
    LiveLines(bool now, const std::string& only, const std::string& drop);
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

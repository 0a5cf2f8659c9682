// nmea_time.h: the log's times moved to the present (--now), and the TAG
// blocks (IEC 61162-450, "\s:src,c:1577836800*hh\") some lines begin with.
//
// How it works: one offset, in ms, is added to every UTC time and date of
// a line: the time of RMC, GGA, GLL, GNS, GBS, GST, GRS, BWC and BWR, the
// date of RMC, the time, day, month and year of ZDA (its local zone is left
// alone), and the c: of a TAG block. The offset is fixed by the first line
// with a time: that time becomes the wall-clock time given with it, and
// every later one keeps its distance from it. Lines with a time but no date
// (GGA) fix the offset within the day; the first line with a date fixes
// its days, so that date is the one nearest the wall clock. A new pass
// starts after the last time of the pass before plus the pause, so the
// times only go forward however often the log plays.
//
// Each field keeps its digits: hhmmss.sss stays three decimals (the moved
// time rounded to them), a two-digit year stays two digits. A changed
// sentence, and a changed TAG block, gets its checksum computed again (in
// the case the log wrote it in). A sentence or TAG block whose checksum is
// missing or wrong in the log is left as it stands, and so is an empty
// field.
//
// How it reports failure: it cannot fail; what it cannot read is left as
// it stands. Nothing here touches the OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "nmea/tag_block.h"

namespace nmeatime {

// Civil dates, proleptic Gregorian: days since 1970-01-01 and back.
int64_t days_from_civil(int64_t y, int m, int d);
void civil_from_days(int64_t days, int64_t* y, int* m, int* d);

class Mover {
public:
    // The line (without its line end) with its times moved; wall_ms is the
    // wall clock (ms since 1970) as the line goes.
    std::string move(const std::string& line, int64_t wall_ms);
    // The pass is over: the next starts pause_ms after its last time.
    void new_pass(int64_t pause_ms);

private:
    struct Stamp {
        int32_t tod = -1;      // ms of the day; -1: none
        int64_t full = -1;     // ms since 1970 when a date is known; -1: none
    };
    void see(const Stamp& st, int64_t wall_ms);
    std::string move_sentence(const std::string& s, int64_t wall_ms);
    std::string move_tag(const std::string& tag, int64_t wall_ms);

    bool started_ = false; // the offset is fixed within the day
    bool dated_ = false;   // and in its days
    int64_t off_ = 0;
    int32_t last_tod_ = -1; // the pass's last time, for its length
    int64_t elapsed_ = 0;   // the log's time from the pass's first time to its last
};

} // namespace nmeatime

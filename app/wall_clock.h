// wall_clock.h: the calendar clock, beside the monotonic one (now_ms, for
// pauses): what --now moves the log's times to. A step of it (a clock set
// by hand, NTP) moves nothing already fixed; the pauses never read it.
//
// How it reports failure: it cannot fail.
#pragma once

#include <cstdint>

// UTC now, in ms since 1970-01-01.
int64_t wall_now_ms();

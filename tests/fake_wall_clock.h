// The stand-in of the calendar clock (app/wall_clock.h): it runs with the
// fake monotonic clock (tests/fake_sleep.h), from a time the test sets, so
// a pause of the replay moves both alike.
#pragma once

#include <cstdint>

namespace fakewall {
// wall_now_ms() is this plus fakesleep::now.
extern int64_t base;
// The calendar clock reads wall_ms now.
void set(int64_t wall_ms);
} // namespace fakewall

// The one stand-in of the clock and the sleep (app/sleep.h, now_ms): time
// moves only when the program sleeps, so pauses cost nothing and every
// sleep is seen. A sleep asked to end on a key ends at once when the fake
// console has one waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace fakesleep {

struct Sleep {
    uint64_t from, until; // clock when it began, deadline asked for
    bool until_key;
};

extern uint64_t now;
extern std::vector<Sleep> sleeps;
extern std::function<void()> on_sleep; // called after the clock moved

void reset(uint64_t start = 1000);

} // namespace fakesleep

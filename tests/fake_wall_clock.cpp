/*
 * Calendar time is kept as an offset: set(5000) at fake time 1000 stores 4000.
 */
#include "tests/fake_wall_clock.h"

#include "app/wall_clock.h"
#include "tests/fake_sleep.h"

namespace fakewall {
int64_t base = 0;
void set(int64_t wall_ms) { base = wall_ms - int64_t(fakesleep::now); }
} // namespace fakewall

int64_t wall_now_ms() { return fakewall::base + int64_t(fakesleep::now); }

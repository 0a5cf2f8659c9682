// clock.h: the millisecond clock of the replay's pause.
//
// MS_CLOCK counts milliseconds since the program started on a monotonic
// clock (never set back, never counting processor time), as a signed 32-bit
// number whose differences stay right across a wrap. It cannot fail.
#pragma once

#include <cstdint>

int32_t MS_CLOCK();

// sleep.h: how the program sleeps: one round after another of the one wait
// (wait/wait.h), with the console and the output taking part, until a
// deadline, a key (when asked) or a stop request. What the output has to
// tell on the way (its notes) goes to stderr as it comes.
//
// How it reports failure: it cannot fail; it says why it returned.
#pragma once

#include <cstdint>

#include "output/output.h"
#include "wait/wait.h"

enum class Woken : uint8_t { TIME, KEY, STOP, CHANGED };

// Sleeps until deadline_us (now_us's clock). With until_key a waiting key
// ends it early; a stop request always does; with until_changed also the
// output's take_changed() (CHANGED). out may be nullptr.
Woken sleep_until_us(uint64_t deadline_us, bool until_key, Output* out, bool until_changed = false);
// The same with the deadline in milliseconds (now_ms's clock).
Woken sleep_until(uint64_t deadline_ms, bool until_key, Output* out, bool until_changed = false);
// Sleeps until data can be read from h, or its writer has gone (TIME),
// however long that takes; a key (when asked) or a stop request end it sooner.
Woken sleep_until_readable(WaitHandle h, bool until_key, Output* out);
// Sleeps, however long, until a steering key waits (KEY, as does a key
// that ends the replay), or a stop request.
Woken sleep_until_steer(Output* out);
// A round of an output's drain before its close (Output::drain_for_close):
// this sleep, the output taking part; false when a stop request ended it.
inline bool drain_round(Output& out, uint64_t until_ms) {
    return sleep_until(until_ms, false, &out, true) != Woken::STOP;
}

// Sleeps while out awaits a listener (TIME once it no longer does), until
// a key or a stop request.
Woken sleep_until_listener(Output& out);

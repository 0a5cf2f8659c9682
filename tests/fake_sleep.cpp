#include "tests/fake_sleep.h"

#include "app/sleep.h"
#include "console/console.h"
#include "wait/wait.h"

namespace fakesleep {
uint64_t now = 1000;
std::vector<Sleep> sleeps;
std::function<void()> on_sleep;

void reset(uint64_t start) {
    now = start;
    sleeps.clear();
    on_sleep = nullptr;
}
} // namespace fakesleep

uint64_t now_ms() { return fakesleep::now; }
uint64_t now_us() { return fakesleep::now * 1000u; }

Woken sleep_until(uint64_t deadline_ms, bool until_key, Output*, bool) {
    using namespace fakesleep;
    sleeps.push_back({now, deadline_ms, until_key});
    if (console_stopped()) return Woken::STOP;
    if (until_key && console_kbhit()) return Woken::KEY;
    if (deadline_ms > now) now = deadline_ms;
    if (on_sleep) on_sleep();
    if (console_stopped()) return Woken::STOP;
    return Woken::TIME;
}

// The fake clock moves in milliseconds: a deadline between two is the next.
Woken sleep_until_us(uint64_t deadline_us, bool until_key, Output* out, bool until_changed) {
    return sleep_until(deadline_us >= UINT64_MAX - 999u ? UINT64_MAX : (deadline_us + 999u) / 1000u, until_key, out,
                       until_changed);
}

// The stand-in's data files are files: their reads never wait, and this
// is reached only by a test that says the data has come.
Woken sleep_until_readable(WaitHandle, bool until_key, Output*) {
    using namespace fakesleep;
    sleeps.push_back({now, now, until_key});
    if (console_stopped()) return Woken::STOP;
    if (until_key && console_kbhit()) return Woken::KEY;
    if (on_sleep) on_sleep();
    return console_stopped() ? Woken::STOP : Woken::TIME;
}

// The fake outputs never wait for a listener; a stop or a key still ends it.
Woken sleep_until_listener(Output&) {
    if (console_stopped()) return Woken::STOP;
    return console_kbhit() ? Woken::KEY : Woken::TIME;
}

// The fake console has no steering keys: a stop or an end key ends the hold.
Woken sleep_until_steer(Output*) {
    if (console_stopped()) return Woken::STOP;
    return console_kbhit() ? Woken::KEY : Woken::TIME;
}

// The one wait on Windows: one WaitForMultipleObjects with what is left to
// the deadline as its timeout, but for its last millisecond or so (see
// os_wait_us). The performance counter is the clock (GetTickCount64 moves
// in 15.6 ms steps). It says which one handle woke
// it, the first in the set that is signalled; the others are found in the
// next round, which then returns at once.
#include "wait/wait.h"

#include <algorithm>

#include <windows.h>

namespace {

// The last stretch before a deadline that is looked at, not slept through.
constexpr uint64_t kLookUs = 2000;

uint64_t counter_freq() {
    static const uint64_t freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return uint64_t(f.QuadPart);
    }();
    return freq;
}

// The performance counter in units of one of scale a second.
uint64_t now_in(uint64_t scale) {
    const uint64_t freq = counter_freq();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const uint64_t t = uint64_t(c.QuadPart);
    return (t / freq) * scale + (t % freq) * scale / freq;
}

} // namespace

uint64_t now_ms() { return now_in(1000u); }
uint64_t now_us() { return now_in(1000000u); }

void os_wait_us(WaitSet& set, uint64_t deadline_us) {
    HANDLE hs[WaitSet::kMax];
    const size_t n = set.size();
    for (size_t i = 0; i < n; ++i) {
        hs[i] = set.handle(i);
        set.set_fired(i, false);
    }
    const uint64_t now = now_us();
    const uint64_t left_us = deadline_us > now ? deadline_us - now : 0;
    // A timed wait ends up to a millisecond or two after its time (the
    // timer's tick; under Wine the server's poll rounds up as well), which
    // made a 1200 ms pause 1201.7 ms. So the timed wait is kLookUs shorter,
    // in whole milliseconds rounded down, and ends about a millisecond
    // before the deadline; the rest is rounds that only look (a timeout of
    // 0), giving the processor up between them: about a millisecond of each
    // deadline, none of a wait that a handle ends.
    DWORD ms = 0;
    if (left_us > kLookUs) ms = DWORD(std::min<uint64_t>((left_us - kLookUs) / 1000u, INFINITE - 1));
    if (n == 0) {
        if (ms > 0) Sleep(ms);
        else if (left_us > 0) SwitchToThread();
        return;
    }
    DWORD r = WaitForMultipleObjects(DWORD(n), hs, FALSE, ms);
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) set.set_fired(r - WAIT_OBJECT_0, true);
    else if (ms == 0 && left_us > 0) SwitchToThread();
}

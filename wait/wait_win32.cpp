// The one wait on Windows: one WaitForMultipleObjects with what is left to
// the deadline as its timeout. The performance counter is the clock
// (GetTickCount64 moves in 15.6 ms steps). It says which one handle woke
// it, the first in the set that is signalled; the others are found in the
// next round, which then returns at once.
#include "wait/wait.h"

#include <windows.h>

namespace {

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

uint64_t NOW_MS() { return now_in(1000u); }
uint64_t NOW_US() { return now_in(1000000u); }

void OS_WAIT_US(WaitSet& set, uint64_t deadline_us) {
    HANDLE hs[WaitSet::kMax];
    const size_t n = set.size();
    for (size_t i = 0; i < n; ++i) {
        hs[i] = set.handle(i);
        set.set_fired(i, false);
    }
    const uint64_t now = NOW_US();
    // Rounded up to whole milliseconds, with nothing added: a wait of 1 ms
    // timer resolution ends on the deadline's millisecond, not one after it
    // (which made a 1200 ms pause 1201.5 ms). Should it end a little early,
    // the caller's next round is a short last wait for the rest.
    const uint64_t left = deadline_us > now ? (deadline_us - now + 999u) / 1000u : 0;
    const DWORD ms = left >= INFINITE ? INFINITE - 1 : DWORD(left);
    if (n == 0) {
        Sleep(ms);
        return;
    }
    DWORD r = WaitForMultipleObjects(DWORD(n), hs, FALSE, ms);
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) set.set_fired(r - WAIT_OBJECT_0, true);
}

// The one wait on Windows: one WaitForMultipleObjects with what is left to
// the deadline as its timeout. The performance counter is the clock
// (GetTickCount64 moves in 15.6 ms steps). It says which one handle woke
// it, the first in the set that is signalled; the others are found in the
// next round, which then returns at once.
#include "wait/wait.h"

#include <windows.h>

uint64_t NOW_MS() {
    static const uint64_t freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return uint64_t(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const uint64_t t = uint64_t(c.QuadPart);
    return (t / freq) * 1000u + (t % freq) * 1000u / freq;
}

void OS_WAIT(WaitSet& set, uint64_t deadline_ms) {
    HANDLE hs[WaitSet::kMax];
    const size_t n = set.size();
    for (size_t i = 0; i < n; ++i) {
        hs[i] = set.handle(i);
        set.set_fired(i, false);
    }
    const uint64_t now = NOW_MS();
    const uint64_t left = deadline_ms > now ? deadline_ms - now : 0;
    const DWORD ms = left >= INFINITE ? INFINITE - 1 : DWORD(left);
    if (n == 0) {
        Sleep(ms);
        return;
    }
    DWORD r = WaitForMultipleObjects(DWORD(n), hs, FALSE, ms);
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) set.set_fired(r - WAIT_OBJECT_0, true);
}

// The one wait on POSIX, the least of it: poll(2) on the round's handles.
// See wait.h.
#include "wait/wait.h"

#include <ctime>

#include <poll.h>

void WaitSet::add(WaitHandle h, unsigned what) {
    if (n_ == kMax) return;
    h_[n_] = h;
    what_[n_] = what;
    fired_[n_] = false;
    ++n_;
}

bool WaitSet::fired(WaitHandle h) const {
    for (size_t i = 0; i < n_; ++i)
        if (h_[i] == h && fired_[i]) return true;
    return false;
}

uint64_t NOW_MS() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void OS_WAIT(WaitSet& set, uint64_t deadline_ms) {
    struct pollfd p[WaitSet::kMax];
    for (size_t i = 0; i < set.size(); ++i) {
        short ev = 0;
        if (set.what(i) & WAIT_IN) ev |= POLLIN;
        if (set.what(i) & WAIT_OUT) ev |= POLLOUT;
        p[i] = pollfd{set.handle(i), ev, 0};
    }
    uint64_t now = NOW_MS();
    int timeout = deadline_ms <= now ? 0 : int(deadline_ms - now > 86400000 ? 86400000 : deadline_ms - now);
    int r = ::poll(p, nfds_t(set.size()), timeout);
    for (size_t i = 0; i < set.size(); ++i) set.set_fired(i, r > 0 && p[i].revents != 0);
}

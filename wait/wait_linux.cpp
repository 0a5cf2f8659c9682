// The one wait on Linux: one ppoll whose timeout is what is left to the
// deadline, measured on CLOCK_MONOTONIC in nanoseconds so that the round
// ends on the millisecond it was asked for, not one early or one late.
// A pollfd's readiness for the other direction, a hang-up or an error also
// counts as fired: whoever registered the handle finds out what it is.
#include "wait/wait.h"

#include <ctime>

#include <poll.h>

namespace {

uint64_t now_ns() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

} // namespace

uint64_t NOW_MS() { return now_ns() / 1000000u; }
uint64_t NOW_US() { return now_ns() / 1000u; }

void OS_WAIT_US(WaitSet& set, uint64_t deadline_us) {
    struct pollfd pf[WaitSet::kMax];
    const size_t n = set.size();
    for (size_t i = 0; i < n; ++i) {
        short ev = 0;
        if (set.what(i) & WAIT_IN) ev |= POLLIN;
        if (set.what(i) & WAIT_OUT) ev |= POLLOUT;
        pf[i] = {set.handle(i), ev, 0};
        set.set_fired(i, false);
    }
    // A deadline beyond any real one (UINT64_MAX: none) is no timeout at all.
    const bool forever = deadline_us >= UINT64_MAX / 1000u;
    const uint64_t now = now_ns();
    const uint64_t end = forever ? 0 : deadline_us * 1000u;
    const uint64_t left = end > now ? end - now : 0;
    struct timespec ts{};
    ts.tv_sec = time_t(left / 1000000000u);
    ts.tv_nsec = long(left % 1000000000u);
    // The deadline, a signal or a failure end the round with nothing fired: the caller looks again.
    if (::ppoll(pf, nfds_t(n), forever ? nullptr : &ts, nullptr) <= 0) return;
    for (size_t i = 0; i < n; ++i) set.set_fired(i, pf[i].revents != 0);
}

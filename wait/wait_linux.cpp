// The one wait on Linux: one ppoll until the deadline, measured on
// CLOCK_MONOTONIC in nanoseconds, so that the round ends when it was asked
// to, to the timer slack.
// A pollfd's readiness for the other direction, a hang-up or an error also
// counts as fired: whoever registered the handle finds out what it is.
#include "wait/wait.h"

#include <ctime>

#include <poll.h>
#include <sys/timerfd.h>

namespace {

uint64_t now_ns() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

} // namespace

uint64_t now_ms() { return now_ns() / 1000000u; }
uint64_t now_us() { return now_ns() / 1000u; }

// The kernel lets a poll's own timeout run late by a thousandth of it (1.2
// ms on a 1200 ms pause); a timer's deadline only by the timer slack (50
// us). So a long wait sleeps on a timer of its own, armed to the absolute
// deadline, and a short one on the poll's timeout, which is as exact there
// and costs no call to arm.
constexpr uint64_t kTimerFromNs = 50000000; // 50 ms: a thousandth is the slack

static int deadline_timer() {
    static const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    return fd;
}

void os_wait_us(WaitSet& set, uint64_t deadline_us) {
    struct pollfd pf[WaitSet::kMax + 1];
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
    nfds_t count = nfds_t(n);
    bool timed = !forever;
    // The deadline the timer is armed to. Rounds that end early (a client
    // talking, a key) come back with the same deadline: the timer still
    // runs to it, at least 50 ms ahead, so it has not expired yet.
    static uint64_t armed = 0;
    if (!forever && left >= kTimerFromNs && deadline_timer() >= 0) {
        // Re-arming also clears what an earlier expiry left to read.
        struct itimerspec its{};
        its.it_value.tv_sec = time_t(end / 1000000000u);
        its.it_value.tv_nsec = long(end % 1000000000u);
        if (end == armed || ::timerfd_settime(deadline_timer(), TFD_TIMER_ABSTIME, &its, nullptr) == 0) {
            armed = end;
            pf[count++] = {deadline_timer(), POLLIN, 0};
            timed = false;
        } else {
            armed = 0;
        }
    }
    struct timespec ts{};
    ts.tv_sec = time_t(left / 1000000000u);
    ts.tv_nsec = long(left % 1000000000u);
    // The deadline, a signal or a failure end the round with nothing fired: the caller looks again.
    if (::ppoll(pf, count, timed ? &ts : nullptr, nullptr) <= 0) return;
    for (size_t i = 0; i < n; ++i) set.set_fired(i, pf[i].revents != 0);
}

// The one wait on Linux: one ppoll until the deadline, measured on
// CLOCK_MONOTONIC in nanoseconds, its timeout asked short by the slack the
// kernel adds (wait/poll_slack.h), so that the round ends when it was asked
// to.
// A pollfd's readiness for the other direction, a hang-up or an error also
// counts as fired: whoever registered the handle finds out what it is.
#include "wait/wait.h"
#include "wait/poll_slack.h"

#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

uint64_t now_ns() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The slack rule of this thread, read once: the program sleeps on one thread.
const PollSlack& this_thread_slack() {
    static const PollSlack k = [] {
        PollSlack r;
        const int policy = ::sched_getscheduler(0);
        if (policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_DEADLINE) {
            r.divisor = 0; // a real-time thread's timeouts get no slack
            return r;
        }
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0 && nice > 0) r.divisor = 200;
        const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        if (slack > 0) r.min_ns = uint64_t(slack);
        return r;
    }();
    return k;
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
    // The timeout is asked short by the slack the kernel adds to it, so the
    // round ends at the deadline: one system call, no timer to arm.
    const uint64_t ask = forever ? 0 : POLL_TIMEOUT_NS(left, this_thread_slack());
    struct timespec ts{};
    ts.tv_sec = time_t(ask / 1000000000u);
    ts.tv_nsec = long(ask % 1000000000u);
    // The deadline, a signal or a failure end the round with nothing fired: the caller looks again.
    if (::ppoll(pf, nfds_t(n), forever ? nullptr : &ts, nullptr) <= 0) return;
    for (size_t i = 0; i < n; ++i) set.set_fired(i, pf[i].revents != 0);
}

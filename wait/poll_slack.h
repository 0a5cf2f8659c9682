// poll_slack.h: how long a poll's timeout asks for, so that the round ends
// at its deadline and not after it.
//
// How it works: Linux lets a poll's timeout (ppoll, epoll_wait) end late by
// a slack of its own: a thousandth of the timeout (a two-hundredth for a
// process whose nice value is above 0), at most 100 ms, never less than the
// thread's timer slack, and none for a real-time thread. On a 1200 ms pause
// that is 1.2 ms. POLL_TIMEOUT_NS asks for that much less, so that the
// latest end the kernel allows is the deadline itself.
//
// How it fails: a kernel that adds less slack than this rule ends the round
// early by at most the difference; the caller, which goes on until its
// deadline, then sleeps once more. One that adds more (a nice value raised
// while the program runs) ends late by the excess.
#pragma once

#include <cstdint>

struct PollSlack {
    uint64_t divisor = 1000;        // of the timeout; 0: no slack at all
    uint64_t min_ns = 50000;        // the thread's timer slack
    uint64_t max_ns = 100000000;    // the kernel's cap
};

// The slack the kernel adds to a poll of timeout_ns (a zero timeout does
// not sleep at all).
constexpr uint64_t POLL_SLACK_NS(uint64_t timeout_ns, const PollSlack& k) {
    if (k.divisor == 0 || timeout_ns == 0) return 0;
    const uint64_t s = timeout_ns / k.divisor;
    const uint64_t capped = s < k.max_ns ? s : k.max_ns;
    return capped > k.min_ns ? capped : k.min_ns;
}

// The timeout to ask for when the deadline is left_ns away. A wait too
// short to take the slack off and still sleep asks for it all: it ends at
// most the timer slack late, where a shorter poll would only wake sooner
// to sleep again.
constexpr uint64_t POLL_TIMEOUT_NS(uint64_t left_ns, const PollSlack& k) {
    if (k.divisor == 0) return left_ns;
    uint64_t s = left_ns / (k.divisor + 1); // ask + ask / divisor == left
    if (s < k.min_ns) s = k.min_ns;
    if (s > k.max_ns) s = k.max_ns;
    return left_ns >= s + k.min_ns ? left_ns - s : left_ns;
}

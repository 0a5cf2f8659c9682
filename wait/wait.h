// wait.h: the program's one wait. Whatever takes part in it (the console,
// the output) adds the handles it waits on for one round; os_wait sleeps
// until one of them is ready or the deadline has come, and says which.
//
// How it works: a handle is a file descriptor on POSIX and a HANDLE on
// Windows. The deadline is on now_ms's monotonic clock. One round is one
// system call to sleep; a participant that needs to wake sooner (a lone Esc
// becoming a key) pulls the deadline in.
//
// How it reports failure: it does not; an interrupted or failed sleep ends
// the round early, and the caller looks again.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using WaitHandle = void*;
#else
using WaitHandle = int;
#endif

enum : unsigned { WAIT_IN = 1, WAIT_OUT = 2 };

class WaitSet {
public:
    static constexpr size_t kMax = 64; // the most WaitForMultipleObjects takes

    // For this round: wake when h is ready for what (WAIT_IN, WAIT_OUT).
    // Past kMax handles, the rest is not waited on.
    void add(WaitHandle h, unsigned what);
    // After the round: whether h was ready.
    bool fired(WaitHandle h) const;
    // True when h was added this round (fired or not).
    bool has(WaitHandle h) const;
    void clear() { n_ = 0; }

    size_t size() const { return n_; }
    WaitHandle handle(size_t i) const { return h_[i]; }
    unsigned what(size_t i) const { return what_[i]; }
    void set_fired(size_t i, bool f) { fired_[i] = f; }

private:
    WaitHandle h_[kMax]{};
    unsigned what_[kMax]{};
    bool fired_[kMax]{};
    size_t n_ = 0;
};

// Milliseconds on a monotonic clock, never set back.
uint64_t now_ms();

// The same clock in microseconds, for a deadline that must not lose the
// part of a millisecond at which it was taken (the pause after a block).
uint64_t now_us();

// Sleeps until something in set is ready or until the deadline, whichever
// comes first (at once when it has passed), and marks what fired.
void os_wait_us(WaitSet& set, uint64_t deadline_us);
inline void os_wait(WaitSet& set, uint64_t deadline_ms) {
    os_wait_us(set, deadline_ms >= UINT64_MAX / 1000u ? UINT64_MAX : deadline_ms * 1000u);
}

// The set of handles of one round of the wait. See wait.h.
#include "wait/wait.h"

void WaitSet::add(WaitHandle h, unsigned what) {
    for (size_t i = 0; i < n_; ++i) {
        if (h_[i] == h) { // one slot per handle: what is asked adds up
            what_[i] |= what;
            return;
        }
    }
    if (n_ == kMax) return;
    h_[n_] = h;
    what_[n_] = what;
    fired_[n_] = false;
    ++n_;
}

bool WaitSet::has(WaitHandle h) const {
    for (size_t i = 0; i < n_; ++i)
        if (h_[i] == h) return true;
    return false;
}

bool WaitSet::fired(WaitHandle h) const {
    for (size_t i = 0; i < n_; ++i)
        if (h_[i] == h) return fired_[i];
    return false;
}

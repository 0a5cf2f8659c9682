// The output seam's own part. See output.h.
#include "output/output.h"

#include "wait/wait.h"

// A listener reads when it likes: its time ends when it has read all, or
// has read nothing for a while. A listener's read wakes the round at once
// (take_changed), so the close follows the last read, not a round's end.
bool Output::drain_for_close(DrainRound round) {
    uint32_t last = UINT32_MAX, n = 0;
    uint64_t since = NOW_MS();
    while (queued(&n) && n > 0) {
        if (n < last) {
            last = n;
            since = NOW_MS();
        }
        const uint64_t give_up = since + OUTPUT_DRAIN_GIVE_UP_MS;
        if (NOW_MS() >= give_up) return true;
        if (!round(*this, give_up)) return false;
    }
    return true;
}

// The output seam's own part. See output.h.
#include "output/output.h"

#include "wait/wait.h"

// A listener reads when it likes: its time ends when it has read all, or
// has read nothing for a while. A listener's read wakes the round at once
// (take_changed), so the close follows the last read, not a round's end.
bool Output::drain_for_close(DrainRound round) {
    uint32_t last = UINT32_MAX, n = 0;
    uint64_t since = now_ms();
    while (queued(&n) && n > 0) {
        if (n < last) {
            last = n;
            since = now_ms();
        }
        const uint64_t give_up = since + kOutputDrainGiveUpMs;
        if (now_ms() >= give_up) return true;
        if (!round(*this, give_up)) return false;
    }
    return true;
}

// What a deadly signal must undo. See ends.h.
#include "output/ends.h"

#include <atomic>

namespace {

// A slot is FREE, being FILLED or dropped, or ARMED: the handler runs only
// an armed one, whose undo and argument were stored before it was armed.
enum : int { FREE, FILLED, ARMED };

struct Slot {
    std::atomic<int> state{FREE};
    std::atomic<EndUndo> undo{nullptr};
    std::atomic<intptr_t> arg{0};
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<EndUndo>::is_always_lock_free &&
                  std::atomic<intptr_t>::is_always_lock_free,
              "a signal handler may only read lock-free atomics");

// Static storage, zero before the first instruction: a signal at any time finds it sound.
Slot g_slots[kOutputEndsMax];

} // namespace

void output_ends_at_signal() {
    for (Slot& s : g_slots)
        if (s.state.load() == ARMED) s.undo.load()(s.arg.load());
}

bool EndAtSignal::add(EndUndo undo, intptr_t arg) {
    drop();
    for (int i = 0; i < kOutputEndsMax; ++i) {
        int free_slot = FREE;
        if (!g_slots[i].state.compare_exchange_strong(free_slot, FILLED)) continue;
        g_slots[i].undo.store(undo);
        g_slots[i].arg.store(arg);
        g_slots[i].state.store(ARMED);
        slot_ = i;
        return true;
    }
    return false;
}

void EndAtSignal::drop() {
    if (slot_ < 0) return;
    g_slots[slot_].state.store(FREE);
    slot_ = -1;
}

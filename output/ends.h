// ends.h: what a deadly signal must undo of the outputs that are open.
//
// How it works: an output adds, when it opens, what the next program would
// trip over if the process died now (a port's exclusive mode and lock, a
// pty's link) as a function and its argument, and takes it back when it
// closes. A deadly signal (SIGSEGV, SIGUSR1, ...) runs every entry still
// there: output_ends_at_signal, called from the console's signal hook,
// names no kind of output. The table is fixed in size and its slots are
// lock-free atomics, so the handler allocates nothing and takes no lock;
// each undo must be async-signal-safe itself. A stop request does not come
// here: it ends the outputs through release().
//
// How it reports failure: an output whose entry finds no free slot (more
// than kOutputEndsMax open at once) is not undone at a signal; adding says
// so (false), and nothing else changes.
#pragma once

#include <cstdint>

using EndUndo = void (*)(intptr_t arg);

constexpr int kOutputEndsMax = 32;

// Runs every entry added and not dropped. Async-signal-safe.
void output_ends_at_signal();

// One output's entry: added at its open, dropped at its close and when it
// goes (the destructor).
class EndAtSignal {
public:
    EndAtSignal() = default;
    EndAtSignal(const EndAtSignal&) = delete;
    EndAtSignal& operator=(const EndAtSignal&) = delete;
    ~EndAtSignal() { drop(); }

    // Replaces what was added before. False when the table is full.
    bool add(EndUndo undo, intptr_t arg);
    void drop();

private:
    int slot_ = -1;
};

// The replay loop. See replay.h.
#include "app/replay.h"

#include <vector>

#include "app/settings.h"
#include "app/sleep.h"
#include "console/console.h"
#include "output/output.h"
#include "wait/wait.h"

namespace {

constexpr int CR = 0x0D;
constexpr int CTRL_Z = 0x1A;

// Next character of the data, or EOF at the end of the data, at a Ctrl-Z or
// on a read error. Carriage returns are skipped here, so they are never
// stored, shown, counted or sent, whatever the platform's text mode does.
int READ_CHAR(FILE* P_file) {
    for (;;) {
        int c = std::getc(P_file);
        if (c == EOF || c == CTRL_Z) return EOF;
        if (c != CR) return c;
    }
}

class Replay {
public:
    Replay(FILE* f, const Settings& s, Output& out) : file_(f), s_(s), out_(out), buf_(size_t(s.kBlockSize)) {}
    ReplayEnd run();

private:
    // What a step of the loop says: go on, or end with this.
    struct Step {
        bool end = false;
        ReplayEnd why = ReplayEnd::KEY;
    };
    Step send_block();
    Step wait_for_queue(bool* handed);
    Step pause_after(uint64_t handed_at, bool taken);
    Step end_of_pass(bool read_any);
    static Step ended(ReplayEnd why) { return Step{true, why}; }

    FILE* file_;
    const Settings& s_;
    Output& out_;
    std::vector<char> buf_;
    int32_t Len = 0;
    uint32_t NrBytesToSend = 0;
    uint32_t NrWritten = 0;
    uint32_t NTimesFailed = 0;
    uint32_t passes_ = 0;
    bool known_empty_ = false; // the queue was empty after the last hand-over
};

// Before a hand-over: until the previous block has left. A failed query
// ends the wait, so the write is tried and its failure counted. A key ends
// a wait on a line that has stopped taking bytes (*handed false); on a line
// that drains, the wait goes on and the block goes out.
Replay::Step Replay::wait_for_queue(bool* handed) {
    *handed = true;
    // Nothing was handed over since the queue was seen empty: it still is.
    if (known_empty_) {
        known_empty_ = false;
        return {};
    }
    uint32_t last = UINT32_MAX, n = 0;
    bool key = false;
    while (out_.queued(&n) && n > 0) {
        if (key && n >= last) {
            *handed = false;
            return {};
        }
        last = n;
        Woken w = SLEEP_UNTIL(NOW_MS() + out_.drain_ms(n), !key, &out_);
        if (w == Woken::STOP) return ended(ReplayEnd::STOP);
        key = key || w == Woken::KEY;
    }
    return {};
}

// After a hand-over: one sleep to the later of the pause's end and the time
// what the line still holds needs to leave, asked once right after the
// hand-over on a line that drains at its own speed (on a pseudo-terminal
// the OS takes the block at once, and the pause alone counts). A key in the
// pause ends the replay once the pause is over, not before.
Replay::Step Replay::pause_after(uint64_t handed_at, bool taken) {
    const uint64_t pause_end = handed_at + s_.pause_ms;
    uint64_t until = pause_end;
    uint32_t n = 0;
    if (taken && out_.drains_at_line_speed() && out_.queued(&n)) {
        known_empty_ = n == 0;
        const uint64_t line_end = n > 0 ? NOW_MS() + out_.drain_ms(n) : 0;
        if (line_end > until) until = line_end;
    }
    Woken w = SLEEP_UNTIL(until, true, &out_);
    if (w == Woken::KEY) w = SLEEP_UNTIL(pause_end, false, &out_);
    if (w == Woken::STOP) return ended(ReplayEnd::STOP);
    return {};
}

// Hand the block over, mark the outcome, pause.
Replay::Step Replay::send_block() {
    bool handed = false;
    Step st = wait_for_queue(&handed);
    if (st.end) return st;
    int32_t rc = handed ? out_.hand_over(buf_.data(), Len) : 0;
    const uint64_t handed_at = NOW_MS();
    Len = 0;
    if (rc > 0) {
        NrWritten += uint32_t(rc);
        CONSOLE_PRINTF("+");
    } else {
        NTimesFailed += 1;
        CONSOLE_PRINTF("-");
    }
    return pause_after(handed_at, rc > 0);
}

Replay::Step Replay::end_of_pass(bool read_any) {
    CONSOLE_PRINTF("\n%lu bytes transmitted from %lu", static_cast<unsigned long>(NrWritten),
                   static_cast<unsigned long>(NrBytesToSend));
    CONSOLE_PRINTF("\n%lu times failed", static_cast<unsigned long>(NTimesFailed));
    std::rewind(file_); // clears end-of-file and error states
    NrWritten = 0;
    NrBytesToSend = 0;
    passes_ += 1;
    if (s_.passes != 0 && passes_ >= s_.passes) return ended(ReplayEnd::PASSES);
    // A pass without a character has had no pause and no key test: give
    // it both, so such a replay is paced and can be stopped.
    if (!read_any) {
        Step st = pause_after(NOW_MS(), false);
        if (st.end) return st;
        if (CONSOLE_KBHIT()) return ended(ReplayEnd::KEY);
    }
    return {};
}

ReplayEnd Replay::run() {
    for (;;) {
        bool read_any = false;
        for (int c; (c = READ_CHAR(file_)) != EOF;) {
            read_any = true;
            const char chr = char(c);
            if (chr == '#') {
                Step st = send_block();
                if (st.end) return st.why;
            } else {
                // A full buffer goes out as if a '#' stood here; the character
                // then starts the next block, so nothing is lost.
                if (Len == s_.kBlockSize) {
                    Step st = send_block();
                    if (st.end) return st.why;
                    if (CONSOLE_KBHIT()) return ReplayEnd::KEY;
                }
                buf_[size_t(Len)] = chr;
                Len += 1;
                NrBytesToSend += 1;
                if (!s_.quiet) CONSOLE_PRINTF("%c", chr);
            }
            if (CONSOLE_STOPPED()) return ReplayEnd::STOP;
            if (CONSOLE_KBHIT()) return ReplayEnd::KEY;
        }
        Step st = end_of_pass(read_any);
        if (st.end) return st.why;
    }
}

} // namespace

ReplayEnd RUN_DEMO(FILE* P_file, const Settings& s, Output& out) {
    if (P_file == nullptr) return ReplayEnd::KEY; // no data file: nothing to replay
    Replay r(P_file, s, out);
    return r.run();
}

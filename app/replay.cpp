// The replay loop. See replay.h.
#include "app/replay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "app/byfix.h"
#include "app/datafile.h"
#include "app/live.h"
#include "app/settings.h"
#include "app/sleep.h"
#include "app/wall_clock.h"
#include "console/console.h"
#include "output/output.h"
#include "wait/wait.h"

namespace {

// How long the wait for a queue that does not shrink sleeps: from the
// first look on, twice as long each time, up to a second, so that a stall
// costs no CPU and its end is seen within a second.
constexpr uint32_t kFirstStallMs = 20;
constexpr uint32_t kMostStallMs = 1000;
// The close's wait for a listener: one that reads nothing for this long is
// not waited for.
constexpr uint64_t kDrainGiveUpMs = 500;

constexpr int CR = 0x0D;
constexpr int CTRL_Z = 0x1A;
constexpr size_t kReadChunk = 65536; // the file is read in pieces of this
// A pass that found nothing to send waits at least this long before the
// next, whatever the pause: an empty file must not spin.
constexpr uint32_t kEmptyPassMs = 1000;
// A '#' file's first block may be longer than the block buffer: the hint on
// --by-fix waits for this much of the first pass without a '#', or its end.
constexpr uint64_t kLogHintBytes = 65536;
// Steering's + and -: the speed in powers of two, 1/64 to 64 times the start.
constexpr int kMostSpeedSteps = 6;

static_assert(Settings::kFixBlockMax == byfix::kBlockMax, "the output queue holds a block by fix");
static_assert(SETTINGS_PAUSE_MAX_MS == byfix::kMaxPauseMs, "a pause from the log's clock fits a pause");

// The output hears that a pass is over and says what it counted in it.
void pass_over(Output& out) {
    out.end_of_pass();
    for (const std::string& line : out.take_notes()) CONSOLE_REPORT(line.c_str());
}

class Replay {
public:
    Replay(FILE* f, const Settings& s, Output& out, ReplayTally* tally)
        : data_(f), s_(s), out_(out), tally_(tally), buf_(size_t(s.kBlockSize)), chunk_(kReadChunk), live_(s) {}
    ReplayEnd run();
    ReplayEnd run_by_fix();

private:
    // What a step of the loop says: go on, or end with this.
    struct Step {
        bool end = false;
        ReplayEnd why = ReplayEnd::KEY;
    };
    Step send_block();
    Step hand(const char* bytes, int32_t n, uint32_t pause, bool log_paced);
    Step wait_for_queue(bool* handed);
    Step pause_after(uint64_t handed_at, bool taken, uint32_t pause, bool log_paced);
    Step end_of_pass(bool read_any);
    static Step ended(ReplayEnd why) { return Step{true, why}; }
    Step steer();
    uint32_t scaled(uint32_t pause) const;
    bool refill(Step* st);
    int READ_CHAR(Step* st);
    void tell_if_log();
    std::string shown_name() const;
    std::string window_text() const;
    bool next_fix(byfix::Block* b, Step* st);
    Step send_fix(const byfix::Block& b);

    DataSource data_;
    const Settings& s_;
    Output& out_;
    ReplayTally* tally_;
    std::vector<char> buf_;
    int32_t Len = 0;
    // 64 bits: a pass by fix, or many passes' failures, outgrow 4 GiB.
    uint64_t NrBytesToSend = 0;
    uint64_t NrWritten = 0;
    uint64_t NTimesFailed = 0;
    uint32_t passes_ = 0;
    bool known_empty_ = false; // the queue was empty after the last hand-over
    byfix::LooksLikeLog looks_; // the '#' format's first pass, for the hint on --by-fix
    bool told_log_ = false;
    bool told_empty_ = false; // said that the passes find nothing to send
    // what has been read of the data and not yet taken
    std::vector<char> chunk_;
    size_t at_ = 0, got_ = 0;
    bool data_end_ = false;   // the pass has had the whole data
    // by fix
    byfix::Reader reader_;
    uint64_t pass_bad_ = 0;   // lines of this pass with a missing or wrong checksum
    bool told_behind_ = false;
    // --now, --only, --drop: a block is echoed as it goes, not as it is read
    LiveLines live_;
    bool handed_any_ = false; // this pass handed a block over
    // steering keys
    bool paused_ = false;
    uint32_t steps_ = 0;  // blocks asked for with n while paused, not yet sent
    int speed_steps_ = 0; // + and - so far: the speed is 2 to this power
};

void echo(const std::string& wire);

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
    const bool line = out_.drains_at_line_speed();
    uint32_t last = UINT32_MAX, n = 0, stalled_ms = 0;
    bool key = false;
    while (out_.queued(&n) && n > 0) {
        if (key && n >= last) {
            *handed = false;
            return {};
        }
        // A line that drains is given the time what it holds needs. A queue
        // that does not shrink (nobody reads a pty, flow control holds a
        // line), and one a listener empties when it likes, is looked at less
        // and less often, never less than once a second; a listener's
        // output also ends the sleep itself when its queue may have emptied
        // (take_changed).
        const bool stalled = !line || n >= last;
        stalled_ms = !stalled ? 0 : stalled_ms == 0 ? kFirstStallMs : std::min(stalled_ms * 2, kMostStallMs);
        last = n;
        uint32_t ms = stalled_ms;
        if (line) ms = stalled ? std::min(std::max(out_.drain_ms(n), stalled_ms), kMostStallMs) : out_.drain_ms(n);
        Woken w = SLEEP_UNTIL(NOW_MS() + ms, !key, &out_, true);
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
//
// A pause from the log's own clock (log_paced) that the line cannot keep
// falls behind: the block still goes whole once the line has room, and
// this is told once.
// Times here are in microseconds, so that the pause is the pause to the
// microsecond after each hand-over, not to the millisecond it fell in.
Replay::Step Replay::pause_after(uint64_t handed_at, bool taken, uint32_t pause, bool log_paced) {
    const uint64_t pause_end = handed_at + uint64_t(pause) * 1000u;
    uint64_t until = pause_end;
    uint32_t n = 0;
    if (taken && out_.drains_at_line_speed() && out_.queued(&n)) {
        known_empty_ = n == 0;
        const uint64_t line_end = n > 0 ? NOW_US() + uint64_t(out_.drain_ms(n)) * 1000u : 0;
        if (line_end > until) until = line_end;
        if (log_paced && line_end > pause_end && !told_behind_) {
            told_behind_ = true;
            CONSOLE_REPORT("nmea-replay: the line is slower than the log: blocks go out as fast as it takes "
                           "them, later than the log's time (none is dropped or cut)");
        }
    }
    Woken w = SLEEP_UNTIL_US(until, true, &out_);
    if (w == Woken::KEY) w = SLEEP_UNTIL_US(pause_end, false, &out_);
    if (w == Woken::STOP) return ended(ReplayEnd::STOP);
    return steer();
}

// Steering keys, taken at a block's boundary, after its pause: a block
// handed over always finishes, and its pause with it. Paused, the replay
// holds here, the outputs open and idle, until Space goes on, n lets one
// block go (it comes back here after that block's pause), or an end key or
// a stop ends it. A key that ends the replay is left for the caller's key
// test.
Replay::Step Replay::steer() {
    if (!s_.keys) return {};
    for (;;) {
        if (CONSOLE_KBHIT()) return {};
        for (int k; (k = CONSOLE_TAKE_STEER()) != STEER_NONE;) {
            if (k == STEER_PAUSE) {
                paused_ = !paused_;
                steps_ = 0;
            } else if (k == STEER_STEP) {
                if (paused_) ++steps_; // outside a pause a step means nothing
            } else if (k == STEER_FASTER) {
                speed_steps_ = std::min(speed_steps_ + 1, kMostSpeedSteps);
            } else if (k == STEER_SLOWER) {
                speed_steps_ = std::max(speed_steps_ - 1, -kMostSpeedSteps);
            }
        }
        if (!paused_) return {};
        if (steps_ > 0) {
            --steps_;
            return {};
        }
        if (SLEEP_UNTIL_STEER(&out_) == Woken::STOP) return ended(ReplayEnd::STOP);
    }
}

// A block's pause at the speed the steering keys set.
uint32_t Replay::scaled(uint32_t pause) const {
    if (speed_steps_ >= 0) return pause >> speed_steps_;
    return uint32_t(std::min<uint64_t>(uint64_t(pause) << -speed_steps_, SETTINGS_PAUSE_MAX_MS));
}

// Hand a block over, mark the outcome, pause.
Replay::Step Replay::hand(const char* bytes, int32_t n, uint32_t pause, bool log_paced) {
    // Nobody to take the block yet (a TCP server before its first client):
    // a key ends the replay at once, the block untried.
    if (out_.awaits_listener()) {
        Woken w = SLEEP_UNTIL_LISTENER(out_);
        if (w != Woken::TIME) return ended(w == Woken::STOP ? ReplayEnd::STOP : ReplayEnd::KEY);
    }
    bool handed = false;
    Step st = wait_for_queue(&handed);
    if (st.end) return st;
    // The pause runs from when the bytes start to leave: a hand-over that
    // takes its time (a system call of half a millisecond under Wine) is
    // inside it, not added to it.
    const uint64_t handed_at = NOW_US();
    int32_t rc = handed ? out_.hand_over(bytes, n) : 0;
    handed_any_ = true;
    if (tally_ != nullptr && n > 0) {
        tally_->tried += 1;
        tally_->taken += rc > 0 ? 1 : 0;
    }
    if (rc > 0) {
        NrWritten += uint64_t(rc);
        CONSOLE_PRINTF("+");
    } else {
        NTimesFailed += 1;
        CONSOLE_PRINTF("-");
    }
    return pause_after(handed_at, rc > 0, scaled(pause), log_paced);
}

// The '#' format's block buffer.
Replay::Step Replay::send_block() {
    const int32_t n = Len;
    Len = 0;
    if (!live_.active()) return hand(buf_.data(), n, s_.pause_ms, false);
    // A block the filter left without a sentence goes nowhere, without a pause.
    bool emptied = false;
    const std::string wire = live_.apply(buf_.data(), size_t(n), WALL_NOW_MS(), &emptied);
    if (emptied) return {};
    if (!s_.quiet) echo(wire);
    NrBytesToSend += wire.size();
    return hand(wire.data(), int32_t(wire.size()), s_.pause_ms, false);
}

// A classic run on what reads like a log of sentences: say once that
// --by-fix replays it fix by fix. Judged on the first pass only, when a
// full block went out after kLogHintBytes with no '#', and at the pass's end.
void Replay::tell_if_log() {
    if (told_log_ || s_.by_fix || passes_ > 0 || !looks_.verdict()) return;
    told_log_ = true;
    const std::string line = "nmea-replay: " + shown_name() +
                             " reads like a log of sentences, without '#' lines between blocks: "
                             "--by-fix replays it fix by fix";
    CONSOLE_REPORT(line.c_str());
}

// What has been read is taken; the next piece of the data, waited for in
// the one wait while a stream has nothing yet (a key or a stop ends that
// wait, in *st). False at the end of the data.
bool Replay::refill(Step* st) {
    at_ = got_ = 0;
    while (!data_end_) {
        switch (data_.read(chunk_.data(), chunk_.size(), &got_)) {
        case DataRead::BYTES: return true;
        case DataRead::END: data_end_ = true; break;
        case DataRead::LATER: {
            const Woken w = SLEEP_UNTIL_READABLE(data_.handle(), true, &out_);
            if (w == Woken::STOP) *st = ended(ReplayEnd::STOP);
            if (w == Woken::KEY) *st = ended(ReplayEnd::KEY);
            if (st->end) return false;
            break;
        }
        }
    }
    return false;
}

// Next character of the data, or EOF at the end of the data, at a Ctrl-Z,
// on a read error, or when a key or a stop ended a wait for the data (*st).
// Carriage returns are skipped here, so they are never stored, shown,
// counted or sent, whatever the platform's text mode does.
int Replay::READ_CHAR(Step* st) {
    for (;;) {
        int c;
        if (data_.rewindable()) {
            c = data_.get(); // a file: no further than the byte taken
            if (c == EOF) return EOF;
        } else {
            if (at_ == got_ && !refill(st)) return EOF;
            c = static_cast<unsigned char>(chunk_[at_++]);
        }
        if (c == CTRL_Z) {
            data_end_ = true;
            got_ = at_;
            return EOF;
        }
        if (c != CR) return c;
    }
}

// The data file as the messages name it.
std::string Replay::shown_name() const { return DATA_IS_STDIN(s_.data_file) ? "standard input" : s_.data_file; }

// --from and --to as the messages show them: "23:50:00.000 to 00:10:00.000".
std::string Replay::window_text() const {
    auto shown = [](int32_t ms) {
        char t[16];
        std::snprintf(t, sizeof t, "%02d:%02d:%02d.%03d", int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60),
                      int(ms % 1000));
        return std::string(t);
    };
    return (s_.from_ms >= 0 ? shown(s_.from_ms) : "the start of the day") + " to " +
           (s_.to_ms >= 0 ? shown(s_.to_ms) : "the end of the day");
}

Replay::Step Replay::end_of_pass(bool read_any) {
    // In decimal as "%lu" has them, without a long that is 32 bits on Windows.
    CONSOLE_PRINTF("\n%s bytes transmitted from %s", std::to_string(NrWritten).c_str(),
                   std::to_string(NrBytesToSend).c_str());
    CONSOLE_PRINTF("\n%s times failed", std::to_string(NTimesFailed).c_str());
    tell_if_log();
    if (pass_bad_ > 0) {
        const std::string line = "nmea-replay: checksum missing or wrong in " + std::to_string(pass_bad_) +
                                 " line(s) of this pass (sent as they stand)";
        CONSOLE_REPORT(line.c_str());
        pass_bad_ = 0;
    }
    pass_over(out_);
    // Times of now go on from the last one, plus the pause at the log's pace.
    live_.new_pass(int64_t(std::llround(s_.pause_ms * (s_.real_time ? s_.speed : 1.0))));
    NrWritten = 0;
    NrBytesToSend = 0;
    passes_ += 1;
    // Data read as it is written is there once: its one pass is the last.
    if ((s_.passes != 0 && passes_ >= s_.passes) || !data_.rewindable()) return ended(ReplayEnd::PASSES);
    data_.rewind();
    at_ = got_ = 0;
    data_end_ = false;
    // A pass without a character has had no pause and no key test: give
    // it both, at least a second, so such a replay is paced and can be
    // stopped; and say once why nothing goes out.
    // A pass that --only and --drop left without a block is one too.
    const bool filtered_out = read_any && live_.active() && !handed_any_;
    handed_any_ = false;
    read_any = read_any && !filtered_out;
    told_empty_ = told_empty_ && !read_any;
    if (!read_any) {
        if (!told_empty_) {
            told_empty_ = true;
            const std::string line = "nmea-replay: " + shown_name() +
                                     (filtered_out ? " has no sentence that --only and --drop let through: "
                                                   : " has nothing to replay (it is empty, or a Ctrl-Z comes first): ") +
                                     "its passes go on, at most one a second";
            CONSOLE_REPORT(line.c_str());
        }
        Step st = pause_after(NOW_US(), false, std::max(s_.pause_ms, kEmptyPassMs), false);
        if (st.end) return st;
        if (CONSOLE_KBHIT()) return ended(ReplayEnd::KEY);
    }
    return {};
}

ReplayEnd Replay::run() {
    for (;;) {
        bool read_any = false;
        Step waited;
        for (int c; (c = READ_CHAR(&waited)) != EOF;) {
            read_any = true;
            const char chr = char(c);
            if (chr == '#') {
                if (passes_ == 0) looks_.take(chr);
                Step st = send_block();
                if (st.end) return st.why;
            } else {
                // A full buffer goes out as if a '#' stood here; the character
                // then starts the next block, so nothing is lost.
                if (Len == s_.kBlockSize) {
                    if (NrBytesToSend >= kLogHintBytes) tell_if_log();
                    Step st = send_block();
                    if (st.end) return st.why;
                    if (CONSOLE_KBHIT()) return ReplayEnd::KEY;
                }
                if (passes_ == 0) looks_.take(chr);
                buf_[size_t(Len)] = chr;
                Len += 1;
                if (!live_.active()) {
                    NrBytesToSend += 1;
                    if (!s_.quiet) CONSOLE_PRINTF("%c", chr);
                }
            }
            if (CONSOLE_STOPPED()) return ReplayEnd::STOP;
            if (CONSOLE_KBHIT()) return ReplayEnd::KEY;
        }
        if (waited.end) return waited.why;
        Step st = end_of_pass(read_any);
        if (st.end) return st.why;
    }
}

// The next block by fix of this pass; false at the pass's end, or when a
// key or a stop ended a wait for the data (*st). The file is read in
// pieces, so a block is known whole, with the time of the one after it,
// before it goes; data read as it is written ends a line only at its LF or
// at the writer's end.
bool Replay::next_fix(byfix::Block* b, Step* st) {
    while (!reader_.next(b)) {
        if (reader_.ended()) return false;
        const bool more = refill(st);
        if (!more && st->end) return false;
        if (more) {
            reader_.feed(chunk_.data(), got_);
            at_ = got_;
        }
        // The end of the data, a read error or a Ctrl-Z end the pass alike.
        if (!more || reader_.ended()) reader_.finish();
    }
    return true;
}

// The echo shows each line ended by a line feed, as the '#' format's does;
// the wire has it ended by CR LF.
void echo(const std::string& wire) {
    size_t from = 0;
    for (size_t i = 0; i < wire.size(); ++i) {
        const bool cr_of_end = wire[i] == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n';
        if (!cr_of_end && wire[i] != '\0') continue;
        CONSOLE_PRINTF("%.*s", int(i - from), wire.data() + from);
        if (wire[i] == '\0') CONSOLE_PRINTF("%c", '\0');
        from = i + 1;
    }
    CONSOLE_PRINTF("%.*s", int(wire.size() - from), wire.data() + from);
}

Replay::Step Replay::send_fix(const byfix::Block& b) {
    pass_bad_ += b.bad_checksums;
    const int64_t log = s_.real_time ? byfix::pause_ms(b.time_ms, b.next_time_ms, s_.speed) : -1;
    const uint32_t pause = log >= 0 ? uint32_t(log) : s_.pause_ms;
    bool emptied = false;
    const std::string moved = live_.active() ? live_.apply(b.wire.data(), b.wire.size(), WALL_NOW_MS(), &emptied) : "";
    const std::string& wire = live_.active() ? moved : b.wire;
    // A fix the filter emptied is not sent; its time still paces the next.
    if (emptied) return log >= 0 ? pause_after(NOW_US(), false, scaled(pause), true) : Step{};
    if (!s_.quiet) echo(wire);
    NrBytesToSend += wire.size();
    return hand(wire.data(), int32_t(wire.size()), pause, log >= 0);
}

// As run(), a block one fix: the same marks, statistics, keys and passes.
// The key test comes after each block's pause.
ReplayEnd Replay::run_by_fix() {
    for (;;) {
        bool any = false, in_window = false;
        byfix::Block b;
        Step waited;
        while (next_fix(&b, &waited)) {
            any = true;
            if (!byfix::in_window(b.time_ms, s_.from_ms, s_.to_ms)) continue;
            in_window = true;
            Step st = send_fix(b);
            if (st.end) return st.why;
            if (CONSOLE_STOPPED()) return ReplayEnd::STOP;
            if (CONSOLE_KBHIT()) return ReplayEnd::KEY;
        }
        if (waited.end) return waited.why;
        // A window that no fix of a whole pass is in finds none in the next.
        const bool none_in_window = any && !in_window;
        if (none_in_window) {
            const std::string line = "nmea-replay: no fix of " + shown_name() + " is in the window of " +
                                     window_text() + ": nothing is sent";
            CONSOLE_REPORT(line.c_str());
            if (tally_ != nullptr) tally_->window_empty = true;
        }
        Step st = end_of_pass(any);
        if (st.end) return st.why;
        if (none_in_window) return ReplayEnd::PASSES;
        reader_.reset();
    }
}

} // namespace

bool DRAIN_FOR_CLOSE(Output& out) {
    if (out.drains_at_line_speed()) return true; // the line's own close drains it
    uint32_t last = UINT32_MAX, n = 0;
    uint64_t since = NOW_MS();
    while (out.queued(&n) && n > 0) {
        if (n < last) {
            last = n;
            since = NOW_MS();
        }
        const uint64_t give_up = since + kDrainGiveUpMs;
        if (NOW_MS() >= give_up) return true;
        if (SLEEP_UNTIL(give_up, false, &out, true) == Woken::STOP) return false;
    }
    return true;
}

ReplayEnd RUN_DEMO(FILE* P_file, const Settings& s, Output& out, ReplayTally* tally) {
    if (P_file == nullptr) return ReplayEnd::KEY; // no data file: nothing to replay
    Replay r(P_file, s, out, tally);
    const ReplayEnd end = s.by_fix ? r.run_by_fix() : r.run();
    // A pass that a key or a stop cut short is said too (a whole one was at its end).
    pass_over(out);
    return end;
}

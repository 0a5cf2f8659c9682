// The replay loop. See replay.h.
#include "app/replay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/block_count.h"
#include "app/datafile.h"
#include "app/settings.h"
#include "app/sleep.h"
#include "app/wall_clock.h"
#include "console/console.h"
#include "nmea/byfix.h"
#include "nmea/live.h"
#include "output/output.h"
#include "source/block_source.h"
#include "source/fix_source.h"
#include "source/hash_source.h"
#include "wait/wait.h"

namespace {

// How long the wait for a queue that does not shrink sleeps: from the
// first look on, twice as long each time, up to a second, so that a stall
// costs no CPU and its end is seen within a second.
constexpr uint32_t kFirstStallMs = 20;
constexpr uint32_t kMostStallMs = 1000;

constexpr size_t kReadChunk = 65536; // the file is read in pieces of this
// A pass that found nothing to send waits at least this long before the
// next, whatever the pause: an empty file must not spin.
constexpr uint32_t kEmptyPassMs = 1000;
// Steering's + and -: the speed in powers of two, 1/64 to 64 times the start.
constexpr int kMostSpeedSteps = 6;

static_assert(Settings::kFixBlockMax == byfix::kBlockMax, "the output queue holds a block by fix");
static_assert(kSettingsPauseMaxMs == byfix::kMaxPauseMs, "a pause from the log's clock fits a pause");

// The output hears that a pass is over and says what it counted in it.
void pass_over(Output& out) {
    out.end_of_pass();
    for (const std::string& line : out.take_notes()) console_report(line.c_str());
}

// The data file as the sources read it: a file through the C library, a
// stream in pieces as it is written, each read that finds nothing yet
// waited for in the one wait, where a key or a stop ends the wait.
class DataFeed final : public SourceData {
public:
    DataFeed(FILE* f, Output& out) : data_(f), out_(out), chunk_(kReadChunk) {}
    int byte() override {
        if (data_.rewindable()) {
            const int b = data_.get(); // a file: no further than the byte taken
            return b == EOF ? kEnd : b;
        }
        if (at_ == got_) {
            const Got g = refill();
            if (g != Got::BYTES) return g == Got::KEY ? kKey : g == Got::STOP ? kStop : kEnd;
        }
        return static_cast<unsigned char>(chunk_[at_++]);
    }
    Got piece(const char** p, size_t* n) override {
        const Got g = refill();
        if (g != Got::BYTES) return g;
        *p = chunk_.data();
        *n = got_;
        at_ = got_;
        return g;
    }
    bool rewind() override {
        if (!data_.rewindable()) return false;
        data_.rewind();
        at_ = got_ = 0;
        data_end_ = false;
        return true;
    }

private:
    // What has been read is taken; the next piece of the data.
    Got refill() {
        at_ = got_ = 0;
        while (!data_end_) {
            switch (data_.read(chunk_.data(), chunk_.size(), &got_)) {
            case DataRead::BYTES: return Got::BYTES;
            case DataRead::END: data_end_ = true; break;
            case DataRead::LATER: {
                const Woken w = sleep_until_readable(data_.handle(), true, &out_);
                if (w == Woken::STOP) return Got::STOP;
                if (w == Woken::KEY) return Got::KEY;
                break;
            }
            }
        }
        return Got::END;
    }

    DataSource data_;
    Output& out_;
    // what has been read of the data and not yet taken
    std::vector<char> chunk_;
    size_t at_ = 0, got_ = 0;
    bool data_end_ = false; // the pass has had the whole data
};

// The one replay loop, over a block source (source/block_source.h).
class Replay {
public:
    Replay(BlockSource& src, LiveLines& live, const Settings& s, Output& out, ReplayTally* tally, std::string name)
        : src_(src), s_(s), out_(out), tally_(tally), name_(std::move(name)), live_(live) {}
    ReplayEnd run();
    // The replay ended within a pass, which the outputs have not yet heard is over.
    bool cut_a_pass() const { return in_pass_; }
    StatusFigures status_; // what the status line shows: its k and the log's time are set as blocks go
    void show_status();

private:
    // What a step of the loop says: go on, or end with this.
    struct Step {
        bool end = false;
        ReplayEnd why = ReplayEnd::KEY;
    };
    Step send(const SourceBlock& b);
    Step hand(const char* bytes, int32_t n, uint32_t pause, bool log_paced);
    Step wait_for_queue(bool* handed);
    Step pause_after(uint64_t handed_at, bool taken, uint32_t pause, bool log_paced);
    Step end_of_pass();
    static Step ended(ReplayEnd why) { return Step{true, why}; }
    Step steer();
    uint32_t scaled(uint32_t pause) const;

    BlockSource& src_;
    const Settings& s_;
    Output& out_;
    ReplayTally* tally_;
    const std::string name_; // the data file as the messages name it
    SourcePass pass_; // the pass, and what "from" counts in it
    // 64 bits, "from" too: a pass by fix, or many passes' failures, outgrow 4 GiB.
    uint64_t NrWritten = 0;
    uint64_t NTimesFailed = 0;
    bool in_pass_ = false;     // a pass has begun that the outputs have not heard end
    bool known_empty_ = false; // the queue was empty after the last hand-over
    bool told_empty_ = false;  // said that the passes find nothing to send
    bool told_behind_ = false;
    // --now, --only, --drop: a block is echoed as it goes, not as it is read
    LiveLines& live_;
    bool handed_any_ = false; // this pass handed a block over
    // steering keys
    bool paused_ = false;
    uint32_t steps_ = 0;  // blocks asked for with n while paused, not yet sent
    int speed_steps_ = 0; // + and - so far: the speed is 2 to this power
};

void echo(const char* wire, size_t n);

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
        Woken w = sleep_until(now_ms() + ms, !key, &out_, true);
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
        const uint64_t line_end = n > 0 ? now_us() + uint64_t(out_.drain_ms(n)) * 1000u : 0;
        if (line_end > until) until = line_end;
        if (log_paced && line_end > pause_end && !told_behind_) {
            told_behind_ = true;
            console_report("nmea-replay: the line is slower than the log: blocks go out as fast as it takes "
                           "them, later than the log's time (none is dropped or cut)");
        }
    }
    Woken w = sleep_until_us(until, true, &out_);
    if (w == Woken::KEY) w = sleep_until_us(pause_end, false, &out_);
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
        if (console_kbhit()) return {};
        for (int k; (k = console_take_steer()) != STEER_NONE;) {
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
        show_status();
        if (sleep_until_steer(&out_) == Woken::STOP) return ended(ReplayEnd::STOP);
    }
}

void Replay::show_status() {
    status_.pass = pass_.number + 1;
    status_.passes = s_.passes;
    status_.by_fix = s_.by_fix;
    status_.speed = s_.by_fix && s_.real_time ? std::ldexp(s_.speed, speed_steps_) : 0;
    status_.pause_ms = scaled(s_.pause_ms);
    status_.paused = paused_;
    console_status(status_);
}

// A block's pause at the speed the steering keys set.
uint32_t Replay::scaled(uint32_t pause) const {
    if (speed_steps_ >= 0) return pause >> speed_steps_;
    return uint32_t(std::min<uint64_t>(uint64_t(pause) << -speed_steps_, kSettingsPauseMaxMs));
}

// Hand a block over, mark the outcome, pause.
Replay::Step Replay::hand(const char* bytes, int32_t n, uint32_t pause, bool log_paced) {
    show_status();
    // Nobody to take the block yet (a TCP server before its first client):
    // a key ends the replay at once, the block untried.
    if (out_.awaits_listener()) {
        Woken w = sleep_until_listener(out_);
        if (w != Woken::TIME) return ended(w == Woken::STOP ? ReplayEnd::STOP : ReplayEnd::KEY);
    }
    bool handed = false;
    Step st = wait_for_queue(&handed);
    if (st.end) return st;
    // A key ended the wait for a line that stopped taking bytes: the block
    // is not handed over, and without a hand-over there is no pause to keep.
    if (!handed) {
        if (tally_ != nullptr && n > 0) tally_->tried += 1;
        NTimesFailed += 1;
        console_printf("-");
        return ended(ReplayEnd::KEY);
    }
    // The pause runs from when the bytes start to leave: a hand-over that
    // takes its time (a system call of half a millisecond under Wine) is
    // inside it, not added to it.
    const uint64_t handed_at = now_us();
    int32_t rc = out_.hand_over(bytes, n);
    handed_any_ = true;
    if (tally_ != nullptr && n > 0) {
        tally_->tried += 1;
        tally_->taken += rc > 0 ? 1 : 0;
    }
    if (rc > 0) {
        NrWritten += uint64_t(rc);
        console_printf("+");
    } else {
        NTimesFailed += 1;
        console_printf("-");
    }
    return pause_after(handed_at, rc > 0, scaled(pause), log_paced);
}

// A block as it goes: as the source gives it, or as --now, --only and
// --drop make it, then echoed and counted unless the source did that as it
// read. A block the filter left without a sentence is not sent; a pause
// from the log's clock is still kept, and none else.
Replay::Step Replay::send(const SourceBlock& b) {
    status_.k += 1; // every block of the pass, sent or left empty by the filter, as the count counts them
    const bool log_paced = b.log_pause_ms >= 0;
    const uint32_t pause = log_paced ? uint32_t(b.log_pause_ms) : s_.pause_ms;
    status_.log_ms = b.log_ms;
    if (b.echoed) return hand(b.bytes, int32_t(b.size), pause, log_paced);
    bool emptied = false;
    const std::string moved = live_.active() ? live_.apply(b.bytes, b.size, wall_now_ms(), &emptied) : "";
    if (emptied) return log_paced ? pause_after(now_us(), false, scaled(pause), true) : Step{};
    const char* wire = live_.active() ? moved.data() : b.bytes;
    const size_t n = live_.active() ? moved.size() : b.size;
    if (!s_.quiet) echo(wire, n);
    pass_.from += n;
    return hand(wire, int32_t(n), pause, log_paced);
}

// The pass's statistics, what the source and the output have to say of
// it, then the next pass from the start of the data.
Replay::Step Replay::end_of_pass() {
    // In decimal as "%lu" has them, without a long that is 32 bits on Windows.
    console_printf("\n%s bytes transmitted from %s", std::to_string(NrWritten).c_str(),
                   std::to_string(pass_.from).c_str());
    console_printf("\n%s times failed", std::to_string(NTimesFailed).c_str());
    src_.end_of_pass(pass_);
    pass_over(out_);
    in_pass_ = false;
    // Times of now go on from the last one, plus the pause at the log's pace.
    live_.new_pass(int64_t(std::llround(s_.pause_ms * (s_.real_time ? s_.speed : 1.0))));
    NrWritten = 0;
    const bool none_ever = pass_.none_ever;
    if (none_ever && tally_ != nullptr) tally_->window_empty = true;
    bool read_any = pass_.read_any;
    pass_ = SourcePass{pass_.number + 1};
    status_.k = 0;
    // Data read as it is written is there once: its one pass is the last.
    if ((s_.passes != 0 && pass_.number >= s_.passes) || !src_.rewind()) return ended(ReplayEnd::PASSES);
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
            const std::string line = "nmea-replay: " + name_ +
                                     (filtered_out ? " has no sentence that --only and --drop let through: "
                                                   : " has nothing to replay (it is empty, or a Ctrl-Z comes first): ") +
                                     "its passes go on, at most one a second";
            console_report(line.c_str());
        }
        Step st = pause_after(now_us(), false, std::max(s_.pause_ms, kEmptyPassMs), false);
        if (st.end) return st;
        if (console_kbhit()) return ended(ReplayEnd::KEY);
    }
    // A window no fix is in finds none in the next pass either.
    if (none_ever) return ended(ReplayEnd::PASSES);
    return {};
}

ReplayEnd Replay::run() {
    for (;;) {
        SourceBlock b;
        in_pass_ = true;
        const SourceNext next = src_.next(&b, pass_);
        if (next == SourceNext::KEY) return ReplayEnd::KEY;
        if (next == SourceNext::STOP) return ReplayEnd::STOP;
        if (next == SourceNext::PASS_END) {
            const Step st = end_of_pass();
            if (st.end) return st.why;
            continue;
        }
        const Step st = send(b);
        if (st.end) return st.why;
        // At the block's boundary, after its pause; after a block a full
        // buffer cut, the source asks for a stop once the byte that cut it
        // is echoed.
        if (!b.cut && console_stopped()) return ReplayEnd::STOP;
        if (console_kbhit()) return ReplayEnd::KEY;
    }
}

// The echo shows each line ended by a line feed, as the '#' format's does;
// the wire has it ended by CR LF.
void echo(const char* wire, size_t n) {
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
        const bool cr_of_end = wire[i] == '\r' && i + 1 < n && wire[i + 1] == '\n';
        if (!cr_of_end && wire[i] != '\0') continue;
        console_printf("%.*s", int(i - from), wire + from);
        if (wire[i] == '\0') console_printf("%c", '\0');
        from = i + 1;
    }
    console_printf("%.*s", int(n - from), wire + from);
}

// The data file as the messages name it.
std::string shown_name(const Settings& s) { return data_is_stdin(s.data_file) ? "standard input" : s.data_file; }

// The source the settings ask for. A new source is a new file in source/
// and a line here; the loop stays as it is.
std::unique_ptr<BlockSource> source_for(const Settings& s, SourceData& data, const LiveLines& live) {
    if (s.by_fix)
        return std::make_unique<FixSource>(
            data, FixSource::Options{s.real_time, s.speed, s.from_ms, s.to_ms, shown_name(s)});
    // With --now, --only or --drop the loop echoes and counts a block as it goes.
    return std::make_unique<HashSource>(
        data, HashSource::Options{size_t(Settings::kBlockSize), !live.active(), s.quiet, shown_name(s)});
}

} // namespace

ReplayEnd RUN_DEMO(FILE* P_file, const Settings& s, Output& out, ReplayTally* tally) {
    if (P_file == nullptr) return ReplayEnd::KEY; // no data file: nothing to replay
    const uint64_t total = console_status_wanted() ? count_blocks(P_file, s) : 0; // before the replay reads it
    DataFeed data(P_file, out);
    LiveLines live(s.now, s.only, s.drop);
    std::unique_ptr<BlockSource> src = source_for(s, data, live);
    Replay r(*src, live, s, out, tally, shown_name(s));
    r.status_.total = total;
    r.show_status();
    const ReplayEnd end = r.run();
    // A pass that a key or a stop cut short is said too; a whole one was, at its end.
    if (r.cut_a_pass()) pass_over(out);
    return end;
}

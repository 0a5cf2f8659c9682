// One output over several. See fan_output.h.
#include "output/fan_output.h"

#include <algorithm>
#include <string>

#include "wait/wait.h"

namespace {

const std::string kMe = "nmea-replay: ";

struct Member {
    std::unique_ptr<Output> out;
    bool line = false;
    bool in_pace = true;
    uint32_t held = 0;       // what it held at the last look (queued)
    uint64_t leave_at = 0;   // still holding a block then, it leaves the pace
    uint64_t missed = 0;     // blocks missed since it left the pace
    uint64_t took = 0, refused = 0, dropped = 0; // this pass
};

class FanOutput final : public Output {
public:
    explicit FanOutput(std::vector<FanMember> members) {
        for (FanMember& f : members) {
            Member m;
            m.out = std::move(f.out);
            m.line = f.line;
            members_.push_back(std::move(m));
        }
    }

    OutStep open() override {
        OutStep first = OutStep::NONE;
        for (size_t i = 0; i < members_.size(); ++i) {
            const OutStep step = members_[i].out->open();
            if (i == 0) first = step;
        }
        return first;
    }

    // Each member's state that says something, side by side.
    std::string state() const override {
        std::string all;
        for (const Member& m : members_) {
            const std::string one = m.out->state();
            if (!one.empty()) all += (all.empty() ? "" : "  ") + one;
        }
        return all;
    }
    std::string describe() const override {
        std::string d;
        for (const Member& m : members_) d += (d.empty() ? "" : " + ") + m.out->describe();
        return d;
    }

    // The most a line member in the pace holds; one that has held its block
    // too long leaves the pace here, so the wait for the queue ends for the
    // others. False only when no line member could tell.
    bool queued(uint32_t* n) override {
        uint32_t most = 0;
        bool any_line = false, known = false;
        for (Member& m : members_) {
            m.held = 0;
            if (!m.line || !m.in_pace) continue;
            any_line = true;
            uint32_t q = 0;
            if (!m.out->queued(&q)) continue;
            known = true;
            if (q > 0 && m.leave_at != 0 && now_ms() >= m.leave_at) {
                leave(m);
                continue;
            }
            m.held = q;
            most = std::max(most, q);
        }
        *n = most;
        return known || !any_line;
    }

    uint32_t drain_ms(uint32_t n) const override {
        uint32_t ms = 1;
        for (const Member& m : members_)
            if (m.held > 0 && m.out->drains_at_line_speed()) ms = std::max(ms, m.out->drain_ms(m.held));
        (void)n;
        return ms;
    }

    bool drains_at_line_speed() const override {
        for (const Member& m : members_)
            if (m.line && m.in_pace && m.out->drains_at_line_speed()) return true;
        return false;
    }

    bool awaits_listener() const override {
        for (const Member& m : members_)
            if (!m.out->awaits_listener()) return false;
        return !members_.empty();
    }

    int32_t hand_over(const char* bytes, int32_t n) override {
        if (n <= 0) {
            int32_t first = 0;
            for (size_t i = 0; i < members_.size(); ++i) {
                const int32_t rc = members_[i].out->hand_over(bytes, n);
                if (i == 0) first = rc;
            }
            return first;
        }
        handed_ = true;
        bool all = true, some = false;
        for (Member& m : members_) {
            if (!m.in_pace && !back_in_pace(m)) {
                ++m.missed;
                ++m.dropped;
                all = false;
                continue;
            }
            const int32_t rc = m.out->hand_over(bytes, n);
            if (rc == n) {
                ++m.took;
                some = true;
                if (m.line) m.leave_at = now_ms() + m.out->drain_ms(uint32_t(n)) + kFanLeaveMs;
            } else {
                ++m.refused;
                all = false;
            }
        }
        if (some && !all) ++in_part_;
        return all ? n : 0;
    }

    // Each member drains as it does alone, the lines first, in rounds of
    // the one wait; a stop during any of them ends the whole drain.
    bool drain_for_close(DrainRound round) override {
        for (bool draining : {true, false})
            for (Member& m : members_)
                if (m.out->drains_at_line_speed() == draining && !m.out->drain_for_close(round)) return false;
        return true;
    }

    // The members whose close drains their line close first: meanwhile
    // the readers of the others (a pty) read what they still hold.
    bool close() override {
        bool first = true;
        for (bool draining : {true, false})
            for (size_t i = 0; i < members_.size(); ++i) {
                if (members_[i].out->drains_at_line_speed() != draining) continue;
                const bool closed = members_[i].out->close();
                if (i == 0) first = closed;
            }
        return first;
    }

    void release() override {
        for (Member& m : members_) m.out->release();
    }

    std::vector<std::string> explain() const override {
        std::vector<std::string> lines;
        for (const Member& m : members_)
            for (std::string& l : m.out->explain()) lines.push_back(std::move(l));
        return lines;
    }

    std::vector<std::string> take_notes() override {
        std::vector<std::string> notes;
        for (Member& m : members_)
            for (std::string& l : m.out->take_notes()) notes.push_back(std::move(l));
        for (std::string& l : notes_) notes.push_back(std::move(l));
        notes_.clear();
        return notes;
    }

    // Each member's own notes of the pass come first, then one line each.
    void end_of_pass() override {
        for (Member& m : members_) m.out->end_of_pass();
        if (!handed_) return; // a pass cut short before a block: nothing new to say
        handed_ = false;
        for (Member& m : members_) {
            std::string line = kMe + m.out->describe() + ": " + counted(m.took, "block") + " taken, " +
                               std::to_string(m.refused) + " refused, " + std::to_string(m.dropped) + " dropped";
            if (!m.in_pace) line += ", out of the pace";
            const int32_t clients = m.out->clients();
            if (clients >= 0) line += ", " + counted(uint64_t(clients), "client");
            notes_.push_back(line);
            m.took = m.refused = m.dropped = 0;
        }
    }

    // A member that holds the pace is looked at again when it is due to
    // leave it, so the wait for the queue ends then, not a round later.
    // Once that time has passed it pulls no round in: a sleep that does
    // not ask for the queue (the pause) must not spin on it.
    void arm(WaitSet& set, uint64_t* wake_at_ms) override {
        const uint64_t now = now_ms();
        for (Member& m : members_) {
            m.out->arm(set, wake_at_ms);
            if (holds(m) && m.leave_at > now && m.leave_at < *wake_at_ms) *wake_at_ms = m.leave_at;
        }
    }
    void serve(const WaitSet& set) override {
        for (Member& m : members_) m.out->serve(set);
    }
    bool take_changed() override {
        bool changed = false;
        for (Member& m : members_) changed = m.out->take_changed() || changed || (holds(m) && now_ms() >= m.leave_at);
        return changed;
    }

    uint64_t taken_in_part() const override { return in_part_; }

private:
    static bool holds(const Member& m) { return m.line && m.in_pace && m.held > 0 && m.leave_at != 0; }

    void leave(Member& m) {
        m.in_pace = false;
        m.missed = 0;
        notes_.push_back(kMe + m.out->describe() + " holds its block " + std::to_string(kFanLeaveMs / 1000) +
                         " s past its line time: it leaves the pace, the other outputs go on; it gets whole "
                         "blocks again once it has taken what it holds");
    }

    // Out of the pace: back once its queue has emptied (or cannot be told,
    // so that its hand-over is tried and counted).
    bool back_in_pace(Member& m) {
        uint32_t q = 0;
        if (m.out->queued(&q) && q > 0) return false;
        m.in_pace = true;
        notes_.push_back(kMe + m.out->describe() + " is back in the pace, from this block on; it missed " +
                         counted(m.missed, "block"));
        return true;
    }

    std::vector<Member> members_;
    std::vector<std::string> notes_;
    uint64_t in_part_ = 0;
    bool handed_ = false; // a block was handed over since the last pass's end
};

} // namespace

std::unique_ptr<Output> make_fan_output(std::vector<FanMember> members) {
    return std::make_unique<FanOutput>(std::move(members));
}

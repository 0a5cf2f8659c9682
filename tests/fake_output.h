// The one stand-in of an output: records the blocks handed over and when,
// takes or refuses them as the test says, and reports a queue that drains
// at the line's speed on the fake clock (tests/fake_sleep.h), or not at all.
#pragma once

#include <string>
#include <vector>

#include "output/output.h"
#include "tests/fake_sleep.h"

class FakeOutput : public Output {
public:
    bool takes = true;        // hand_over takes whole blocks
    bool drains = true;       // the queue empties at 10 bits a byte
    bool query_fails = false; // queued() cannot tell
    bool listener = false;    // a listener reads each block at once (a pty), not a line
    uint32_t baud = 4800;
    bool keep = true;         // blocks keeps each block's bytes (a long run counts them only)
    uint64_t bytes = 0;       // all handed over
    std::vector<std::string> blocks;
    std::vector<uint64_t> handed_at;
    int queries = 0;
    std::string name = "FAKE:4800,n,8,1"; // the mode string
    bool awaits = false;      // awaits_listener's answer
    int32_t clients_now = -1; // clients' answer
    std::string state_now;    // state's answer
    int passes_heard = 0;     // end_of_pass calls

    OutStep open() override { return OutStep::NONE; }
    std::string describe() const override { return name; }
    bool awaits_listener() const override { return awaits; }
    int32_t clients() const override { return clients_now; }
    std::string state() const override { return state_now; }
    bool queued(uint32_t* n) override {
        ++queries;
        if (query_fails) return false;
        if (listener && drains) return *n = 0, true;
        const uint64_t gone = (fakesleep::now - sent_at_) * baud / 10000; // bytes the line sent since
        *n = drains ? uint32_t(gone >= sent_ ? 0 : sent_ - gone) : stuck_;
        return true;
    }
    uint32_t drain_ms(uint32_t n) const override { return line_ms(n, baud); }
    bool drains_at_line_speed() const override { return !listener; }
    int32_t hand_over(const char* bytes, int32_t n) override {
        if (keep) blocks.emplace_back(bytes, size_t(n)), handed_at.push_back(fakesleep::now);
        this->bytes += uint64_t(n < 0 ? 0 : n);
        if (!takes || n <= 0) return takes ? 0 : -20;
        uint32_t left = 0;
        queued(&left);
        --queries;
        sent_ = left + uint32_t(n);
        sent_at_ = fakesleep::now;
        stuck_ += uint32_t(n);
        return n;
    }
    void end_of_pass() override { ++passes_heard; }
    bool close() override { return true; }
    std::vector<std::string> explain() const override { return {}; }

private:
    uint32_t sent_ = 0;      // bytes on the line at sent_at_
    uint64_t sent_at_ = 0;
    uint32_t stuck_ = 0;     // what a line that never drains holds
};

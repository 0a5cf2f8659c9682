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
    uint32_t baud = 4800;
    std::vector<std::string> blocks;
    std::vector<uint64_t> handed_at;

    OutStep open() override { return OutStep::NONE; }
    std::string describe() const override { return "FAKE:4800,n,8,1"; }
    bool queued(uint32_t* n) override {
        if (query_fails) return false;
        uint64_t left_ms = line_free_ > fakesleep::now ? line_free_ - fakesleep::now : 0;
        *n = drains ? uint32_t(left_ms * baud / 10000) + (left_ms > 0 ? 1 : 0) : stuck_;
        return true;
    }
    uint32_t drain_ms(uint32_t n) const override {
        uint32_t ms = uint32_t((uint64_t(n) * 10000 + baud - 1) / baud);
        return ms < 1 ? 1 : ms;
    }
    int32_t hand_over(const char* bytes, int32_t n) override {
        blocks.emplace_back(bytes, size_t(n));
        handed_at.push_back(fakesleep::now);
        if (!takes || n <= 0) return takes ? 0 : -20;
        line_free_ = fakesleep::now + drain_ms(uint32_t(n));
        stuck_ += uint32_t(n);
        return n;
    }
    bool close() override { return true; }
    std::vector<std::string> explain() const override { return {}; }

private:
    uint64_t line_free_ = 0; // when the line has sent all it was given
    uint32_t stuck_ = 0;     // what a line that never drains holds
};

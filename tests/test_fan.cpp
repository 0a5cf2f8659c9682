// Several outputs as one: the fan on its own, and under the real replay loop
// with stand-in outputs, console and clock, so that a stall of seconds costs
// nothing and every hand-over is seen with its time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/replay.h"
#include "app/settings.h"
#include "output/fan_output.h"
#include "tests/fake_console.h"
#include "tests/fake_output.h"
#include "tests/fake_sleep.h"
#include "tests/named.h"

namespace {

constexpr uint32_t kPause = 1200;
constexpr int kBlocks = 6; // a pass
constexpr uint32_t kPasses = 2;

std::string block(int i) { return "$GPGGA,00000" + std::to_string(i) + "*00\n"; }

std::string data() {
    std::string d;
    for (int i = 0; i < kBlocks; ++i) d += block(i) + "#";
    return d;
}

// What kind of member a case puts in the fan.
enum class Kind { LINE, PTY, NET };

struct Spec {
    Kind kind;
    bool takes = true;       // takes its blocks
    bool stuck = false;      // its queue does not empty...
    uint64_t frees_at = 0;   // ...until this time on the clock (0: never)
};

struct FanCase {
    const char* name;
    std::vector<Spec> members;
    const char* marks;                   // the replay's marks, both passes
    std::vector<std::vector<int>> got;   // the blocks (of the pass) each member got, in order, both passes
    std::vector<std::pair<const char*, size_t>> said; // text on stderr, and how often
    bool paced_by_line_alone;            // every hand-over to the first member a pause after the last
                                         // (false: from the second on, after a stalled member left)
};

void PrintTo(const FanCase& c, std::ostream* os) { *os << c.name; }

std::vector<int> all() {
    std::vector<int> v;
    for (uint32_t p = 0; p < kPasses; ++p)
        for (int i = 0; i < kBlocks; ++i) v.push_back(i);
    return v;
}

class Fan : public ::testing::TestWithParam<FanCase> {
protected:
    void SetUp() override {
        g_console = FakeConsole();
        fakesleep::reset();
    }
};

TEST_P(Fan, EveryMemberGetsWholeBlocksAndOnlyTheLineOutputsHoldThePace) {
    const FanCase& c = GetParam();
    std::vector<FakeOutput*> outs;
    std::vector<FanMember> members;
    for (size_t i = 0; i < c.members.size(); ++i) {
        const Spec& sp = c.members[i];
        auto o = std::make_unique<FakeOutput>();
        o->name = "OUT" + std::to_string(i);
        o->takes = sp.takes;
        o->listener = sp.kind != Kind::LINE;
        o->drains = !sp.stuck;
        outs.push_back(o.get());
        members.push_back({std::move(o), sp.kind != Kind::NET});
    }
    fakesleep::on_sleep = [&] {
        for (size_t i = 0; i < c.members.size(); ++i)
            if (c.members[i].frees_at != 0 && fakesleep::now >= c.members[i].frees_at) outs[i]->drains = true;
    };
    std::unique_ptr<Output> fan = make_fan_output(std::move(members));
    Settings s;
    s.quiet = true;
    s.passes = kPasses;
    s.pause_ms = kPause;
    FILE* f = std::tmpfile();
    const std::string d = data();
    std::fwrite(d.data(), 1, d.size(), f);
    std::rewind(f);
    ReplayTally tally;
    EXPECT_EQ(RUN_DEMO(f, s, *fan, &tally), ReplayEnd::PASSES);
    std::fclose(f);

    std::string marks;
    for (char ch : g_console.text)
        if (ch == '+' || ch == '-') marks += ch;
    EXPECT_EQ(marks, c.marks);
    EXPECT_EQ(tally.taken, uint64_t(std::count(marks.begin(), marks.end(), '+')));
    ASSERT_EQ(c.got.size(), outs.size());
    for (size_t i = 0; i < outs.size(); ++i) {
        std::vector<std::string> want;
        for (int b : c.got[i]) want.push_back(block(b));
        EXPECT_EQ(outs[i]->blocks, want) << "member " << i;
    }
    std::string reports;
    for (const std::string& r : g_console.reports) reports += r + "\n";
    for (const auto& line : c.said) {
        size_t n = 0;
        for (size_t at = reports.find(line.first); at != std::string::npos; at = reports.find(line.first, at + 1)) ++n;
        EXPECT_EQ(n, line.second) << line.first << "\nin:\n" << reports;
    }
    EXPECT_EQ(reports.find("0 blocks taken, 0 refused, 0 dropped"), std::string::npos) << "a pass of nothing said";
    // The line's blocks a pause apart: all of them, or from the stalled
    // member's leave on (its one late block within a second of the bound).
    const std::vector<uint64_t>& at = outs[0]->handed_at;
    ASSERT_GE(at.size(), 2u);
    if (!c.paced_by_line_alone) {
        EXPECT_GT(at[1] - at[0], kFanLeaveMs);
        EXPECT_LE(at[1] - at[0], kFanLeaveMs + 1000 + 36);
    }
    for (size_t i = c.paced_by_line_alone ? 1 : 2; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], kPause) << "block " << i;
}

// A stalled pty leaves the pace once its first block (17 bytes, at 1000)
// is 2 s past its line time (36 ms at 4800 baud), seen by the replay's
// wait for the queue at its next look (3461); the line goes on from there
// a pause apart, the pty gets nothing while it holds bytes, and comes back
// whole with the first block after it is read at 11000 (the third of the
// second pass, at 11861).
INSTANTIATE_TEST_SUITE_P(
    Cases, Fan,
    ::testing::Values(
        FanCase{"AllTake",
                {{Kind::LINE}, {Kind::PTY}, {Kind::NET}},
                "++++++++++++",
                {all(), all(), all()},
                {{"nmea-replay: OUT0: 6 blocks taken, 0 refused, 0 dropped\n"
                  "nmea-replay: OUT1: 6 blocks taken, 0 refused, 0 dropped\n"
                  "nmea-replay: OUT2: 6 blocks taken, 0 refused, 0 dropped\n", kPasses}},
                true},
        FanCase{"OneRefuses",
                {{Kind::LINE}, {Kind::NET, false}},
                "------------",
                {all(), all()},
                {{"nmea-replay: OUT0: 6 blocks taken, 0 refused, 0 dropped\n"
                  "nmea-replay: OUT1: 0 blocks taken, 6 refused, 0 dropped\n", kPasses}},
                true},
        FanCase{"AStalledPtyLeavesThePaceAndComesBackWholeFromABoundary",
                {{Kind::LINE}, {Kind::PTY, true, true, 11000}},
                "+-------++++",
                {all(), {0, 2, 3, 4, 5}},
                {{"nmea-replay: OUT1 holds its block 2 s past its line time: it leaves the pace", 1},
                 {"nmea-replay: OUT1 is back in the pace, from this block on; it missed 7 blocks\n", 1},
                 {"nmea-replay: OUT1: 1 block taken, 0 refused, 5 dropped, out of the pace\n", 1},
                 {"nmea-replay: OUT1: 4 blocks taken, 0 refused, 2 dropped\n", 1}},
                false},
        FanCase{"AStuckNetworkOutputNeverHoldsThePace",
                {{Kind::LINE}, {Kind::NET, true, true}},
                "++++++++++++",
                {all(), all()},
                {{"nmea-replay: OUT1: 6 blocks taken, 0 refused, 0 dropped\n", kPasses},
                 {"leaves the pace", 0}},
                true}),
    ByName());

TEST(FanOutput, DescribesEveryMemberJoinedAndStartsWhenTheFirstIsReady) {
    std::vector<FakeOutput*> outs;
    std::vector<FanMember> members;
    for (const char* name : {"/dev/ttyUSB0:4800,n,8,1", "tcp:127.0.0.1:10110,wait", "udp:10.0.0.7:10110"}) {
        auto o = std::make_unique<FakeOutput>();
        o->name = name;
        o->awaits = true;
        outs.push_back(o.get());
        members.push_back({std::move(o), false});
    }
    std::unique_ptr<Output> fan = make_fan_output(std::move(members));
    EXPECT_EQ(fan->describe(), "/dev/ttyUSB0:4800,n,8,1 + tcp:127.0.0.1:10110,wait + udp:10.0.0.7:10110");
    EXPECT_TRUE(fan->awaits_listener()) << "no member is ready";
    outs[2]->awaits = false;
    EXPECT_FALSE(fan->awaits_listener()) << "the last member is ready";
    outs[2]->awaits = true;
    outs[0]->awaits = false;
    EXPECT_FALSE(fan->awaits_listener()) << "the first member is ready";
    // The status line's state: each member's that says something, in order.
    outs[0]->state_now = "port: open";
    outs[1]->state_now = "tcp: 2 clients";
    EXPECT_EQ(fan->state(), "port: open  tcp: 2 clients");
}

// The run's "nothing sent" looks past the marks: a block one member took is
// a block sent, however many others refused it.
TEST(FanOutput, CountsBlocksThatOnlySomeMembersTook) {
    fakesleep::reset();
    std::vector<FakeOutput*> outs;
    std::vector<FanMember> members;
    for (bool takes : {false, true, false}) {
        auto o = std::make_unique<FakeOutput>();
        o->takes = takes;
        outs.push_back(o.get());
        members.push_back({std::move(o), true});
    }
    std::unique_ptr<Output> fan = make_fan_output(std::move(members));
    const std::string b = block(1);
    EXPECT_LE(fan->hand_over(b.data(), int32_t(b.size())), 0);
    EXPECT_EQ(fan->taken_in_part(), 1u);
    outs[1]->takes = false;
    EXPECT_LE(fan->hand_over(b.data(), int32_t(b.size())), 0);
    EXPECT_EQ(fan->taken_in_part(), 1u) << "taken by none";
    for (FakeOutput* o : outs) o->takes = true;
    EXPECT_EQ(fan->hand_over(b.data(), int32_t(b.size())), int32_t(b.size()));
    EXPECT_EQ(fan->taken_in_part(), 1u) << "taken by all: a + block";
}

// The wait ends when a member that holds the pace is due to leave it, and
// not again once that time has passed: a pause must not spin on it.
TEST(FanOutput, WakesTheWaitWhenAMemberIsDueToLeaveThePaceAndOnlyThen) {
    fakesleep::reset(1000);
    std::vector<FanMember> members;
    auto line = std::make_unique<FakeOutput>();
    auto stuck = std::make_unique<FakeOutput>();
    stuck->listener = true;
    stuck->drains = false;
    members.push_back({std::move(line), true});
    members.push_back({std::move(stuck), true});
    std::unique_ptr<Output> fan = make_fan_output(std::move(members));
    const std::string b = block(1); // 17 bytes: 36 ms at 4800 baud
    ASSERT_EQ(fan->hand_over(b.data(), int32_t(b.size())), int32_t(b.size()));
    fakesleep::now = 1500;
    uint32_t n = 0;
    ASSERT_TRUE(fan->queued(&n));
    EXPECT_EQ(n, b.size()) << "the stuck member holds the pace";
    WaitSet set;
    uint64_t wake = UINT64_MAX;
    fan->arm(set, &wake);
    EXPECT_EQ(wake, 1000u + 36u + kFanLeaveMs);
    EXPECT_FALSE(fan->take_changed());
    fakesleep::now = wake + 1;
    wake = UINT64_MAX;
    fan->arm(set, &wake);
    EXPECT_EQ(wake, UINT64_MAX) << "a deadline in the past pulls every round in";
    EXPECT_TRUE(fan->take_changed()) << "the wait for the queue looks again";
    ASSERT_TRUE(fan->queued(&n));
    EXPECT_EQ(n, 0u) << "it left the pace";
}

} // namespace

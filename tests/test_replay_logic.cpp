// The replay loop's rules against a stand-in channel, console and clock, so
// that pauses cost no real time and every step can be seen in order.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/replay.h"
#include "app/sleep.h"
#include "serial/channel.h"
#include "tests/fake_console.h"
#include "tests/vocabulary.h"
#include "wait/wait.h"

namespace {

struct World {
    int32_t now = 1000;            // stand-in clock
    bool port_ok = true;           // the port accepts whole blocks
    std::vector<std::string> blocks;
    std::string text;              // console
    std::string events;            // T=transmit, I=idle, K=key test, in order
    std::function<bool()> key;     // is a key waiting?
    std::vector<int32_t> pause_lengths;
    int32_t idle_since = -1;
    int32_t transmit_ms = 0;       // how long a hand-over takes (the queue wait on a real line)
    std::vector<std::pair<int32_t, int32_t>> handovers; // when each began and ended
} W;

} // namespace

int16_t idComDev = 0;
int16_t COMTRANSMIT(int16_t, const void* buf, int16_t n) {
    W.events += 'T';
    int32_t began = W.now;
    W.now = int32_t(uint32_t(W.now) + uint32_t(W.transmit_ms));
    W.handovers.emplace_back(began, W.now);
    W.blocks.emplace_back(static_cast<const char*>(buf), size_t(n));
    if (!W.port_ok) return -20;
    return n; // like the real write: 0 for an empty block
}
int32_t MS_CLOCK() { return W.now; }
uint64_t NOW_MS() { return uint32_t(W.now); }
Woken SLEEP_UNTIL(uint64_t deadline_ms, bool, Output*) {
    W.events += 'I';
    W.now = int32_t(uint32_t(W.now) + uint32_t(deadline_ms - NOW_MS()));
    return Woken::TIME;
}

namespace {

FILE* file_of(const std::string& bytes) {
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

int passes() { return int(vocab::passes_in(W.text)); }

struct Replay : ::testing::Test {
    void SetUp() override {
        W = World();
        g_console = FakeConsole();
        g_console.printed = [](const std::string& s) { W.text += s; };
        g_console.key = [] {
            W.events += 'K';
            return W.key && W.key();
        };
    }
};

using vocab::kWorked;
using vocab::S1;
using vocab::S2;

TEST_F(Replay, WorkedExampleWithAFailingPortCountsFailuresAcrossPasses) {
    W.port_ok = false;
    W.key = [] { return passes() == 2; };
    FILE* f = file_of(kWorked);
    RUN_DEMO(f);
    std::fclose(f);
    std::string pass = S1 + "\n-\n" + S2 + "\n-\n";
    std::string want = pass + "\n0 bytes transmitted from 54\n2 times failed" + pass +
                       "\n0 bytes transmitted from 54\n4 times failed" + S1[0];
    EXPECT_EQ(W.text, want);
    ASSERT_GE(W.blocks.size(), 4u);
    EXPECT_EQ(W.blocks[0], S1 + "\n");
    EXPECT_EQ(W.blocks[1], "\n" + S2 + "\n");
    EXPECT_EQ(W.blocks[2], "\n" + S1 + "\n");
}

TEST_F(Replay, EachHandOverIsFollowedByAPauseOf1200msThenAKeyTest) {
    W.key = [] { return passes() == 1; };
    FILE* f = file_of("ab#cd#");
    RUN_DEMO(f);
    std::fclose(f);
    // a K per character; after '#': T, idle until 1200 ms have passed, K
    EXPECT_EQ(W.events, "KKTIKKKTIKK");
    EXPECT_EQ(W.now, 1000 + 2 * 1200);
}

TEST_F(Replay, ThePauseStartsWhenTheHandOverHasEndedNotWhenItBegan) {
    W.transmit_ms = 2133; // a 1024-byte block's queue wait at 4800 baud
    W.key = [] { return W.handovers.size() >= 3; };
    FILE* f = file_of("ab#cd#ef#");
    RUN_DEMO(f);
    std::fclose(f);
    ASSERT_GE(W.handovers.size(), 3u);
    for (size_t i = 1; i < W.handovers.size(); ++i)
        EXPECT_EQ(W.handovers[i].first - W.handovers[i - 1].second, 1200) << "hand-over " << i;
}

TEST_F(Replay, APassOfMoreThan65535BytesIsCountedIn32Bits) {
    std::string data;
    for (int i = 0; i < 70; ++i) data += std::string(999, char('a' + i % 26)) + "\n#";
    W.key = [] { return passes() >= 2; };
    FILE* f = file_of(data);
    RUN_DEMO(f);
    std::fclose(f);
    auto model = wiremodel::replay(data, 2);
    EXPECT_EQ(model[0].sent.size(), 70000u);
    EXPECT_NE(W.text.find(model[0].stats()), std::string::npos) << model[0].stats();
    EXPECT_NE(W.text.find(model[1].stats()), std::string::npos) << model[1].stats();
}

TEST_F(Replay, KeyDuringThePauseEndsTheReplayRightAfterIt) {
    W.key = [] { return W.now >= 1000 + 600; }; // pressed mid-pause
    FILE* f = file_of("abc#def#");
    RUN_DEMO(f);
    EXPECT_EQ(std::ftell(f), 4) << "read past the '#' whose pause saw the key";
    std::fclose(f);
    EXPECT_EQ(W.events, "KKKTIK");
    EXPECT_EQ(W.now, 1000 + PAUSE_MS);
    EXPECT_EQ(W.text, "abc+");
}

TEST_F(Replay, PauseSurvivesAClockWrap) {
    W.now = INT32_MAX - 500;
    W.key = [] { return true; };
    FILE* f = file_of("#");
    RUN_DEMO(f);
    std::fclose(f);
    EXPECT_EQ(int32_t(uint32_t(W.now) - uint32_t(INT32_MAX - 500)), PAUSE_MS);
}

struct LoopCase {
    const char* name;
    std::string data;
    int stop_after_passes;
    std::vector<std::string> blocks;
    std::string text;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class LoopRules : public Replay, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(LoopRules, BlocksAndConsoleTextFollowTheFile) {
    const LoopCase& c = GetParam();
    int stop = c.stop_after_passes;
    W.key = [stop] { return passes() >= stop; };
    FILE* f = file_of(c.data);
    RUN_DEMO(f);
    std::fclose(f);
    EXPECT_EQ(W.blocks, c.blocks);
    EXPECT_EQ(W.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoopRules,
    ::testing::Values(
        LoopCase{"HashTwiceSendsAnEmptyBlockThatFails", "ab##", 1, {"ab", ""},
                 "ab+-\n2 bytes transmitted from 2\n1 times failed" "a"},
        LoopCase{"CarriageReturnsNeverStoredShownOrSent", "\ra\rb\r\r\n\r#\r", 1, {"ab\n"},
                 "ab\n+\n3 bytes transmitted from 3\n0 times failed" "a"},
        LoopCase{"CtrlZEndsEveryPassAtItsPlace", std::string("ab#cd\x1A" "ef#gh#"), 2, {"ab", "cdab"},
                 "ab+cd\n2 bytes transmitted from 4\n0 times failed"
                 "ab+cd\n4 bytes transmitted from 4\n0 times failed" "a"},
        LoopCase{"TextAfterTheLastHashLeadsTheNextPass", "x#tail", 2, {"x", "tailx"},
                 "x+tail\n1 bytes transmitted from 5\n0 times failed"
                 "x+tail\n5 bytes transmitted from 5\n0 times failed" "x"},
        LoopCase{"NulAndHighBytesAreCharactersLikeAnyOther", std::string("\0\xF6\x1B#", 4), 1,
                 {std::string("\0\xF6\x1B", 3)},
                 std::string("\0\xF6\x1B+", 4) + "\n3 bytes transmitted from 3\n0 times failed" + std::string(1, '\0')}),
    [](const ::testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

struct EmptyCase {
    const char* name;
    std::string data;
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class EmptyPass : public Replay, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(EmptyPass, IsPacedByAPauseAndAKeyTestAndStopsOnAKey) {
    W.key = [] { return passes() >= 3; };
    FILE* f = file_of(GetParam().data);
    RUN_DEMO(f);
    std::fclose(f);
    EXPECT_TRUE(W.blocks.empty());
    EXPECT_EQ(W.events, "IKIKIK");
    EXPECT_EQ(W.now, 1000 + 3 * PAUSE_MS);
    const std::string stats = "\n0 bytes transmitted from 0\n0 times failed";
    EXPECT_EQ(W.text, stats + stats + stats);
}

INSTANTIATE_TEST_SUITE_P(Files, EmptyPass,
                         ::testing::Values(EmptyCase{"EmptyFile", ""},
                                           EmptyCase{"CtrlZFirst", "\x1A" "abc#"},
                                           EmptyCase{"OnlyCarriageReturns", "\r\r\r\r"}),
                         [](const ::testing::TestParamInfo<EmptyCase>& i) { return std::string(i.param.name); });

TEST_F(Replay, ReadErrorEndsThePassWithTheSamePacing) {
    FILE* dir = std::fopen("/", "rb"); // opens, but every read fails
    ASSERT_NE(dir, nullptr);
    W.key = [] { return passes() >= 2; };
    RUN_DEMO(dir);
    std::fclose(dir);
    EXPECT_EQ(W.events, "IKIK");
}

TEST_F(Replay, WithoutADataFileItReturnsAtOnce) {
    RUN_DEMO(nullptr);
    EXPECT_TRUE(W.events.empty());
    EXPECT_TRUE(W.text.empty());
}

TEST_F(Replay, The1025thCharacterStartsTheNextBlockAndNothingIsLost) {
    std::string data;
    for (int i = 0; i < 2500; ++i) data += char('A' + i % 26);
    W.key = [] { return passes() >= 3; };
    FILE* f = file_of(data);
    RUN_DEMO(f);
    std::fclose(f);
    std::string sent;
    for (auto& b : W.blocks) {
        EXPECT_EQ(b.size(), size_t(F_BUF_SIZE));
        sent += b;
    }
    // 3 passes read 7500 characters; whole 1024-byte blocks of them went out.
    EXPECT_EQ(W.blocks.size(), size_t(7500 / F_BUF_SIZE));
    std::string stream = data + data + data;
    EXPECT_EQ(sent, stream.substr(0, sent.size()));
    // every forced hand-over had its pause and a key test after it
    EXPECT_EQ(passes(), 3);
    size_t t = 0;
    for (size_t at = W.events.find("TIK"); at != std::string::npos; at = W.events.find("TIK", at + 1)) ++t;
    EXPECT_EQ(t, W.blocks.size());
    EXPECT_NE(W.text.find("\n2048 bytes transmitted from 2500\n0 times failed"), std::string::npos);
}

} // namespace

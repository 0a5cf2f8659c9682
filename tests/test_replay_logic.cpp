// The replay loop's rules against a stand-in output, console and clock, so
// that pauses cost no real time and every step can be seen in order.
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/replay.h"
#include "console/console.h"
#include "console/console_shim.h"
#include "output/output.h"
#include "tests/format.h"
#include "tests/vocabulary.h"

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
    std::deque<int> queue;         // what each look at the output's queue sees; negative: the look fails
    std::vector<uint32_t> waits;   // the queue waits asked of the console
    std::vector<bool> until_key;   // and whether each was to end for a key
    int key_after = -1;            // a key is waiting from this queue wait on; -1: never
} W;

// The output: takes every block (or none when !port_ok), its queue as scripted.
struct ScriptedOutput : Output {
    OutStep open() override { return OutStep::NONE; }
    std::string describe() const override { return "COM1:4800,n,8,1"; }
    bool queued(uint32_t* n) override {
        int q = 0;
        if (!W.queue.empty()) {
            q = W.queue.front();
            W.queue.pop_front();
        }
        *n = uint32_t(q < 0 ? 0 : q);
        return q >= 0;
    }
    uint32_t drain_ms(uint32_t n) const override { return n * 10000 / 4800 + 1; }
    int32_t hand_over(const char* buf, int32_t n) override {
        W.events += 'T';
        int32_t began = W.now;
        W.now = int32_t(uint32_t(W.now) + uint32_t(W.transmit_ms));
        W.handovers.emplace_back(began, W.now);
        W.blocks.emplace_back(buf, size_t(n));
        if (!W.port_ok) return -20;
        return n; // like the real write: 0 for an empty block
    }
    bool close() override { return true; }
    std::vector<std::string> explain() const override { return {}; }
} g_out;

} // namespace

bool CONSOLE_WAIT(uint32_t ms, bool until_key) {
    W.waits.push_back(ms);
    W.until_key.push_back(until_key);
    return W.key_after >= 0 && int(W.waits.size()) > W.key_after;
}
int32_t MS_CLOCK() { return W.now; }
void CONSOLE_READY() {}
void CONSOLE_PRINTF(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string s = formatted(fmt, ap);
    va_end(ap);
    W.text += s; // %c of a NUL counts too
}
bool CONSOLE_KBHIT() {
    W.events += 'K';
    return W.key && W.key();
}
void CONSOLE_IDLE(uint32_t ms) {
    W.events += 'I';
    W.now = int32_t(uint32_t(W.now) + ms);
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
    void SetUp() override { W = World(); }
};

using vocab::kWorked;
using vocab::S1;
using vocab::S2;

TEST_F(Replay, WorkedExampleWithAFailingPortCountsFailuresAcrossPasses) {
    W.port_ok = false;
    W.key = [] { return passes() == 2; };
    FILE* f = file_of(kWorked);
    RUN_DEMO(f, g_out);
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
    RUN_DEMO(f, g_out);
    std::fclose(f);
    // a K per character; after '#': T, idle until 1200 ms have passed, K
    EXPECT_EQ(W.events, "KKTIKKKTIKK");
    EXPECT_EQ(W.now, 1000 + 2 * 1200);
}

TEST_F(Replay, ThePauseStartsWhenTheHandOverHasEndedNotWhenItBegan) {
    W.transmit_ms = 2133; // a 1024-byte block's queue wait at 4800 baud
    W.key = [] { return W.handovers.size() >= 3; };
    FILE* f = file_of("ab#cd#ef#");
    RUN_DEMO(f, g_out);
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
    RUN_DEMO(f, g_out);
    std::fclose(f);
    auto model = wiremodel::replay(data, 2);
    EXPECT_EQ(model[0].sent.size(), 70000u);
    EXPECT_NE(W.text.find(model[0].stats()), std::string::npos) << model[0].stats();
    EXPECT_NE(W.text.find(model[1].stats()), std::string::npos) << model[1].stats();
}

TEST_F(Replay, KeyDuringThePauseEndsTheReplayRightAfterIt) {
    W.key = [] { return W.now >= 1000 + 600; }; // pressed mid-pause
    FILE* f = file_of("abc#def#");
    RUN_DEMO(f, g_out);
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
    RUN_DEMO(f, g_out);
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
    RUN_DEMO(f, g_out);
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
    RUN_DEMO(f, g_out);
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
    RUN_DEMO(dir, g_out);
    std::fclose(dir);
    EXPECT_EQ(W.events, "IKIK");
}

TEST_F(Replay, WithoutADataFileItReturnsAtOnce) {
    RUN_DEMO(nullptr, g_out);
    EXPECT_TRUE(W.events.empty());
    EXPECT_TRUE(W.text.empty());
}

TEST_F(Replay, The1025thCharacterStartsTheNextBlockAndNothingIsLost) {
    std::string data;
    for (int i = 0; i < 2500; ++i) data += char('A' + i % 26);
    W.key = [] { return passes() >= 3; };
    FILE* f = file_of(data);
    RUN_DEMO(f, g_out);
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

// ---- the wait for the output's queue before each hand-over ----

// A key once the first block has its mark.
bool marked() { return W.text.find_first_of("+-") != std::string::npos; }

TEST_F(Replay, AHandOverWaitsForAnEmptyQueueSleepingWhatTheQueuedBytesNeed) {
    W.queue = {900, 120, 2, 0};
    W.key = marked;
    FILE* f = file_of("ab#");
    RUN_DEMO(f, g_out);
    std::fclose(f);
    ASSERT_EQ(W.blocks, std::vector<std::string>{"ab"});
    EXPECT_EQ(W.waits, (std::vector<uint32_t>{900 * 10000 / 4800 + 1, 120 * 10000 / 4800 + 1, 2 * 10000 / 4800 + 1}))
        << "one sleep per look at a non-empty queue, as long as the output says its bytes need";
}

TEST_F(Replay, AQueueThatCannotBeReadEndsTheWaitAndTheBlockIsStillHandedOver) {
    W.queue = {300, -1, 300, 300};
    W.key = marked;
    FILE* f = file_of("ab#");
    RUN_DEMO(f, g_out);
    std::fclose(f);
    EXPECT_EQ(W.blocks, std::vector<std::string>{"ab"});
    EXPECT_EQ(W.waits.size(), 1u);
}

struct KeyInWait {
    const char* name;
    std::vector<int> queue; // what the looks see
    int key_after;          // the key is waiting after this many waits
    bool written;           // the block still goes out
};

void PrintTo(const KeyInWait& k, std::ostream* os) { *os << k.name; }

class KeyDuringTheQueueWait : public Replay, public ::testing::WithParamInterface<KeyInWait> {};

TEST_P(KeyDuringTheQueueWait, EndsItOnlyWhenTheLineHasStoppedTakingBytes) {
    const KeyInWait& k = GetParam();
    W.queue = std::deque<int>(k.queue.begin(), k.queue.end());
    W.key_after = k.key_after;
    W.key = marked;
    FILE* f = file_of("abcd#");
    RUN_DEMO(f, g_out);
    std::fclose(f);
    EXPECT_EQ(W.blocks.size(), k.written ? 1u : 0u);
    EXPECT_EQ(W.text, k.written ? "abcd+" : "abcd-") << "a block not handed over must count as failed";
    ASSERT_FALSE(W.until_key.empty());
    EXPECT_TRUE(W.until_key[0]) << "the first wait must end early for a key";
    for (size_t i = 1; i < W.until_key.size(); ++i) {
        bool known = W.key_after >= 0 && int(i) > W.key_after;
        EXPECT_FALSE(known && W.until_key[i]) << "wait " << i << ": a known key makes it spin";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, KeyDuringTheQueueWait,
    ::testing::Values(KeyInWait{"Stalled", {1000, 1000, 1000, 1000, 0}, 0, false},
                      KeyInWait{"StallsLater", {1000, 600, 600, 600, 0}, 1, false},
                      KeyInWait{"Draining", {1000, 600, 300, 100, 0}, 0, true},
                      KeyInWait{"NoKey", {1000, 1000, 1000, 0}, -1, true}),
    [](const ::testing::TestParamInfo<KeyInWait>& i) { return std::string(i.param.name); });

} // namespace

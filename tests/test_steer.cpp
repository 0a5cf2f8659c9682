// Steering keys end to end: the program's console on a pseudo-terminal, the
// test types at it and reads COM1's wire on another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/replay_run.h"

using namespace testpty;
using std::chrono::milliseconds;

namespace {

const std::string kProgram = NMEA_REPLAY;

// Blocks "$B00" .. "$B59", each its own line: the wire says how many went.
std::string numbered_blocks() {
    std::string data;
    for (int i = 0; i < 60; ++i) data += "$B" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n#";
    return data;
}

size_t sent(const ReplayRun& r) { return count_of(r.wire_bytes(), "$B"); }

struct Steer : ::testing::Test {
    ReplayRun r;
    void start(const std::vector<std::string>& args) {
        r.dir.write("Valtorix.dat", numbered_blocks());
        r.start(kProgram, args);
    }
    bool blocks(size_t n, int ms = 10000) {
        return r.until([&] { return sent(r) >= n; }, ms);
    }
    // The wire's count once it has been quiet for ms.
    size_t settled(int ms) {
        r.until([] { return false; }, ms);
        return sent(r);
    }
};

TEST_F(Steer, SpaceHoldsTheWireQuietAndEachNSendsOneBlock) {
    start({"--keys", "-q", "--pause=150"});
    ASSERT_TRUE(blocks(2)) << r.text;
    r.key(" ");
    const size_t held = settled(600); // the block in its pause may still go
    EXPECT_EQ(settled(1500), held) << "a block went out while paused";
    for (int step = 1; step <= 2; ++step) {
        r.key("n");
        ASSERT_TRUE(blocks(held + size_t(step), 5000)) << "no block for n";
        EXPECT_EQ(settled(800), held + size_t(step)) << "n sends one block, not more";
    }
    r.key("\x1b[C"); // the right arrow steps as n does
    ASSERT_TRUE(blocks(held + 3, 5000));
    EXPECT_EQ(settled(800), held + 3);
    r.key(" ");
    EXPECT_TRUE(blocks(held + 6, 5000)) << "Space goes on";
    r.key("q");
    EXPECT_EQ(r.finish(), 0) << r.text;
}

TEST_F(Steer, PlusHalvesTheGapsAndMinusDoublesThem) {
    start({"--keys", "-q", "--pause=400"});
    auto mean_gap = [&](size_t from, size_t n) {
        const size_t first = r.chunks.size();
        EXPECT_TRUE(blocks(from + n + 1)) << "the replay went on";
        const auto& c = r.chunks;
        return std::chrono::duration<double, std::milli>(c.back().first - c[first].first).count() /
               double(std::max<size_t>(1, c.size() - first - 1));
    };
    ASSERT_TRUE(blocks(1));
    const double before = mean_gap(sent(r), 3);
    r.key("++");
    settled(500); // the gap under way keeps its length
    const double faster = mean_gap(sent(r), 6);
    EXPECT_LT(faster, before * 0.6) << "before " << before << " ms, after ++ " << faster << " ms";
    r.key("---");
    settled(500);
    const double slower = mean_gap(sent(r), 2);
    EXPECT_GT(slower, before * 1.5) << "before " << before << " ms, after ++--- " << slower << " ms";
    r.key("q");
    EXPECT_EQ(r.finish(), 0) << r.text;
}

// Keys that steer nothing change nothing: the replay goes on; with --keys
// only q and Esc end it; without --keys every key ends it as it always did.
struct KeyCase {
    const char* name;
    bool keys;
    const char* typed;
    bool ends;
};
struct Keys : Steer, ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, EndOrChangeNothing) {
    const KeyCase& c = GetParam();
    std::vector<std::string> args = {"-q", "--pause=100"};
    if (c.keys) args.push_back("--keys");
    start(args);
    ASSERT_TRUE(blocks(2)) << r.text;
    r.key(c.typed);
    if (c.ends) {
        EXPECT_EQ(r.finish(), 0) << r.text;
        return;
    }
    const size_t now = sent(r);
    EXPECT_TRUE(blocks(now + 5)) << "the replay stopped at " << now;
    r.key("q");
    EXPECT_EQ(r.finish(), 0) << r.text;
}

INSTANTIATE_TEST_SUITE_P(Typed, Keys,
                         ::testing::Values(KeyCase{"Letter", true, "x", false}, KeyCase{"Digit", true, "7", false},
                                           KeyCase{"Enter", true, "\r", false},
                                           KeyCase{"CursorUp", true, "\x1b[A", false},
                                           KeyCase{"NOutsideAPause", true, "n", false},
                                           KeyCase{"Q", true, "q", true}, KeyCase{"Esc", true, "\x1b", true},
                                           KeyCase{"SpaceWithoutKeys", false, " ", true},
                                           KeyCase{"NWithoutKeys", false, "n", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Steer, APasteDuringThePauseLeavesNothingForTheShell) {
    start({"--keys", "-q", "--pause=100"});
    ASSERT_TRUE(blocks(2)) << r.text;
    r.key(" ");
    const size_t held = settled(500);
    std::string paste;
    for (int i = 0; i < 100; ++i) paste += "pasted text, no key of ours\n";
    r.key(paste.c_str());
    EXPECT_EQ(settled(800), held) << "the paste steered the replay";
    r.key("q");
    EXPECT_EQ(r.finish(), 0) << r.text;
    EXPECT_EQ(left_for_the_shell(r.console), "") << "the paste was left for the shell";
}

TEST_F(Steer, CtrlCStillStopsWith255) {
    start({"--keys", "-q", "--pause=100"});
    ASSERT_TRUE(blocks(1)) << r.text;
    r.key(" ");
    settled(300);
    r.key("\x03");
    EXPECT_EQ(r.finish(), 255) << r.text;
}

} // namespace

// Steering keys and a window of the log, end to end: the program's console
// on a pseudo-terminal, the test types at it and reads COM1's wire on another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fix_model.h"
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

struct Steer : ::testing::Test {
    ReplayRun r;
    std::string mark = "$B"; // once in each block
    void start(const std::vector<std::string>& args) {
        r.dir.write("Valtorix.dat", numbered_blocks());
        r.start(kProgram, args);
    }
    size_t sent() const { return count_of(r.wire_bytes(), mark); }
    bool blocks(size_t n, int ms = 10000) {
        return r.until([&] { return sent() >= n; }, ms);
    }
    // The wire's count once it has been quiet for ms.
    size_t settled(int ms) {
        r.until([] { return false; }, ms);
        return sent();
    }
    // The mean time from block to block over the next n blocks.
    double mean_gap(size_t n) {
        const size_t from = sent() + 1;
        EXPECT_TRUE(blocks(from)) << "the replay went on";
        const auto t0 = Clock::now();
        EXPECT_TRUE(blocks(from + n)) << "the replay went on";
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / double(n);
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

// In the '#' format + and - halve and double the pause; by fix in real
// time they speed up and slow down the log's clock.
struct Speed : Steer, ::testing::WithParamInterface<const char*> {};

TEST_P(Speed, PlusHalvesTheGapsAndMinusDoublesThem) {
    if (std::string(GetParam()) == "ByFixRealTime") {
        fixmodel::Style lf;
        lf.eol = "\n";
        r.dir.write("track.nmea", fixmodel::log(lf, 12 * 3600000, 400, 80));
        mark = "RMC";
        r.start(kProgram, {"--keys", "-q", "--by-fix", "--real-time", "track.nmea"});
    } else {
        start({"--keys", "-q", "--pause=400"});
    }
    ASSERT_TRUE(blocks(1)) << r.text;
    const double before = mean_gap(3);
    r.key("++");
    settled(500); // the gap under way keeps its length
    const double faster = mean_gap(6);
    EXPECT_LT(faster, before * 0.6) << "before " << before << " ms, after ++ " << faster << " ms";
    r.key("---");
    settled(500);
    const double slower = mean_gap(2);
    EXPECT_GT(slower, before * 1.5) << "before " << before << " ms, after ++--- " << slower << " ms";
    r.key("q");
    EXPECT_EQ(r.finish(), 0) << r.text;
}

INSTANTIATE_TEST_SUITE_P(Formats, Speed, ::testing::Values("Hash", "ByFixRealTime"),
                         [](const auto& info) { return std::string(info.param); });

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
    const size_t now = sent();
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

// --from and --to against the wire: a log of five fixes a minute apart
// from 23:58 over midnight; each window sends exactly its fixes, in order.
struct WindowCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<size_t> fixes; // of the log's, 0..4; none: an empty window
};
struct Window : ::testing::TestWithParam<WindowCase> {};

TEST_P(Window, SendsTheFixesInItAndSaysWhenThereAreNone) {
    const WindowCase& c = GetParam();
    fixmodel::Style lf;
    lf.eol = "\n";
    const std::string file = fixmodel::log(lf, 23 * 3600000 + 58 * 60000, 60000, 5);
    const auto all = fixmodel::blocks(file);
    ASSERT_EQ(all.size(), 5u);
    ReplayRun r;
    r.dir.write("track.nmea", file);
    std::vector<std::string> args = {"--by-fix", "-n", "2", "-q", "--pause=0", "track.nmea"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r.start(kProgram, args, {}, Spawn().with(Stdin::DevNull).stderr_pipe());
    const int rc = r.finish(20000);
    std::string want;
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i : c.fixes) want += all[i].wire;
    EXPECT_EQ(r.wire_bytes(), c.fixes.empty() ? "" : want);
    if (c.fixes.empty()) {
        EXPECT_EQ(rc, 3) << r.errors;
        EXPECT_NE(r.errors.find("no fix of track.nmea is in the window of"), std::string::npos) << r.errors;
    } else {
        EXPECT_EQ(rc, 0) << r.errors;
        EXPECT_EQ(r.errors, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Log, Window,
    ::testing::Values(WindowCase{"AcrossMidnight", {"--from", "23:59", "--to", "00:01"}, {1, 2, 3}},
                      // an open end is the day's: --from alone to 23:59:59.999, --to alone from 00:00
                      WindowCase{"FromAloneEndsAtMidnight", {"--from=23:59"}, {1}},
                      WindowCase{"ToAloneStartsAtMidnight", {"--to=00:01"}, {2, 3}},
                      WindowCase{"FractionsCount", {"--from=23:58:00.01", "--to=00:00"}, {1, 2}},
                      WindowCase{"BothEndsIncluded", {"--from=23:58:00", "--to=23:58:00.000"}, {0}},
                      WindowCase{"WholeDayAcross", {"--from=23:00", "--to=22:00"}, {0, 1, 2, 3, 4}},
                      WindowCase{"Empty", {"--from=12:00", "--to=13:00"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

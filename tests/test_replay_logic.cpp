// The replay loop's rules against the stand-in output, console and clock,
// so that pauses cost no real time and every hand-over and sleep is seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/replay.h"
#include "app/settings.h"
#include "tests/named.h"
#include "tests/fake_console.h"
#include "tests/fake_output.h"
#include "tests/fake_sleep.h"
#include "tests/fix_model.h"
#include "tests/vocabulary.h"

namespace {

using vocab::kWorked;
using vocab::S1;
using vocab::S2;

FILE* file_of(const std::string& bytes) {
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

int passes() { return int(vocab::passes_in(g_console.text)); }

struct Replay : ::testing::Test {
    Settings s;
    FakeOutput out;
    void SetUp() override {
        g_console = FakeConsole();
        fakesleep::reset();
    }
    // Replays data until a key comes when stop_when says so.
    ReplayEnd play(const std::string& data, std::function<bool()> stop_when = nullptr) {
        if (stop_when) g_console.key = stop_when;
        FILE* f = file_of(data);
        ReplayEnd e = RUN_DEMO(f, s, out);
        std::fclose(f);
        return e;
    }
};

TEST_F(Replay, WorkedExampleWithAFailingPortCountsFailuresAcrossPasses) {
    out.takes = false;
    EXPECT_EQ(play(kWorked, [] { return passes() == 2; }), ReplayEnd::KEY);
    std::string pass = S1 + "\n-\n" + S2 + "\n-\n";
    std::string want = pass + "\n0 bytes transmitted from 54\n2 times failed" + pass +
                       "\n0 bytes transmitted from 54\n4 times failed" + S1[0];
    EXPECT_EQ(g_console.text, want);
    ASSERT_GE(out.blocks.size(), 4u);
    EXPECT_EQ(out.blocks[0], S1 + "\n");
    EXPECT_EQ(out.blocks[1], "\n" + S2 + "\n");
    EXPECT_EQ(out.blocks[2], "\n" + S1 + "\n");
}

// The pause follows each hand-over; on a line slower than the pause the
// next block waits for the line instead. Either way one sleep a block.
struct PacingCase {
    const char* name;
    uint32_t baud, pause_ms, block;
    bool listener; // a listener that reads at will, not a line
    uint64_t interval; // between hand-overs
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class Pacing : public Replay, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(Pacing, HandOversFollowTheLaterOfPauseAndLineWithOneSleepEach) {
    const PacingCase& c = GetParam();
    s.pause_ms = c.pause_ms;
    out.baud = c.baud;
    out.listener = c.listener;
    std::string data;
    for (int i = 0; i < 4; ++i) data += std::string(c.block, 'x') + "#";
    play(data, [&] { return out.blocks.size() >= 4; });
    ASSERT_EQ(out.handed_at.size(), 4u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(out.handed_at[i] - out.handed_at[i - 1], c.interval) << i;
    size_t before_last = 0;
    for (auto& z : fakesleep::sleeps) before_last += z.from < out.handed_at[3] ? 1 : 0;
    EXPECT_EQ(before_last, 3u) << "one sleep per block";
    EXPECT_LE(out.queries, 2 * 4) << "at most two looks at the queue per block";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Pacing,
    ::testing::Values(PacingCase{"ClassicPauseOnAFastLine", 4800, 1200, 80, false, 1200},
                      PacingCase{"FullBlockAt4800OutlastsThePause", 4800, 1200, 1024, false, 2134},
                      PacingCase{"ZeroPauseFollowsTheLine", 115200, 0, 1000, false, 87},
                      PacingCase{"LongPause", 115200, 5000, 1000, false, 5000},
                      PacingCase{"AListenerThatReadsAtOnceGetsThePauseAlone", 4800, 1200, 1024, true, 1200}),
    ByName());

TEST_F(Replay, APassOfMoreThan65535BytesIsCountedIn32Bits) {
    std::string data;
    for (int i = 0; i < 70; ++i) data += std::string(999, char('a' + i % 26)) + "\n#";
    play(data, [] { return passes() >= 2; });
    auto model = wiremodel::replay(data, 2);
    EXPECT_EQ(model[0].sent.size(), 70000u);
    EXPECT_NE(g_console.text.find(model[0].stats()), std::string::npos) << model[0].stats();
    EXPECT_NE(g_console.text.find(model[1].stats()), std::string::npos) << model[1].stats();
}

TEST_F(Replay, KeyDuringThePauseEndsTheReplayRightAfterIt) {
    const uint64_t start = fakesleep::now;
    g_console.key = [&] { return fakesleep::now >= start + 600; }; // pressed mid-pause
    FILE* f = file_of("abc#def#");
    EXPECT_EQ(RUN_DEMO(f, s, out), ReplayEnd::KEY);
    EXPECT_EQ(std::ftell(f), 4) << "read past the '#' whose pause saw the key";
    std::fclose(f);
    EXPECT_EQ(fakesleep::now, start + s.pause_ms);
    EXPECT_EQ(g_console.text, "abc+");
}

// A key already waiting when the pause begins wakes the sleep, but the
// replay ends only when the pause is over, also where the line would take
// longer than the pause.
class KeyBeforeThePause : public Replay, public ::testing::WithParamInterface<size_t> {};

TEST_P(KeyBeforeThePause, EndsTheReplayWhenThePauseIsOver) {
    const uint64_t start = fakesleep::now;
    g_console.key = [] { return g_console.text.find('+') != std::string::npos; };
    EXPECT_EQ(play(std::string(GetParam(), 'x') + "#def#"), ReplayEnd::KEY);
    EXPECT_EQ(fakesleep::now, start + s.pause_ms);
    EXPECT_EQ(out.blocks.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Blocks, KeyBeforeThePause, ::testing::Values(size_t(3), size_t(1024)));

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
    play(c.data, [stop] { return passes() >= stop; });
    EXPECT_EQ(out.blocks, c.blocks);
    EXPECT_EQ(g_console.text, c.text);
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
    ByName());

struct EmptyCase {
    const char* name;
    std::string data;
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class EmptyPass : public Replay, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(EmptyPass, IsPacedByAPauseAndStopsOnAKey) {
    play(GetParam().data, [] { return passes() >= 3; });
    EXPECT_TRUE(out.blocks.empty());
    EXPECT_EQ(fakesleep::now, 1000 + 3 * s.pause_ms);
    const std::string stats = "\n0 bytes transmitted from 0\n0 times failed";
    EXPECT_EQ(g_console.text, stats + stats + stats);
}

// Without a pause the passes still wait a second each, and the word that
// nothing is there comes once.
TEST_P(EmptyPass, WithoutAPauseWaitsASecondAndSaysSoOnce) {
    s.pause_ms = 0;
    play(GetParam().data, [] { return passes() >= 3; });
    EXPECT_EQ(fakesleep::now, 1000 + 3 * 1000);
    ASSERT_EQ(g_console.reports.size(), 1u);
    EXPECT_EQ(g_console.reports[0], "nmea-replay: Valtorix.dat has nothing to replay (it is empty, or a Ctrl-Z "
                                    "comes first): its passes go on, at most one a second");
}

INSTANTIATE_TEST_SUITE_P(Files, EmptyPass,
                         ::testing::Values(EmptyCase{"EmptyFile", ""},
                                           EmptyCase{"CtrlZFirst", "\x1A" "abc#"},
                                           EmptyCase{"OnlyCarriageReturns", "\r\r\r\r"}),
                         ByName());

TEST_F(Replay, ReadErrorEndsThePassWithTheSamePacing) {
    FILE* dir = std::fopen("/", "rb"); // opens, but every read fails
    ASSERT_NE(dir, nullptr);
    g_console.key = [] { return passes() >= 2; };
    RUN_DEMO(dir, s, out);
    std::fclose(dir);
    EXPECT_EQ(fakesleep::now, 1000 + 2 * s.pause_ms);
}

TEST_F(Replay, WithoutADataFileItReturnsAtOnce) {
    EXPECT_EQ(RUN_DEMO(nullptr, s, out), ReplayEnd::KEY);
    EXPECT_TRUE(fakesleep::sleeps.empty());
    EXPECT_TRUE(g_console.text.empty());
}

TEST_F(Replay, The1025thCharacterStartsTheNextBlockAndNothingIsLost) {
    std::string data;
    for (int i = 0; i < 2500; ++i) data += char('A' + i % 26);
    play(data, [] { return passes() >= 3; });
    std::string sent;
    for (auto& b : out.blocks) {
        EXPECT_EQ(b.size(), size_t(Settings::kBlockSize));
        sent += b;
    }
    // 3 passes read 7500 characters; whole 1024-byte blocks of them went out.
    EXPECT_EQ(out.blocks.size(), size_t(7500 / Settings::kBlockSize));
    std::string stream = data + data + data;
    EXPECT_EQ(sent, stream.substr(0, sent.size()));
    // every forced hand-over was followed by its sleep
    EXPECT_EQ(fakesleep::sleeps.size(), out.blocks.size());
    EXPECT_NE(g_console.text.find("\n2048 bytes transmitted from 2500\n0 times failed"), std::string::npos);
}

// ---- what the settings change --------------------------------------------

TEST_F(Replay, PassesEndTheReplayRightAfterTheLastStatistics) {
    s.passes = 2;
    EXPECT_EQ(play(kWorked), ReplayEnd::PASSES);
    EXPECT_EQ(g_console.text, vocab::worked_console(true));
    EXPECT_EQ(out.blocks, vocab::worked_blocks());
}

TEST_F(Replay, QuietKeepsMarksAndStatisticsButNoEcho) {
    s.quiet = true;
    s.passes = 1;
    play(kWorked);
    EXPECT_EQ(g_console.text, "++\n53 bytes transmitted from 54\n0 times failed")
        << "marks and statistics only";
    const auto all = vocab::worked_blocks();
    EXPECT_EQ(out.blocks, std::vector<std::string>(all.begin(), all.begin() + 2));
}

TEST_F(Replay, AStopRequestEndsTheReplayAtOnceWithoutAnotherHandOver) {
    fakesleep::on_sleep = [] { g_console.stopped = true; };
    EXPECT_EQ(play("ab#cd#ef#"), ReplayEnd::STOP);
    EXPECT_EQ(out.blocks.size(), 1u);
}

// ---- the wait for the queue ----------------------------------------------

TEST_F(Replay, AKeyOnALineThatStoppedTakingBytesLeavesTheBlockUnsentAndFailed) {
    out.drains = false;
    uint64_t keyed = 0; // when the key was first there to see
    g_console.key = [&] {
        const bool k = out.blocks.size() >= 1 && fakesleep::now > out.handed_at[0] + 5000;
        if (k && keyed == 0) keyed = fakesleep::now;
        return k;
    };
    EXPECT_EQ(play("ab#cd#"), ReplayEnd::KEY);
    EXPECT_EQ(out.blocks, std::vector<std::string>{"ab"}) << "the second block never reached the line";
    EXPECT_EQ(g_console.text, "ab+cd-");
    // No hand-over, no pause to keep: the replay ends as the key is seen.
    EXPECT_EQ(fakesleep::now, keyed) << "the replay slept after the key";
}

// A queue that stops shrinking, on a line (flow control) or at a listener
// (nobody reads the pty), is looked at less and less often but at least once
// a second, however long the line's time for what it holds: when it empties
// after a minute, the next block follows within a second.
TEST_F(Replay, AStalledQueueIsLookedAtAtLeastOnceASecond) {
    for (bool listener : {false, true}) {
        SCOPED_TRACE(listener ? "a listener" : "a line");
        SetUp();
        out = FakeOutput();
        out.drains = false;
        out.listener = listener;
        s.passes = 1;
        const uint64_t empties_at = fakesleep::now + 60000;
        fakesleep::on_sleep = [&] { out.drains = out.drains || fakesleep::now >= empties_at; };
        play(std::string(1000, 'x') + "#cd#"); // 1000 bytes need 2084 ms at 4800 baud
        ASSERT_EQ(out.handed_at.size(), 2u);
        EXPECT_GE(out.handed_at[1], empties_at);
        EXPECT_LE(out.handed_at[1], empties_at + 1000);
        size_t looks = 0;
        uint64_t longest = 0;
        for (auto& z : fakesleep::sleeps) {
            if (z.from <= out.handed_at[0] + 2084 || z.from >= out.handed_at[1]) continue; // the pause and the line's time
            ++looks;
            longest = std::max(longest, z.until - z.from);
        }
        EXPECT_EQ(longest, 1000u);
        EXPECT_GE(looks, 50u);
        EXPECT_LE(looks, 70u) << "no more looks than the back-off needs";
    }
}

TEST_F(Replay, AQueueThatCannotBeAskedDoesNotHoldTheHandOver) {
    out.query_fails = true;
    s.passes = 1;
    play("ab#cd#");
    EXPECT_EQ(out.blocks, (std::vector<std::string>{"ab", "cd"}));
}

} // namespace

// ---- blocks by fix -------------------------------------------------------

namespace {

using fixmodel::Style;

constexpr int32_t kNoon = 12 * 3600000;

struct ByFix : Replay {
    void SetUp() override {
        Replay::SetUp();
        s.by_fix = true;
        out.baud = 115200; // a line fast enough for the log's pace
    }
    // The echo and marks of one pass as the model has it, then its statistics.
    static std::string pass_text(const std::vector<fixmodel::Block>& blocks, uint32_t failed_before) {
        std::string text;
        size_t bytes = 0;
        for (auto& b : blocks) {
            std::string shown = b.wire;
            for (size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.erase(at, 1);
            text += shown + "+";
            bytes += b.wire.size();
        }
        return text + "\n" + std::to_string(bytes) + " bytes transmitted from " + std::to_string(bytes) + "\n" +
               std::to_string(failed_before) + " times failed";
    }
};

TEST_F(ByFix, EachFixIsOneBlockOnTheWireEchoedMarkedAndCountedInWireBytes) {
    s.passes = 2;
    const std::string file = "# Name: harbour run\n" + fixmodel::log(Style(), kNoon, 1000, 3);
    EXPECT_EQ(play(file), ReplayEnd::PASSES);
    const auto want = fixmodel::blocks(file);
    ASSERT_EQ(want.size(), 3u);
    std::vector<std::string> wire;
    for (int p = 0; p < 2; ++p)
        for (auto& b : want) wire.push_back(b.wire);
    EXPECT_EQ(out.blocks, wire);
    EXPECT_EQ(g_console.text, pass_text(want, 0) + pass_text(want, 0));
    EXPECT_TRUE(g_console.reports.empty()) << g_console.reports[0];
    // the pause as ever, after every block
    for (size_t i = 1; i < out.handed_at.size(); ++i) EXPECT_EQ(out.handed_at[i] - out.handed_at[i - 1], 1200u) << i;
}

TEST_F(ByFix, QuietShowsMarksAndStatisticsOnly) {
    s.passes = 1;
    s.quiet = true;
    const std::string file = fixmodel::log(Style(), kNoon, 1000, 2);
    play(file);
    EXPECT_EQ(g_console.text, "++\n" + std::to_string(file.size()) + " bytes transmitted from " +
                                  std::to_string(file.size()) + "\n0 times failed");
}

TEST_F(ByFix, AFailingOutputCountsEveryBlockAndNothingAsTransmitted) {
    s.passes = 1;
    s.quiet = true;
    out.takes = false;
    const std::string file = fixmodel::log(Style(), kNoon, 1000, 3);
    play(file);
    EXPECT_EQ(g_console.text, "---\n0 bytes transmitted from " + std::to_string(file.size()) + "\n3 times failed");
}

// The pause is the log's time from fix to fix, divided by the speed; where
// the log gives none, --pause. After a pass's last block the next fix is
// the first again: --pause.
struct PaceCase {
    const char* name;
    std::string file;
    bool real_time;
    double speed;
    std::vector<uint64_t> intervals; // between hand-overs in the first pass, and into the second
    std::vector<std::string> wire = {}; // when given, the first blocks on the wire
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class LogPacing : public ByFix, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(LogPacing, HandOversFollowTheLogsClockExactly) {
    const PaceCase& c = GetParam();
    s.real_time = c.real_time;
    s.speed = c.speed;
    s.quiet = true;
    const size_t n = c.intervals.size() + 1;
    play(c.file, [&] { return out.blocks.size() >= n; });
    ASSERT_GE(out.handed_at.size(), n);
    std::vector<uint64_t> got;
    for (size_t i = 1; i < n; ++i) got.push_back(out.handed_at[i] - out.handed_at[i - 1]);
    EXPECT_EQ(got, c.intervals);
    if (!c.wire.empty()) {
        ASSERT_GE(out.blocks.size(), c.wire.size());
        EXPECT_EQ(std::vector<std::string>(out.blocks.begin(), out.blocks.begin() + long(c.wire.size())), c.wire);
    }
    EXPECT_TRUE(g_console.reports.empty()) << g_console.reports[0];
}

Style lf_gnss() {
    Style s;
    s.talker = "GN";
    s.rmc_first = false;
    s.constellations = {"GP", "GL", "GA"};
    s.eol = "\n";
    return s;
}

using fixmodel::epoch;

// Each epoch's RMC written to the ms, its GGA to the cs, as one receiver does.
std::string ms_and_cs(int32_t from, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        const int32_t t = from + i * 1000, ms = t - 2; // .758 written .76
        out += fixmodel::retimed(epoch(Style(), t, i), fixmodel::hhmmss(t), fixmodel::hhmmss(ms) + std::to_string(ms % 10), false);
    }
    return out;
}

Style ended_by(const char* eol) {
    Style s;
    s.eol = eol;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Logs, LogPacing,
    ::testing::Values(
        PaceCase{"AColdStartGoesACycleABlockByThePause", fixmodel::cold_start(3) + fixmodel::log(Style(), kNoon, 1000, 2),
                 true, 1, {1200, 1200, 1200, 1000, 1200},
                 {fixmodel::cold_epoch(0), fixmodel::cold_epoch(1), fixmodel::cold_epoch(2), epoch(Style(), kNoon),
                  epoch(Style(), kNoon + 1000, 1)}},
        PaceCase{"ALeapSecondIsOneSecondLong",
                 epoch(Style(), 86399000) + epoch(Style(), 86400000, 1) + epoch(Style(), 0, 2) + epoch(Style(), 1000, 3),
                 true, 1, {1000, 1000, 1000, 1200},
                 {epoch(Style(), 86399000), epoch(Style(), 86400000, 1), epoch(Style(), 0, 2), epoch(Style(), 1000, 3)}},
        PaceCase{"AnImpossibleTimeIsNoTimeAndThePause",
                 epoch(Style(), kNoon) + fixmodel::retimed(epoch(Style(), kNoon + 1000, 1), "120001.00", "999999") +
                     epoch(Style(), kNoon + 2000, 2),
                 true, 1, {1200, 1200, 1200},
                 {epoch(Style(), kNoon), fixmodel::retimed(epoch(Style(), kNoon + 1000, 1), "120001.00", "999999"),
                  epoch(Style(), kNoon + 2000, 2)}},
        PaceCase{"TimesEqualAtTheCoarserPrecisionAreOneFix", ms_and_cs(kNoon + 504760, 3), true, 1, {1000, 1000, 1200},
                 {fixmodel::retimed(epoch(Style(), kNoon + 504760), "120824.76", "120824.758", false)}},
        PaceCase{"AByteOrderMarkAndLinesEndedByCrOnly",
                 "\xEF\xBB\xBF" + fixmodel::log(ended_by("\r"), kNoon, 1000, 3), true, 1, {1000, 1000, 1200},
                 {epoch(Style(), kNoon), epoch(Style(), kNoon + 1000, 1), epoch(Style(), kNoon + 2000, 2)}},
        PaceCase{"LinesEndedByCrCrLfHaveTheirChecksumsRight", fixmodel::log(ended_by("\r\r\n"), kNoon, 1000, 2), true, 1,
                 {1000, 1200}, {epoch(Style(), kNoon), epoch(Style(), kNoon + 1000, 1)}},
        PaceCase{"OneHertzRealTime", fixmodel::log(Style(), kNoon, 1000, 3), true, 1, {1000, 1000, 1200}},
        PaceCase{"TenHertzRealTime", fixmodel::log(lf_gnss(), kNoon, 100, 3), true, 1, {100, 100, 1200}},
        PaceCase{"OneHertzTenTimesAsFast", fixmodel::log(Style(), kNoon, 1000, 3), true, 10, {100, 100, 1200}},
        PaceCase{"HalfSpeed", fixmodel::log(Style(), kNoon, 1000, 2), true, 0.5, {2000, 1200}},
        PaceCase{"WithoutRealTimeThePause", fixmodel::log(lf_gnss(), kNoon, 100, 3), false, 1, {1200, 1200, 1200}},
        PaceCase{"MidnightWrapsToOneSecond", fixmodel::log(Style(), 86399000, 1000, 3), true, 1, {1000, 1000, 1200}},
        PaceCase{"AJumpOrAStepBackIsThePause",
                 fixmodel::log(Style(), kNoon, 1000, 2) + fixmodel::log(Style(), kNoon + 3600000, 1000, 1) +
                     fixmodel::log(Style(), kNoon + 5000, 1000, 2),
                 true, 1, {1000, 1200, 1200, 1000, 1200}},
        PaceCase{"NoTimeIsThePause",
                 "!AIVDM,1,1,,A,15M67FC000G?ufbE`FepT@3n00Sa,0*5F\n!AIVDM,1,1,,B,13aEOK?P00PD2wVMdLDRhgvL289?,0*25\n",
                 true, 1, {1200, 1200}}),
    ByName());

// 10 Hz of 4 KiB epochs at 4800 baud: the line cannot keep the log's pace.
// Every block still goes whole, each once the line has sent the one before,
// and this is told once.
TEST_F(ByFix, ALogFasterThanTheLineFallsBehindSaysSoOnceAndDropsNothing) {
    Style heavy = lf_gnss();
    heavy.constellations = {"GP", "GL", "GA", "GB"};
    heavy.gsv_per_constellation = 14;
    const std::string file = fixmodel::log(heavy, kNoon, 100, 4);
    const auto want = fixmodel::blocks(file);
    ASSERT_GT(want[0].wire.size(), 4000u);
    out.baud = 4800;
    s.real_time = true;
    s.passes = 2;
    s.quiet = true;
    play(file);
    ASSERT_EQ(out.blocks.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(out.blocks[i], want[i % 4].wire) << i;
        if (i > 0) {
            const uint64_t line_time = (out.blocks[i - 1].size() * 10000 + 4799) / 4800;
            EXPECT_EQ(out.handed_at[i] - out.handed_at[i - 1], std::max<uint64_t>(line_time, i == 4 ? 1200 : 100)) << i;
        }
    }
    ASSERT_EQ(g_console.reports.size(), 1u);
    EXPECT_NE(g_console.reports[0].find("slower than the log"), std::string::npos) << g_console.reports[0];
}

// Past 4 GiB in a pass the statistics still count every byte: lines of
// 65 534 bytes, a block each, from a stream that makes them up as it is read.
TEST_F(ByFix, APassPast4GiBIsCountedWhole) {
    struct Source {
        std::string line;
        uint64_t size = 0, at = 0;
    } src;
    src.line = "$GPTXT,01,01,02,";
    src.line.resize(65534, 'x');
    src.line += '\n';
    const uint64_t lines = 65537; // 65537 * 65536 bytes on the wire: past 2^32
    src.size = lines * src.line.size();
    cookie_io_functions_t io{};
    io.read = [](void* c, char* buf, size_t n) -> ssize_t {
        auto* s = static_cast<Source*>(c);
        size_t done = 0;
        while (done < n && s->at < s->size) {
            const size_t off = size_t(s->at % s->line.size()), k = std::min(n - done, s->line.size() - off);
            std::memcpy(buf + done, s->line.data() + off, k);
            done += k;
            s->at += k;
        }
        return ssize_t(done);
    };
    io.seek = [](void* c, off64_t* pos, int whence) -> int {
        if (whence != SEEK_SET) return -1;
        static_cast<Source*>(c)->at = uint64_t(*pos);
        return 0;
    };
    FILE* f = fopencookie(&src, "r", io);
    ASSERT_NE(f, nullptr);
    s.passes = 1;
    s.quiet = true;
    out.keep = false;
    EXPECT_EQ(RUN_DEMO(f, s, out), ReplayEnd::PASSES);
    std::fclose(f);
    const uint64_t wire = lines * 65536;
    EXPECT_EQ(out.bytes, wire);
    const std::string stats = "\n" + std::to_string(wire) + " bytes transmitted from " + std::to_string(wire) + "\n0 times failed";
    ASSERT_GE(g_console.text.size(), stats.size());
    EXPECT_EQ(g_console.text.substr(g_console.text.size() - stats.size()), stats);
    EXPECT_EQ(std::count(g_console.text.begin(), g_console.text.end(), '+'), long(lines));
}

TEST_F(ByFix, BadChecksumsAreSentAsTheyStandAndToldAtEachPassesEnd) {
    s.passes = 2;
    s.quiet = true;
    std::string file = fixmodel::log(Style(), kNoon, 1000, 2) + "$GPTXT,no sum\n";
    file.replace(file.find('*') + 1, 2, "00");
    play(file);
    EXPECT_NE(out.blocks[0].find("*00\r\n"), std::string::npos);
    EXPECT_EQ(g_console.reports,
              std::vector<std::string>(2, "nmea-replay: checksum missing or wrong in 2 line(s) of this pass (sent as they stand)"));
}

TEST_F(ByFix, AKeyEndsTheReplayAfterTheBlocksPause) {
    s.real_time = true;
    const uint64_t start = fakesleep::now;
    g_console.key = [&] { return fakesleep::now >= start + 500; };
    EXPECT_EQ(play(fixmodel::log(Style(), kNoon, 1000, 3)), ReplayEnd::KEY);
    EXPECT_EQ(out.blocks.size(), 1u);
    EXPECT_EQ(fakesleep::now, start + 1000);
}

TEST_F(ByFix, APassWithoutABlockIsPacedAndStopsOnAKey) {
    play("# only a header\n\n   \n", [] { return passes() >= 3; });
    EXPECT_TRUE(out.blocks.empty());
    EXPECT_EQ(fakesleep::now, 1000 + 3 * s.pause_ms);
}

// A '#' run on a file that reads like a log says once that --by-fix
// replays it fix by fix, and replays it as ever; the '#' format itself
// never hears it.
struct HintCase {
    const char* name;
    std::string file;
    bool told;
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class ClassicHint : public Replay, public ::testing::WithParamInterface<HintCase> {};

TEST_P(ClassicHint, IsToldOnceOnlyForALog) {
    const HintCase& c = GetParam();
    s.passes = 3;
    s.quiet = true;
    play(c.file);
    const std::vector<std::string> want =
        c.told ? std::vector<std::string>{"nmea-replay: Valtorix.dat reads like a log of sentences, without '#' lines "
                                          "between blocks: --by-fix replays it fix by fix"}
               : std::vector<std::string>{};
    EXPECT_EQ(g_console.reports, want);
    std::string sent;
    for (auto& b : out.blocks) sent += b;
    auto model = wiremodel::replay(c.file, 3);
    std::string want_sent;
    for (auto& p : model)
        for (auto& b : p.blocks) want_sent += b;
    EXPECT_EQ(sent, want_sent) << "the classic replay is unchanged";
}

INSTANTIATE_TEST_SUITE_P(
    Files, ClassicHint,
    ::testing::Values(HintCase{"TheWorkedExample", kWorked, false},
                      HintCase{"BareHashLinesBetweenFixes", fixmodel::epoch(Style(), kNoon) + "#\r\n" +
                                                                fixmodel::epoch(Style(), kNoon + 1000) + "#\r\n",
                               false},
                      HintCase{"ALogWithoutHash", fixmodel::log(Style(), kNoon, 1000, 3), true},
                      HintCase{"ALogWithCommentLines", "# Name: x\n# Date: y\n" + fixmodel::log(Style(), kNoon, 1000, 3), true},
                      HintCase{"ALongLogToldOnce", fixmodel::log(Style(), kNoon, 1000, 300), true},
                      HintCase{"AHashFileWhoseFirstBlockIsOver1024", fixmodel::log(Style(), kNoon, 1000, 8) + "#\r\n" +
                                                                          fixmodel::epoch(Style(), kNoon + 9000) + "#\r\n",
                               false},
                      HintCase{"TextWithoutSentences", "hello\nworld\n", false}),
    ByName());

// ---- one loop for both sources -------------------------------------------

// The same blocks as a '#' file and as a log by fix go through the one
// loop alike: the same hand-overs at the same times, the same marks, the
// same end; and the output hears each pass's end once, a pass cut short by
// a key or a stop too, a pass that ended whole not twice.
struct SourceCase {
    const char* name;
    bool empty;          // the data has nothing to replay
    uint32_t passes;     // the settings' passes; 0: until a key
    size_t key_at_block; // a key once this many blocks were handed over; 0: none
    int key_at_pass;     // a key once this many passes' statistics were shown; 0: none
    size_t stop_at_block; // a stop in the pause of this block; 0: none
    ReplayEnd end;
    size_t handed;
    int passes_heard;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class OneLoop : public Replay, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(OneLoop, BothSourcesGoThroughItAlike) {
    const SourceCase& c = GetParam();
    const std::string log = c.empty ? "" : fixmodel::log(Style(), kNoon, 1000, 3);
    std::string hashed;
    for (auto& b : fixmodel::blocks(log)) hashed += b.wire + "#";
    struct Run {
        ReplayEnd end;
        std::vector<std::string> blocks; // without CRs, which the '#' format drops
        std::vector<uint64_t> gaps;      // between hand-overs
        std::string marks;
        int passes_shown, passes_heard;
    };
    auto run = [&](bool by_fix) {
        SetUp();
        out = FakeOutput();
        s = Settings();
        s.by_fix = by_fix;
        s.quiet = true;
        s.passes = c.passes;
        g_console.key = [&] {
            return (c.key_at_block > 0 && out.blocks.size() >= c.key_at_block) ||
                   (c.key_at_pass > 0 && passes() >= c.key_at_pass);
        };
        fakesleep::on_sleep = [&] {
            g_console.stopped = g_console.stopped || (c.stop_at_block > 0 && out.blocks.size() >= c.stop_at_block);
        };
        FILE* f = file_of(by_fix ? log : hashed);
        Run r{RUN_DEMO(f, s, out), {}, {}, {}, passes(), out.passes_heard};
        std::fclose(f);
        for (std::string b : out.blocks) {
            b.erase(std::remove(b.begin(), b.end(), '\r'), b.end());
            r.blocks.push_back(b);
        }
        for (size_t i = 1; i < out.handed_at.size(); ++i) r.gaps.push_back(out.handed_at[i] - out.handed_at[i - 1]);
        for (char m : g_console.text)
            if (m == '+' || m == '-') r.marks += m;
        return r;
    };
    const Run hash = run(false), fix = run(true);
    for (const Run* r : {&hash, &fix}) {
        SCOPED_TRACE(r == &hash ? "the '#' format" : "by fix");
        EXPECT_EQ(r->end, c.end);
        EXPECT_EQ(r->blocks.size(), c.handed);
        EXPECT_EQ(r->gaps, std::vector<uint64_t>(c.handed > 0 ? c.handed - 1 : 0, 1200)) << "a pause after each block";
        EXPECT_EQ(r->marks, std::string(c.handed, '+'));
        EXPECT_EQ(r->passes_heard, c.passes_heard);
    }
    EXPECT_EQ(fix.blocks, hash.blocks);
    EXPECT_EQ(fix.passes_shown, hash.passes_shown);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, OneLoop,
    ::testing::Values(SourceCase{"PassesEndIt", false, 2, 0, 0, 0, ReplayEnd::PASSES, 6, 2},
                      SourceCase{"AKeyInAPauseEndsItAfterThatPause", false, 0, 2, 0, 0, ReplayEnd::KEY, 2, 1},
                      SourceCase{"AKeyInTheSecondPass", false, 0, 5, 0, 0, ReplayEnd::KEY, 5, 2},
                      SourceCase{"AStopInAPause", false, 0, 0, 0, 2, ReplayEnd::STOP, 2, 1},
                      SourceCase{"AKeyAfterAPassOfNothing", true, 0, 0, 1, 0, ReplayEnd::KEY, 0, 1},
                      SourceCase{"PassesOfNothingEndIt", true, 2, 0, 0, 0, ReplayEnd::PASSES, 0, 2}),
    ByName());

} // namespace

// Blocks by fix: logs in the styles receivers write, read block by block
// and checked against the independent model (tests/fix_model.h) and
// against what each case must give; the time parser, the checksum, the
// pause from fix to fix, and the hint's judgement of a '#' file, as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/byfix.h"
#include "tests/fix_model.h"
#include "tests/named.h"
#include "tests/read_by_fix.h"

namespace {

using fixmodel::log;
using fixmodel::sentence;
using fixmodel::Style;

constexpr int32_t kNoon = 12 * 3600000;


std::vector<int32_t> times_of(const std::vector<fixmodel::Block>& blocks) {
    std::vector<int32_t> t;
    for (auto& b : blocks) t.push_back(b.time);
    return t;
}

Style gnss_10hz() {
    Style s;
    s.talker = "GN";
    s.rmc_first = false;
    s.constellations = {"GP", "GL", "GA", "GB"};
    s.gsv_per_constellation = 3;
    s.eol = "\n";
    return s;
}

struct LogCase {
    const char* name;
    std::string file;
    std::vector<int32_t> times; // one per block
    size_t block_max = byfix::kBlockMax;
    uint32_t bad = 0;      // lines with a bad checksum in all
    size_t min_block = 0;  // every block at least this long
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

std::vector<int32_t> steps(int32_t from, int32_t step, int n) {
    std::vector<int32_t> t;
    for (int i = 0; i < n; ++i) t.push_back((from + i * step) % byfix::kDayMs);
    return t;
}

std::vector<LogCase> log_cases() {
    Style heavy;
    heavy.constellations = {"GP", "GL"};
    heavy.gsv_per_constellation = 6;
    const std::string ais = "!AIVDM,1,1,,A,15M67FC000G?ufbE`FepT@3n00Sa,0*5F\n!AIVDM,1,1,,B,13aEOK?P00PD2wVMdLDRhgvL289?,0*25\n";
    const std::string no_time = sentence("GPGSA,A,3,02,05,,,,,,,,,,,1.6,0.9,1.3") + "\r\n" +
                                sentence("GPGSV,1,1,02,02,71,295,43,05,45,079,41") + "\r\n" +
                                sentence("GPVTG,045.0,T,042.5,M,6.0,N,11.1,K,A") + "\r\n";
    // every type that carries a time, two talkers besides GP
    auto all_types = [](const std::string& t) {
        return sentence("GNGNS," + t + ",5419.8,N,01009.0,E,AAN,12,0.8,4.2,40.1,,") + "\n" +
               sentence("GNGLL,5419.8,N,01009.0,E," + t + ",A,A") + "\n" + sentence("BDGST," + t + ",1.2,,,,1.1,0.9,2.0") +
               "\n" + sentence("GQGBS," + t + ",1.1,0.9,2.0,,,,") + "\n" + sentence("GAGRS," + t + ",1,0.1,-0.2,,,,,,,,,,") +
               "\n" + sentence("GNZDA," + t + ",22,12,2026,00,00") + "\n";
    };
    std::string bad = log(Style(), kNoon, 1000, 2);
    bad.replace(bad.find("*"), 3, "*00");           // a wrong sum
    bad.insert(bad.find("$GPVTG"), "$GPTXT,01,01,02,no sum\r\n"); // none at all
    std::string crlf_mid = sentence("GPRMC,120000.00,A,5419.8,N,01009.0,E,6.0,045.0,221226,,,A") + "\r\n" + "x\ry\r\n";
    return {
        {"GpsAt1HzRmcFirstCrLf", log(Style(), kNoon, 1000, 5), steps(kNoon, 1000, 5)},
        {"MultiGnssAt10HzGgaFirstLf", log(gnss_10hz(), kNoon, 100, 12), steps(kNoon, 100, 12), byfix::kBlockMax, 0, 1024},
        {"GsvHeavyEpochsOver1024Bytes", log(heavy, kNoon, 1000, 3), steps(kNoon, 1000, 3), byfix::kBlockMax, 0, 1025},
        {"CommentHeaderIsDropped",
         "# Name: harbour run\n# Created: gpspipe -r\n#\n" + log(Style(), kNoon, 1000, 2) + "# end\n",
         steps(kNoon, 1000, 2)},
        {"MidnightWraps", log(Style(), 86399000, 500, 4), {86399000, 86399500, 0, 500}},
        {"TimeJumps", log(Style(), kNoon, 1000, 2) + log(Style(), kNoon + 3600000, 1000, 1), {kNoon, kNoon + 1000, kNoon + 3600000}},
        {"NoTimeAtAllGoesALineABlock", no_time, {-1, -1, -1}, byfix::kBlockMax},
        {"AisOnly", ais, {-1, -1}, byfix::kBlockMax},
        {"BadAndMissingChecksumsAreCounted", bad, steps(kNoon, 1000, 2), byfix::kBlockMax, 2},
        {"LinesBeforeTheFirstFixGoOneABlock", no_time + log(Style(), kNoon, 1000, 2), {-1, -1, -1, kNoon, kNoon + 1000}},
        {"EveryTypeOfAnyTalkerCarriesTheTime", all_types("120000.00") + all_types("120001.00"), {kNoon, kNoon + 1000}},
        {"ProprietaryAndEmptyTimesJoin",
         log(Style(), kNoon, 1000, 1) + sentence("PGRMC,120005,A") + "\n" + sentence("GPRMC,,V,,,,,,,,,,N") + "\n",
         {kNoon}},
        {"BlankLinesAreDroppedALastLineWithoutEndCounts",
         "\n  \t\r\n\r\n" + log(Style(), kNoon, 1000, 1) + "\n \n" + sentence("GPRMC,120001,A,,,,,,,,,,A"), {kNoon, kNoon + 1000}},
        {"CtrlZEndsTheData", log(Style(), kNoon, 1000, 1) + "\x1A" + log(Style(), kNoon + 1000, 1000, 1), {kNoon}},
        {"ACarriageReturnInsideALineStays", crlf_mid, {kNoon}, byfix::kBlockMax, 1},
        {"AnEpochBeyondTheLimitIsCutBetweenLines", log(heavy, kNoon, 1000, 2),
         {kNoon, kNoon, kNoon, kNoon, kNoon + 1000, kNoon + 1000, kNoon + 1000, kNoon + 1000}, 400},
        {"ALineLongerThanABlockIsTakenInPieces", std::string(250, 'z') + "\n", {-1, -1, -1}, 100, 3},
    };
}

class Logs : public ::testing::TestWithParam<LogCase> {};

TEST_P(Logs, GiveTheModelsBlocksWhateverPiecesTheyAreReadIn) {
    const LogCase& c = GetParam();
    const auto want = fixmodel::blocks(c.file, c.block_max);
    EXPECT_EQ(times_of(want), c.times) << "the model itself";
    for (size_t piece : {c.file.size() + 1, size_t(1), size_t(7), size_t(4096)}) {
        SCOPED_TRACE("read in pieces of " + std::to_string(piece));
        const auto got = read_by_fix(c.file, c.block_max, piece);
        ASSERT_EQ(got.size(), want.size());
        uint32_t bad = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].wire, want[i].wire) << "block " << i;
            EXPECT_EQ(got[i].time, want[i].time) << "block " << i;
            EXPECT_EQ(got[i].next, want[i].next) << "block " << i;
            EXPECT_LE(got[i].wire.size(), c.block_max);
            EXPECT_GE(got[i].wire.size(), c.min_block) << "block " << i;
            bad += got[i].bad;
        }
        EXPECT_EQ(bad, c.bad);
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, Logs, ::testing::ValuesIn(log_cases()), ByName());

// Whatever the file had, every line leaves ended by CR LF and nothing else
// in it changes; the last block has no next time.
TEST(ByFix, CrLfAndLfFilesGiveTheSameWire) {
    Style lf;
    lf.eol = "\n";
    const std::string with_lf = log(lf, kNoon, 1000, 3), with_crlf = log(Style(), kNoon, 1000, 3);
    const auto a = read_by_fix(with_lf, byfix::kBlockMax, 100), b = read_by_fix(with_crlf, byfix::kBlockMax, 100);
    ASSERT_EQ(a.size(), 3u);
    std::string wire;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].wire, b[i].wire);
        wire += a[i].wire;
    }
    EXPECT_EQ(wire, with_crlf);
    EXPECT_EQ(a.back().next, -1);
}

TEST(ByFix, AResetStartsThePassAfresh) {
    byfix::Reader r;
    const std::string file = log(Style(), kNoon, 1000, 2);
    r.feed(file.data(), file.size() / 2);
    r.reset();
    r.feed(file.data(), file.size());
    r.finish();
    byfix::Block b;
    ASSERT_TRUE(r.next(&b));
    EXPECT_EQ(b.time_ms, kNoon);
    EXPECT_EQ(b.wire, fixmodel::epoch(Style(), kNoon, 0));
}

struct TimeCase {
    const char* line;
    int32_t ms;
};

TEST(ByFix, TimeOfFix) {
    const TimeCase cases[] = {
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", 45319000},
        {"$GNGGA,235959.999,5419.8,N", 86399999},
        {"$GPGGA,000000.5,", 500},
        {"$GPGGA,000000.05,", 50},
        {"$GPGGA,000001.2345,", 1234},
        {"$GPGGA,000001.,", 1000},
        {"$GPRMC,123519*4F", 45319000},
        {"$GPRMC,123519", 45319000},
        {"$GPGLL,4916.45,N,12311.12,W,225444,A", 82484000},
        {"$GPGLL,4916.45,N,12311.12,W*00", -1},
        {"$BDGGA,010203,", 3723000},
        {"$GQRMC,010203,", 3723000},
        {"$GAZDA,010203.00,22,12,2026,,", 3723000},
        {"$GPRMC,,V,,,,,,,,,,N*53", -1},
        {"$GPRMC,1235,A", -1},
        {"$GPRMC,126000,A", -1},
        {"$GPRMC,240000,A", -1},
        {"$GPRMC,12:35:19,A", -1},
        {"$GPRMC,123519.5x,A", -1},
        {"$GPRMC123519,A", -1},
        {"$PGRMC,123519,A", -1},
        {"$gprmc,123519,A", -1},
        {"$GPGSA,123519,A", -1},
        {"!AIVDM,123519,A", -1},
        {"GPRMC,123519,A", -1},
        {"$GPRMC", -1},
        {"", -1},
    };
    for (const TimeCase& c : cases) {
        const std::string l = c.line;
        EXPECT_EQ(byfix::time_of_fix(l.data(), l.size()), c.ms) << l;
        EXPECT_EQ(fixmodel::time_of(l), c.ms) << "model: " << l;
    }
}

TEST(ByFix, Checksum) {
    const std::pair<std::string, bool> cases[] = {
        {sentence("GPGGA,120000.00,5419.8000,N,01009.0000,E,1,08,0.9,4.2,M,40.1,M,,"), true},
        {"$GPGGA,120000.00,5419.8000,N,01009.0000,E,1,08,0.9,4.2,M,40.1,M,,*65", false},
        {"$GPVTG,045.0,T,042.5,M,6.0,N,11.1,K,A", false},
        {"$GPVTG,045.0,T,042.5,M,6.0,N,11.1,K,A*1", false},
        {"!AIVDM,1,1,,A,15M67FC000G?ufbE`FepT@3n00Sa,0*5F", true},
        {"!AIVDM,1,1,,A,15M67FC000G?ufbE`FepT@3n00Sa,0*5f", true},
        {"$GPVTG,045.0,T,042.5,M,6.0,N,11.1,K,A*16 ", false},
        {"GPVTG,045.0,T*16", false},
        {"$*00", true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(byfix::checksum_ok(c.first.data(), c.first.size()), c.second) << c.first;
        EXPECT_EQ(fixmodel::checksum_ok(c.first), c.second) << "model: " << c.first;
    }
}

TEST(ByFix, PauseFromFixToFix) {
    struct Case {
        int32_t from, to;
        double speed;
        int64_t pause;
    };
    const Case cases[] = {
        {kNoon, kNoon + 1000, 1, 1000},       {kNoon, kNoon + 100, 1, 100},
        {kNoon, kNoon + 1000, 10, 100},       {kNoon, kNoon + 1000, 0.5, 2000},
        {kNoon, kNoon + 100, 3, 33},          {kNoon, kNoon + 1000, 1000, 1},
        {86399000, 0, 1, 1000},               {86399900, 100, 1, 200},
        {kNoon, kNoon, 1, 0},                 {kNoon, kNoon + 60000, 1, 60000},
        {kNoon, kNoon + 60001, 1, -1},        {kNoon + 1000, kNoon, 1, -1},
        {-1, kNoon, 1, -1},                   {kNoon, -1, 1, -1},
        // a slow speed is capped at a day, never wrapped through 32 bits
        {kNoon, kNoon + 1000, 0.0000001, 86400000}, {kNoon, kNoon + 60000, 0.00000000000001, 86400000},
        {kNoon, kNoon + 1000, 0.00001, 86400000},   {kNoon, kNoon + 864, 0.00001, 86400000},
        {kNoon, kNoon + 863, 0.00001, 86300000},    {kNoon, kNoon, 0.0000001, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(byfix::pause_ms(c.from, c.to, c.speed), c.pause) << c.from << " -> " << c.to << " at " << c.speed;
}

TEST(ByFix, AFileReadByHashLooksLikeALogOnlyWithSentencesAndNoBlockHash) {
    const std::pair<std::string, bool> cases[] = {
        {"$GPGGA,1*00\n#\n$GPRMC,1*00\n#\n", false},           // the classic sample: bare '#' lines
        {"$GPGGA,1*00\n#  \t\n", false},                        // '#' and blanks only
        {"$GPGGA,1*00\n#", false},                              // a bare '#' at the end
        {"$GPGGA,1*00*#\n", false},                             // '#' inside a line
        {"# Name: run\n$GPGGA,1*00\n$GPRMC,1*00\n", true},      // comment lines with text
        {"# a # b\n$GPGGA,1*00\n", false},                      // a second '#' in a comment
        {"$GPGGA,1*00\n$GPRMC,1*00\n", true},                   // no '#' at all
        {"!AIVDM,1,1,,A,1*00\n", true},
        {"hello\nworld\n", false},                              // no sentences
        {"", false},
    };
    for (auto& c : cases) {
        byfix::LooksLikeLog l;
        for (char ch : c.first) l.take(ch);
        EXPECT_EQ(l.verdict(), c.second) << c.first;
    }
}

} // namespace

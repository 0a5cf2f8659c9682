// Blocks by fix: logs in the styles receivers write, read block by block
// and checked against the independent model (tests/fix_model.h) and
// against what each case must give; the time parser, the checksum, the
// pause from fix to fix, and the hint's judgement of a '#' file, as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nmea/byfix.h"
#include "tests/fix_model.h"
#include "tests/named.h"
#include "tests/read_by_fix.h"

namespace {

using fixmodel::cold_start;
using fixmodel::log;
using fixmodel::retimed;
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
    // The length of this list is also the number of blocks the case expects: a fix cut in two
    // appears twice, and -1 stands for a block whose lines carry no usable time.
    std::vector<int32_t> times; // one per block
    // The table fills these fields by position, so a case that sets a later one has to repeat this
    // default first.
    size_t block_max = byfix::kBlockMax;
    uint32_t bad = 0;      // lines with a bad checksum in all
    size_t min_block = 0;  // every block at least this long
    std::vector<size_t> sizes = {}; // when given, each block's length on the wire
    std::string wire = "";          // when given, all blocks' wire together
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes in place of the case's name.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

std::vector<int32_t> steps(int32_t from, int32_t step, int n) {
    std::vector<int32_t> t;
    for (int i = 0; i < n; ++i) t.push_back((from + i * step) % byfix::kDayMs);
    return t;
}

// A line of exactly n bytes with its CR LF, of no time.
std::string text_line(size_t n, int i) {
    std::string body = "GPTXT,01,01,02," + std::to_string(i) + ",";
    // The six bytes taken off n are the leading $, the * with its two digits, and CR LF. The head
    // with index 99 has 18 characters, so n has to be at least 24 there: a smaller one cuts the
    // head, and one below 6 wraps round as an unsigned number.
    body.resize(n - 6, char('a' + i % 26));
    return sentence(body) + "\r\n";
}

// A fix of exactly n bytes on the wire: a GGA and text lines of 1000 bytes,
// the last one *last long.
std::string fix_of_size(size_t n, int32_t ms, size_t* last) {
    std::string f = sentence("GPGGA," + fixmodel::hhmmss(ms) + ",5419.8,N,01009.0,E,1,12,0.8,4.2,M,40.1,M,,") + "\r\n";
    // Lines of 1000 go in while 2000 or more bytes are missing, which leaves 1000 to 1999 for the
    // last line. The three sizes asked for below differ only in that line. n must not be less than
    // the GGA line, as the subtraction is unsigned.
    for (int i = 0; n - f.size() >= 2000; ++i) f += text_line(1000, i);
    *last = n - f.size();
    return f + text_line(*last, 99);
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
        // GLL has its time as the fifth field after the type, the other five types as the first,
        // so a reader that looks in one fixed place fails here. Two calls, a second apart, must
        // give two blocks.
        return sentence("GNGNS," + t + ",5419.8,N,01009.0,E,AAN,12,0.8,4.2,40.1,,") + "\n" +
               sentence("GNGLL,5419.8,N,01009.0,E," + t + ",A,A") + "\n" + sentence("BDGST," + t + ",1.2,,,,1.1,0.9,2.0") +
               "\n" + sentence("GQGBS," + t + ",1.1,0.9,2.0,,,,") + "\n" + sentence("GAGRS," + t + ",1,0.1,-0.2,,,,,,,,,,") +
               "\n" + sentence("GNZDA," + t + ",22,12,2026,00,00") + "\n";
    };
    std::string bad = log(Style(), kNoon, 1000, 2);
    // Only the first sentence is hit: find stops at its *, and the three bytes replaced are that *
    // and the two digits. With the line put in below, two bad lines are counted, while the
    // expected times stay those of the untouched log.
    bad.replace(bad.find("*"), 3, "*00");           // a wrong sum
    bad.insert(bad.find("$GPVTG"), "$GPTXT,01,01,02,no sum\r\n"); // none at all
    // The lone CR splits x and y into two lines. Neither has a checksum, which gives the count of
    // 2, and the wire expected shows each with a CR LF of its own.
    std::string cr_mid = sentence("GPRMC,120000.00,A,5419.8,N,01009.0,E,6.0,045.0,221226,,,A") + "\r\n" + "x\ry\r\n";
    const std::string crlf = log(Style(), kNoon, 1000, 3);
    Style cr_only, cr_cr_lf;
    cr_only.eol = "\r";
    cr_cr_lf.eol = "\r\r\n";
    // The receiver writes the RMC's time to the ms, the GGA's to the cs.
    const std::string to_cs = log(Style(), kNoon + 504760, 1000, 2);
    // 24.758 s rounded to hundredths is 24.76, so the retimed line and the rest are one fix, and
    // the block bears the finer time, 504758. In the second file 24.75 is as precise as 24.76 and
    // differs from it, so a block at 504750 comes before the one at 504760.
    const std::string mixed = retimed(to_cs, "120824.76", "120824.758", false),
                      apart = retimed(to_cs, "120824.76", "120824.75", false);
    // The five cold start blocks all have the time -1, so the times alone could not show a cut at
    // the wrong line. The sizes do: five of one cold start cycle, then two of a whole epoch.
    std::vector<size_t> cold_sizes(5, cold_start(1).size());
    cold_sizes.insert(cold_sizes.end(), 2, fixmodel::epoch(Style(), kNoon).size());
    size_t last64 = 0, last65 = 0, last66 = 0;
    const std::string after = fixmodel::epoch(Style(), kNoon + 1000);
    // One size at the limit and two just above it. A single byte too many moves the whole last
    // line into a block of its own with the same time. The calls also set last65 and last66, which
    // the table below reads, so they must come before it.
    const std::string fix64 = fix_of_size(65536, kNoon, &last64) + after, fix65 = fix_of_size(65537, kNoon, &last65) + after,
                      fix66 = fix_of_size(65538, kNoon, &last66) + after;
    // 86400000 stands for 23:59:60, one past an ordinary day's last millisecond. It must come out
    // as a time of its own between 86399000 and 0, not folded into midnight.
    const std::string leap = fixmodel::epoch(Style(), 86399000) + fixmodel::epoch(Style(), 86400000) + fixmodel::epoch(Style(), 0);
    const std::string impossible = log(Style(), kNoon, 1000, 1) +
                                   retimed(fixmodel::epoch(Style(), kNoon + 1000, 1), "120001.00", "999999") +
                                   fixmodel::epoch(Style(), kNoon + 2000, 2);
    // Two of the less plain rows, worked through. EF BB with no BF stays in front of the first $,
    // so that line shows no time and fails its checksum: one block at -1, one bad line, and noon
    // comes from a later line. A line of 250 z under a limit of 100 goes as three blocks, and each
    // piece counts as a line without a checksum, hence 3.
    return {
        {"GpsAt1HzRmcFirstCrLf", log(Style(), kNoon, 1000, 5), steps(kNoon, 1000, 5)},
        {"MultiGnssAt10HzGgaFirstLf", log(gnss_10hz(), kNoon, 100, 12), steps(kNoon, 100, 12), byfix::kBlockMax, 0, 1024},
        {"GsvHeavyEpochsOver1024Bytes", log(heavy, kNoon, 1000, 3), steps(kNoon, 1000, 3), byfix::kBlockMax, 0, 1025},
        {"CommentHeaderIsDropped",
         "# Name: harbour run\n# Created: gpspipe -r\n#\n" + log(Style(), kNoon, 1000, 2) + "# end\n",
         steps(kNoon, 1000, 2)},
        {"MidnightWraps", log(Style(), 86399000, 500, 4), {86399000, 86399500, 0, 500}},
        {"TimeJumps", log(Style(), kNoon, 1000, 2) + log(Style(), kNoon + 3600000, 1000, 1), {kNoon, kNoon + 1000, kNoon + 3600000}},
        {"NoTimeAtAllGoesACycleABlock", no_time + no_time + no_time, {-1, -1, -1}, byfix::kBlockMax, 0, no_time.size()},
        {"AisOnly", ais, {-1, -1}, byfix::kBlockMax},
        {"BadAndMissingChecksumsAreCounted", bad, steps(kNoon, 1000, 2), byfix::kBlockMax, 2},
        {"LinesBeforeTheFirstFixGoAsOneCycle", no_time + log(Style(), kNoon, 1000, 2), {-1, kNoon, kNoon + 1000}},
        {"AColdStartGoesACycleABlock", cold_start(5) + log(Style(), kNoon, 1000, 2),
         {-1, -1, -1, -1, -1, kNoon, kNoon + 1000}, byfix::kBlockMax, 0, 0, cold_sizes},
        {"AFixLostBetweenFixesGoesACycleABlock",
         log(Style(), kNoon, 1000, 1) + cold_start(2) + fixmodel::epoch(Style(), kNoon + 3000), {kNoon, -1, -1, kNoon + 3000}},
        {"AnImpossibleTimeIsNoTime", impossible, {kNoon, -1, kNoon + 2000}},
        {"ALeapSecondIsATime", leap, {86399000, 86400000, 0}},
        {"TimesEqualAtTheCoarserPrecisionAreOneFix", mixed, {kNoon + 504758, kNoon + 505760}},
        {"TimesThatDifferAtTheCoarserPrecisionAreTwo", apart, {kNoon + 504750, kNoon + 504760, kNoon + 505760}},
        {"EveryTypeOfAnyTalkerCarriesTheTime", all_types("120000.00") + all_types("120001.00"), {kNoon, kNoon + 1000}},
        {"ProprietaryAndEmptyTimesJoin",
         log(Style(), kNoon, 1000, 1) + sentence("PGRMC,120005,A") + "\n" + sentence("GPGGA,,,,,,0,00,99.99,,,,,,") + "\n",
         {kNoon}},
        {"BlankLinesAreDroppedALastLineWithoutEndCounts",
         "\n  \t\r\n\r\n" + log(Style(), kNoon, 1000, 1) + "\n \n" + sentence("GPRMC,120001,A,,,,,,,,,,A"), {kNoon, kNoon + 1000}},
        {"CtrlZEndsTheData", log(Style(), kNoon, 1000, 1) + "\x1A" + log(Style(), kNoon + 1000, 1000, 1), {kNoon}},
        {"ACarriageReturnAloneEndsALine", cr_mid, {kNoon}, byfix::kBlockMax, 2, 0, {},
         sentence("GPRMC,120000.00,A,5419.8,N,01009.0,E,6.0,045.0,221226,,,A") + "\r\nx\r\ny\r\n"},
        {"LinesEndedByCrOnly", log(cr_only, kNoon, 1000, 3), steps(kNoon, 1000, 3), byfix::kBlockMax, 0, 0, {}, crlf},
        {"LinesEndedByCrCrLf", log(cr_cr_lf, kNoon, 1000, 3), steps(kNoon, 1000, 3), byfix::kBlockMax, 0, 0, {}, crlf},
        {"AByteOrderMarkIsDropped", "\xEF\xBB\xBF" + crlf, steps(kNoon, 1000, 3), byfix::kBlockMax, 0, 0, {}, crlf},
        {"AStartOfAByteOrderMarkIsData", "\xEF\xBB" + crlf, {-1, kNoon, kNoon + 1000, kNoon + 2000}, byfix::kBlockMax, 1},
        {"AFixOf65536BytesGoesWhole", fix64, {kNoon, kNoon + 1000}, byfix::kBlockMax, 0, 0, {65536, after.size()}, fix64},
        {"AFixOf65537BytesIsCutBeforeItsLastLine", fix65, {kNoon, kNoon, kNoon + 1000}, byfix::kBlockMax, 0, 0,
         {65537 - last65, last65, after.size()}, fix65},
        {"AFixOf65538BytesIsCutBeforeItsLastLine", fix66, {kNoon, kNoon, kNoon + 1000}, byfix::kBlockMax, 0, 0,
         {65538 - last66, last66, after.size()}, fix66},
        {"AnEpochBeyondTheLimitIsCutBetweenLines", log(heavy, kNoon, 1000, 2),
         {kNoon, kNoon, kNoon, kNoon, kNoon + 1000, kNoon + 1000, kNoon + 1000, kNoon + 1000}, 400},
        {"ALineLongerThanABlockIsTakenInPieces", std::string(250, 'z') + "\n", {-1, -1, -1}, 100, 3},
    };
}

class Logs : public ::testing::TestWithParam<LogCase> {};

TEST_P(Logs, GiveTheModelsBlocksWhateverPiecesTheyAreReadIn) {
    const LogCase& c = GetParam();
    // The model does not depend on the piece size, so its answer is worked out once. It is held
    // against the handwritten times first: a mistake shared by reader and model would otherwise
    // pass unseen.
    const auto want = fixmodel::blocks(c.file, c.block_max);
    EXPECT_EQ(times_of(want), c.times) << "the model itself";
    // The first size feeds the file in a single call; 1 puts a feed boundary after each byte,
    // inside CR LF pairs and byte order marks too; 7 and 4096 move the boundaries elsewhere.
    for (size_t piece : {c.file.size() + 1, size_t(1), size_t(7), size_t(4096)}) {
        SCOPED_TRACE("read in pieces of " + std::to_string(piece));
        const auto got = read_by_fix(c.file, c.block_max, piece);
        ASSERT_EQ(got.size(), want.size());
        uint32_t bad = 0;
        std::string wire;
        for (size_t i = 0; i < got.size(); ++i) {
            wire += got[i].wire;
            if (!c.sizes.empty()) {
                EXPECT_EQ(got[i].wire.size(), c.sizes.at(i)) << "block " << i;
            }
            EXPECT_EQ(got[i].wire, want[i].wire) << "block " << i;
            EXPECT_EQ(got[i].time, want[i].time) << "block " << i;
            EXPECT_EQ(got[i].next, want[i].next) << "block " << i;
            EXPECT_LE(got[i].wire.size(), c.block_max);
            EXPECT_GE(got[i].wire.size(), c.min_block) << "block " << i;
            bad += got[i].bad;
        }
        EXPECT_EQ(bad, c.bad);
        if (!c.wire.empty()) {
            EXPECT_EQ(wire, c.wire);
        }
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
    // No block is fetched before the reset, so it has to drop whatever the reader has gathered so
    // far. If the first half stayed, its lines at noon would stand ahead of the same lines fed
    // again, and the first block would not equal one epoch.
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
    // 123519 is 12 * 3600 + 35 * 60 + 19 = 45319 s, so 45319000. Fraction digits count by position
    // (.5 is 500, .05 is 50), and those past the millisecond are cut, not rounded: 1.2345 s gives
    // 1234. -1 means no usable time. Second 60 at 23:59 starts at 86400000.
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
        {"$GPRMC,235960,A", 86400000},       // a leap second
        {"$GPZDA,235960.50,22,12,2026,,", 86400500},
        {"$GPRMC,235961,A", -1},
        {"$GPRMC,120060,A", -1},             // leap seconds come at 23:59 only
        {"$GPRMC,999999,A", -1},
        {"$GPRMC,999999.99,A", -1},
        {"$GPRMC,236000,A", -1},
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

// One fix when the finer time, rounded to the coarser's precision, is it;
// the precision is what the line wrote, not what its value looks like.
TEST(ByFix, TimesAreOneFixAtTheCoarserPrecision) {
    // A half rounds up: 120824.5 in whole seconds is 120825, so it is not one fix with 120824,
    // while 120824.4 is. 235959.996 in hundredths becomes 86400000, the leap second's own value,
    // so it matches 235960.00.
    const struct { const char *a, *b; bool one; } cases[] = {
        {"120824.758", "120824.76", true},  {"120824.76", "120824.758", true}, {"120824.758", "120824.75", false},
        {"120824.754", "120824.75", true},  {"120824", "120824.4", true},      {"120824", "120824.5", false},
        {"120824", "120824.50", false},     {"120824.50", "120824.5", true},   {"120824.1", "120824.2", false},
        {"120824.100", "120824.1", true},   {"120824.1234", "120824.123", true}, {"120824", "120824", true},
        {"120824", "120825", false},        {"235959.996", "235960.00", true}, {"235960", "235960.4", true},
    };
    for (const auto& c : cases) {
        const std::string a = std::string("$GPGGA,") + c.a + ",", b = std::string("$GPRMC,") + c.b + ",";
        int32_t ua = 0, ub = 0;
        int da = 0, db = 0;
        const int32_t ta = byfix::time_of_fix(a.data(), a.size(), &ua), tb = byfix::time_of_fix(b.data(), b.size(), &ub);
        // Both times must have been read before they are compared: two failures would both be -1.
        ASSERT_GE(ta, 0) << a;
        ASSERT_GE(tb, 0) << b;
        EXPECT_EQ(byfix::same_fix(ta, ua, tb, ub), c.one) << c.a << " and " << c.b;
        const int32_t ma = fixmodel::time_of(a, &da), mb = fixmodel::time_of(b, &db);
        EXPECT_EQ(fixmodel::one_fix(ma, da, mb, db), c.one)
            << "model: " << c.a << " and " << c.b;
    }
}

TEST(ByFix, Checksum) {
    // The sum is the XOR of the bytes between the $ or ! and the *, so nothing in between gives 00
    // and $*00 passes. The hex digits may be lower case, but there must be two of them at the very
    // end: one digit, a blank after them or a missing start character fails.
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
    // The step is divided by the speed: 100 at speed 3 is 33. A step over 60000, a step back or a
    // missing time gives -1. From a time of 86400000 or later the day counts one second more, so
    // 86400500 to 500 is 1000. 863 / 0.00001 = 86300000 stays under the cap, 864 just meets it,
    // and 1000 / 0.0000001 would be 10^10, more than 32 bits hold.
    const Case cases[] = {
        {kNoon, kNoon + 1000, 1, 1000},       {kNoon, kNoon + 100, 1, 100},
        {kNoon, kNoon + 1000, 10, 100},       {kNoon, kNoon + 1000, 0.5, 2000},
        {kNoon, kNoon + 100, 3, 33},          {kNoon, kNoon + 1000, 1000, 1},
        {86399000, 0, 1, 1000},               {86399900, 100, 1, 200},
        {86399000, 86400000, 1, 1000},        {86400000, 0, 1, 1000},   // 23:59:59, :60, 00:00:00
        {86400500, 500, 1, 1000},             {86399500, 500, 1, 1000},
        {86400000, 0, 10, 100},               {1000, 86400000, 1, -1},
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
    // A file with bare # lines between its sentences is not taken for a log, nor is one with no
    // sentence. A # that opens a line and has text behind it passes as a comment; one inside a
    // line, or a second one in a comment, does not.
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
        // Characters go in one at a time and nothing marks the end, so verdict() itself has to
        // settle a last line without a line end, such as the bare # of the third case.
        for (char ch : c.first) l.take(ch);
        EXPECT_EQ(l.verdict(), c.second) << c.first;
    }
}

} // namespace

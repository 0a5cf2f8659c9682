// --now, --only, --drop and TAG blocks: the times a line is moved to, with
// the stand-in calendar clock, and what the replay loop sends of a log in
// either format.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/replay.h"
#include "app/settings.h"
#include "nmea/byfix.h"
#include "nmea/nmea_time.h"
#include "tests/fake_console.h"
#include "tests/fake_output.h"
#include "tests/fake_sleep.h"
#include "tests/fake_wall_clock.h"
#include "tests/fix_model.h"
#include "tests/named.h"

namespace {

using fixmodel::sentence;

// A TAG block with its checksum.
std::string tag(const std::string& body) {
    // A TAG block's checksum is the same XOR as a sentence's, over the text between its
    // delimiters, so sentence() can compute it; the next line then swaps the leading $ for the
    // backslashes that enclose the block.
    const std::string s = sentence(body); // "$body*hh"
    return "\\" + s.substr(1) + "\\";
}

// The calendar in ms since 1970, UTC.
int64_t utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    // Days become hours, then minutes, then ms in one chain. The arguments are not range-checked.
    // One minute, two seconds and 3 ms past the epoch gives 60000 + 2000 + 3 = 62003.
    return ((nmeatime::days_from_civil(y, mo, d) * 24 + h) * 60 + mi) * 60000LL + s * 1000LL + ms;
}

const int64_t kXmas = utc(2026, 12, 25, 8, 0, 0); // 1798185600 s

// This sentence holds no time of its own, so when a line built on it is moved, its TAG block is
// the part that changes.
const std::string kAis = "!AIVDM,1,1,,A,13u?etPv2;0n:dDPwUM1U1Cb069D,0*24";

// One case is a short log sent at a single clock reading. As wall stays the same for its lines,
// the steps between the wanted times come from the log alone.
struct MoveCase {
    const char* name;
    int64_t wall; // the calendar clock as the lines go
    std::vector<std::string> in, want;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

// The four position fields carry no comma at either end, so callers add both. Objects in one file
// are initialised from top to bottom: kPos, kAis and kXmas must stay above the tables that read
// them.
const std::string kPos = "5230.0000,N,01322.0000,E";

// The first line with a usable time is put at the clock's time, and that shift then holds for the
// lines after it. With the clock at 08:00:00.400, 120000 becomes 080000, as whole seconds cannot
// show the .400, while 120001.96 becomes 080002.36. Times are kept to the ms: 120000.1234 comes
// out as 080000.5230. In the TAG block case the shift is 1798185600 - 1577836800 = 220348800 s,
// applied to the block and to the RMC behind it alike.
const MoveCase kMoves[] = {
    {"EveryTypeToTheClockDateAndPrecisionKept", kXmas,
     {sentence("GPRMC,120000.00,A," + kPos + ",0.0,0.0,150619,,,A"),
      sentence("GPGGA,120000.00," + kPos + ",1,08,0.9,35.0,M,40.0,M,,"),
      sentence("GPGLL," + kPos + ",120000.00,A,A"),
      sentence("GNGNS,120000.00," + kPos + ",AA,16,0.8,35.0,40.0,,"),
      sentence("GPGBS,120000.00,1.0,1.0,2.0,,,,"),
      sentence("GPGST,120000.00,1.0,1.0,1.0,0.0,1.0,1.0,2.0"),
      sentence("GPGRS,120000.00,1,0.1,-0.2,0.3"),
      sentence("GPBWC,120000,5231.0000,N,01323.0000,E,45.0,T,45.0,M,1.3,N,WPT1,A"),
      sentence("GPBWR,120000.000,5231.0000,N,01323.0000,E,45.0,T,45.0,M,1.3,N,WPT1,A"),
      sentence("GPZDA,120000.00,15,06,2019,-05,00"),
      sentence("GPGSV,3,1,11,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45")},
     {sentence("GPRMC,080000.00,A," + kPos + ",0.0,0.0,251226,,,A"),
      sentence("GPGGA,080000.00," + kPos + ",1,08,0.9,35.0,M,40.0,M,,"),
      sentence("GPGLL," + kPos + ",080000.00,A,A"),
      sentence("GNGNS,080000.00," + kPos + ",AA,16,0.8,35.0,40.0,,"),
      sentence("GPGBS,080000.00,1.0,1.0,2.0,,,,"),
      sentence("GPGST,080000.00,1.0,1.0,1.0,0.0,1.0,1.0,2.0"),
      sentence("GPGRS,080000.00,1,0.1,-0.2,0.3"),
      sentence("GPBWC,080000,5231.0000,N,01323.0000,E,45.0,T,45.0,M,1.3,N,WPT1,A"),
      sentence("GPBWR,080000.000,5231.0000,N,01323.0000,E,45.0,T,45.0,M,1.3,N,WPT1,A"),
      sentence("GPZDA,080000.00,25,12,2026,-05,00"),
      sentence("GPGSV,3,1,11,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45")}},
    {"LogPastMidnightAndYearEnd", utc(2026, 6, 15, 10, 0, 0),
     {sentence("GPRMC,235959.5,A," + kPos + ",0.0,0.0,311219,,,A"),
      sentence("GPRMC,000000.5,A," + kPos + ",0.0,0.0,010120,,,A")},
     {sentence("GPRMC,100000.0,A," + kPos + ",0.0,0.0,150626,,,A"),
      sentence("GPRMC,100001.0,A," + kPos + ",0.0,0.0,150626,,,A")}},
    {"NowPastMidnightInALeapYearTo29Feb", utc(2028, 2, 28, 23, 59, 59, 500),
     {sentence("GPRMC,120000.0,A," + kPos + ",0.0,0.0,150619,,,A"),
      sentence("GPRMC,120001.0,A," + kPos + ",0.0,0.0,150619,,,A")},
     {sentence("GPRMC,235959.5,A," + kPos + ",0.0,0.0,280228,,,A"),
      sentence("GPRMC,000000.5,A," + kPos + ",0.0,0.0,290228,,,A")}},
    {"NowPastMidnightInAYearNotLeapTo1Mar", utc(2027, 2, 28, 23, 59, 59, 500),
     {sentence("GPRMC,120000.0,A," + kPos + ",0.0,0.0,150619,,,A"),
      sentence("GPRMC,120001.0,A," + kPos + ",0.0,0.0,150619,,,A")},
     {sentence("GPRMC,235959.5,A," + kPos + ",0.0,0.0,280227,,,A"),
      sentence("GPRMC,000000.5,A," + kPos + ",0.0,0.0,010327,,,A")}},
    {"NowPast31DecIntoTheNextYear", utc(2026, 12, 31, 23, 59, 59, 500),
     {sentence("GPZDA,120000.50,15,06,2019,00,00"), sentence("GPZDA,120001.50,15,06,2019,00,00"),
      sentence("GPRMC,120001.50,A," + kPos + ",0.0,0.0,150619,,,A")},
     {sentence("GPZDA,235959.50,31,12,2026,00,00"), sentence("GPZDA,000000.50,01,01,2027,00,00"),
      sentence("GPRMC,000000.50,A," + kPos + ",0.0,0.0,010127,,,A")}},
    {"EachFieldRoundedToItsOwnDecimals", kXmas + 400,
     {sentence("GPGGA,120000,,,,,0,00,,,,,,,"), sentence("GPGGA,120000.123,,,,,0,00,,,,,,,"),
      sentence("GPGGA,120000.1234,,,,,0,00,,,,,,,"), sentence("GPGGA,120001.96,,,,,0,00,,,,,,,")},
     {sentence("GPGGA,080000,,,,,0,00,,,,,,,"), sentence("GPGGA,080000.523,,,,,0,00,,,,,,,"),
      sentence("GPGGA,080000.5230,,,,,0,00,,,,,,,"), sentence("GPGGA,080002.36,,,,,0,00,,,,,,,")}},
    {"ATimeWithoutDateFirstThenTheDateIsTodays", kXmas,
     {sentence("GPGGA,120000.00," + kPos + ",1,08,0.9,35.0,M,40.0,M,,"),
      sentence("GPRMC,120001.00,A," + kPos + ",0.0,0.0,150619,,,A")},
     {sentence("GPGGA,080000.00," + kPos + ",1,08,0.9,35.0,M,40.0,M,,"),
      sentence("GPRMC,080001.00,A," + kPos + ",0.0,0.0,251226,,,A")}},
    {"WrongOrMissingChecksumAndEmptyTimeStandAndFixNothing", kXmas,
     {"$GPRMC,110000.00,A," + kPos + ",0.0,0.0,150619,,,A*00", "$GPGGA,110000.00," + kPos + ",1,08,0.9,35.0,M,40.0,M,,",
      sentence("GPRMC,,V,,,,,,,,,,N"), sentence("GPGGA,120005.00," + kPos + ",1,08,0.9,35.0,M,40.0,M,,")},
     {"$GPRMC,110000.00,A," + kPos + ",0.0,0.0,150619,,,A*00", "$GPGGA,110000.00," + kPos + ",1,08,0.9,35.0,M,40.0,M,,",
      sentence("GPRMC,,V,,,,,,,,,,N"), sentence("GPGGA,080000.00," + kPos + ",1,08,0.9,35.0,M,40.0,M,,")}},
    {"TagBlockInSecondsAndTheSentenceBehindIt", kXmas,
     {tag("s:r3669961,c:1577836800") + kAis, tag("s:r3669961,c:1577836810") + kAis,
      tag("c:1577836812,s:r1") + sentence("GPRMC,000012.00,A," + kPos + ",0.0,0.0,010120,,,A")},
     {tag("s:r3669961,c:1798185600") + kAis, tag("s:r3669961,c:1798185610") + kAis,
      tag("c:1798185612,s:r1") + sentence("GPRMC,080012.00,A," + kPos + ",0.0,0.0,251226,,,A")}},
    {"TagBlockInMilliseconds", kXmas + 7,
     {tag("s:r1,c:1577836800123") + kAis, tag("s:r1,c:1577836800623") + kAis},
     {tag("s:r1,c:1798185600007") + kAis, tag("s:r1,c:1798185600507") + kAis}},
    {"TagBlockWithAWrongChecksumStands", kXmas,
     {"\\s:r1,c:1577836800*00\\" + kAis, tag("s:r1,c:1577836805") + kAis},
     {"\\s:r1,c:1577836800*00\\" + kAis, tag("s:r1,c:1798185600") + kAis}},
};

class Move : public ::testing::TestWithParam<MoveCase> {};

TEST_P(Move, LinesGetTheTimesOfNowWithTheirChecksumsMadeAnew) {
    const MoveCase& c = GetParam();
    // One Mover serves the whole case, since it must remember the shift found at the first timed
    // line. With a new one for each line, each would land on the clock's time and the log's
    // spacing would be lost.
    nmeatime::Mover m;
    // The loop indexes want by the position in in, so a row with lists of unequal length has to
    // stop here, before a read past the end.
    ASSERT_EQ(c.in.size(), c.want.size());
    for (size_t i = 0; i < c.in.size(); ++i) EXPECT_EQ(m.move(c.in[i], c.wall), c.want[i]) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, Move, ::testing::ValuesIn(kMoves), ByName());

TEST(Calendar, DaysRoundTripAcrossCenturiesAndLeapDays) {
    // The range runs from the last day of 1899 to the last of 2400, so it takes in 1900, 2100,
    // 2200 and 2300, which are not leap years, and 2000 and 2400, which are.
    for (int64_t z = nmeatime::days_from_civil(1899, 12, 31); z < nmeatime::days_from_civil(2401, 1, 1); ++z) {
        int64_t y = 0;
        int m = 0, d = 0;
        nmeatime::civil_from_days(z, &y, &m, &d);
        // ASSERT rather than EXPECT: a broken conversion would otherwise print up to some 183,000
        // failures.
        ASSERT_EQ(nmeatime::days_from_civil(y, m, d), z);
    }
    // The round trip would still pass if both functions shared a mistake, so known distances are
    // checked too: from 28 February to 1 March is 2 days in 2000 but 1 day in 2100.
    EXPECT_EQ(nmeatime::days_from_civil(2000, 3, 1) - nmeatime::days_from_civil(2000, 2, 28), 2);
    EXPECT_EQ(nmeatime::days_from_civil(2100, 3, 1) - nmeatime::days_from_civil(2100, 2, 28), 1);
    // This ties the epoch down as well: 20812 days of 86400 s plus 8 h (28800 s) is 1798185600 s.
    EXPECT_EQ(utc(2026, 12, 25, 8, 0, 0), 1798185600000LL);
}

// The caller owns the stream and must close it, which also deletes the temporary file.
FILE* file_of(const std::string& bytes) {
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // A stream open for update needs a reposition between writing and reading, and the reader has
    // to start at the first byte.
    std::rewind(f);
    return f;
}

// The end goes after the last line too. Tests pass a bare line feed to build a log, and CR LF for
// what by-fix sending puts on the wire.
std::string lines(const std::vector<std::string>& ls, const char* end) {
    std::string s;
    for (const std::string& l : ls) s += l + end;
    return s;
}

// Joining the blocks lets a test compare the bytes sent without fixing where one block ends and
// the next begins.
std::string all(const std::vector<std::string>& blocks) {
    std::string s;
    for (const std::string& b : blocks) s += b;
    return s;
}

struct Live : ::testing::Test {
    Settings s;
    FakeOutput out;
    void SetUp() override {
        // The console and the fake sleep are globals that outlive a test, unlike s and out, so
        // what an earlier test left in them has to go.
        g_console = FakeConsole();
        fakesleep::reset();
        out.listener = true; // each block leaves at once: the pauses alone count
        s.passes = 1;
    }
    // A test may call this more than once. Blocks, console text and fake time then add up, so a
    // test that checks the second run alone clears them in between.
    void play(const std::string& data) {
        FILE* f = file_of(data);
        RUN_DEMO(f, s, out);
        std::fclose(f);
    }
};

// The date is ddmmyy, as RMC has it: 150619 is 15 June 2019. It lands in field 9, counting the
// sentence name as field 0.
std::string rmc(const std::string& time, const std::string& date) {
    return sentence("GPRMC," + time + ",A," + kPos + ",0.0,0.0," + date + ",,,A");
}
std::string gga(const std::string& time) { return sentence("GPGGA," + time + "," + kPos + ",1,08,0.9,35.0,M,40.0,M,,"); }

// Each fix goes out with the clock's time at its hand-over, over passes
// too: the next pass goes on after the last fix and the pause.
TEST_F(Live, ByFixEachFixCarriesTheClockOfItsHandOverAcrossPasses) {
    s.by_fix = s.real_time = s.now = true;
    s.passes = 2;
    // Within a pass the log's own 1 s steps set the pace, so this pause shows just once, between
    // the passes: the last fix of the first goes at 08:00:01.00, and the second pass starts at
    // 08:00:02.20.
    s.pause_ms = 1200;
    fakewall::set(kXmas);
    play(lines({rmc("120000.00", "150619"), gga("120000.00"), rmc("120001.00", "150619"), gga("120001.00")}, "\n"));
    const std::vector<std::string> want = {
        lines({rmc("080000.00", "251226"), gga("080000.00")}, "\r\n"),
        lines({rmc("080001.00", "251226"), gga("080001.00")}, "\r\n"),
        lines({rmc("080002.20", "251226"), gga("080002.20")}, "\r\n"),
        lines({rmc("080003.20", "251226"), gga("080003.20")}, "\r\n"),
    };
    EXPECT_EQ(out.blocks, want);
    ASSERT_EQ(out.handed_at.size(), 4u);
    // handed_at counts from the fake clock's base. Blocks 0 and 1 are due at 0 and 1000 ms, block
    // 2 at 1200 + 1000 = 2200 and block 3 at 1200 + 2000 = 3200.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(int64_t(out.handed_at[i]) + fakewall::base, kXmas + (i < 2 ? 1000 * int64_t(i) : 1200 + 1000 * int64_t(i - 1)))
            << "block " << i;
    // the echo is what went on the wire
    EXPECT_NE(g_console.text.find(rmc("080003.20", "251226") + "\n"), std::string::npos) << g_console.text;
    EXPECT_EQ(g_console.text.find("120000.00"), std::string::npos) << g_console.text;
}

TEST_F(Live, HashBlocksAreMovedEchoedAndCountedAsTheyGo) {
    s.now = true;
    s.pause_ms = 1000;
    fakewall::set(kXmas);
    play(rmc("120000.00", "150619") + "\n#\n" + rmc("120001.00", "150619") + "\n#");
    // The line feed after the first # belongs to the next block, which therefore starts with an
    // empty line. Line feeds stay bare in this format.
    const std::vector<std::string> want = {rmc("080000.00", "251226") + "\n", "\n" + rmc("080001.00", "251226") + "\n"};
    EXPECT_EQ(out.blocks, want);
    // The 2 added to the length is for the two + marks, one behind each block's echo.
    EXPECT_EQ(g_console.text.substr(0, all(want).size() + 2), want[0] + "+" + want[1] + "+");
}

TEST_F(Live, WithoutTheOptionsNoByteChanges) {
    // The log mixes a TAG block, a good fix, a line with a wrong checksum and a proprietary
    // sentence, so that a rewrite of one kind alone would show.
    const std::string log = lines({tag("s:r1,c:1577836800") + kAis, rmc("120000.00", "150619"),
                                   "$GPRMC,110000.00,A*00", sentence("PGRME,15.0,M,45.0,M,25.0,M")}, "\r\n");
    s.by_fix = true;
    play(log);
    EXPECT_EQ(all(out.blocks), log);
    out.blocks.clear();
    s.by_fix = false;
    g_console = FakeConsole();
    play(log + "#");
    ASSERT_EQ(out.blocks.size(), 1u);
    // In # blocks the carriage returns of the log are not sent, so the expected block is the log
    // without them.
    std::string no_cr = log;
    no_cr.erase(std::remove(no_cr.begin(), no_cr.end(), '\r'), no_cr.end());
    EXPECT_EQ(out.blocks[0], no_cr);
}

// --only and --drop against the wire of a small mixed log.
struct FilterCase {
    const char* name;
    const char* only;
    const char* drop;
    // Indexes into kMixed in the order sent. A line inserted in the middle of kMixed shifts the
    // numbers in these rows; one added at the end leaves them right, though rows that let it
    // through must list it.
    std::vector<int> sent; // lines of kMixed
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kMixed = {
    rmc("120000.00", "150619"),                                   // 0
    gga("120000.00"),                                             // 1
    sentence("GPGSV,1,1,01,01,40,083,46"),                        // 2
    sentence("GLGSV,1,1,01,65,40,083,46"),                        // 3
    sentence("PGRME,15.0,M,45.0,M,25.0,M"),                       // 4
    kAis,                                                         // 5
    tag("s:r1,c:1560600000") + "!AIVDM,1,1,,B,15M67FC000G?ufbE`FepT@3n00Sa,0*5C", // 6
    rmc("120001.00", "150619"),                                   // 7
};

// A bare type matches whatever the talker, and an empty string filters nothing. In the last row
// --only lets 0, 2, 3, 5, 6 and 7 through; --drop then takes 3 for GLGSV and 0 and 7 for $GPRMC,
// which leaves 2, 5 and 6. The row also shows that lower case and a leading $ are accepted.
const FilterCase kFilters[] = {
    {"TypeOfAnyTalker", "RMC", "", {0, 7}},
    {"TalkerAndType", "GPGSV", "", {2}},
    {"DropAType", "", "GSV", {0, 1, 4, 5, 6, 7}},
    {"AisTagBlockedToo", "!AIVDM", "", {5, 6}},
    {"ProprietaryByItsFullName", "PGRME", "", {4}},
    {"ATypeIsNoProprietaryName", "", "RME", {0, 1, 2, 3, 4, 5, 6, 7}},
    {"BothDropWins", "rmc,GSV,AIVDM", "GLGSV,$GPRMC", {2, 5, 6}},
};

// Live is already a testing::Test, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class Filter : public Live, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filter, TheWireHoldsTheSentencesNamed) {
    const FilterCase& c = GetParam();
    s.only = c.only;
    s.drop = c.drop;
    std::vector<std::string> want;
    for (int i : c.sent) want.push_back(kMixed[size_t(i)]);
    s.by_fix = true;
    // The comment line at the end holds no sentence and must not reach the wire.
    play(lines(kMixed, "\n") + "# a comment\n");
    EXPECT_EQ(all(out.blocks), lines(want, "\r\n"));
    // In '#' blocks of a line each, a block without a sentence left is skipped without a pause.
    out.blocks.clear();
    // The pauses are counted below, so those of the by-fix run must not be among them.
    fakesleep::reset();
    s.by_fix = false;
    std::string hashed;
    for (const std::string& l : kMixed) hashed += l + "\n#";
    play(hashed);
    std::vector<std::string> want_hashed;
    for (size_t k = 0; k < want.size(); ++k) want_hashed.push_back(want[k] + "\n");
    EXPECT_EQ(out.blocks, want_hashed);
    size_t pauses = 0;
    // Sleeps of no length are left out. With --only GPGSV, one of the eight blocks is sent and
    // seven are skipped, so exactly one real pause may remain.
    for (const fakesleep::Sleep& z : fakesleep::sleeps) pauses += z.until > z.from ? 1 : 0;
    EXPECT_EQ(pauses, want.size());
}

INSTANTIATE_TEST_SUITE_P(Table, Filter, ::testing::ValuesIn(kFilters), ByName());

// A fix the filter empties is not sent, but its time still paces the next.
TEST_F(Live, AnEmptiedFixStillPacesTheNext) {
    s.by_fix = s.real_time = true;
    s.only = "GGA";
    // The fix at 12:00:01 is a lone RMC, which the filter removes. The second GGA must still come
    // 2000 ms after the first.
    play(lines({rmc("120000.00", "150619"), gga("120000.00"), rmc("120001.00", "150619"), rmc("120002.00", "150619"),
                gga("120002.00")}, "\n"));
    ASSERT_EQ(out.handed_at.size(), 2u);
    EXPECT_EQ(out.handed_at[1] - out.handed_at[0], 2000u);
}

// AIS logs have no time of fix: the TAG block's c: paces them, in s or ms.
TEST_F(Live, TagBlocksPaceAnAisLogByFix) {
    s.by_fix = s.real_time = true;
    play(lines({tag("s:r1,c:1577836800") + kAis, tag("s:r2,c:1577836800") + kAis, tag("s:r1,c:1577836803") + kAis,
                tag("s:r1,c:1577836804250") + kAis, tag("s:r1,c:1577836804750") + kAis},
               "\n"));
    // Five lines make four blocks: the first two carry the same time, though from different
    // sources, and go out together.
    ASSERT_EQ(out.handed_at.size(), 4u);
    EXPECT_EQ(out.blocks[0], lines({tag("s:r1,c:1577836800") + kAis, tag("s:r2,c:1577836800") + kAis}, "\r\n"));
    EXPECT_EQ(out.handed_at[1] - out.handed_at[0], 3000u);
    // Here the unit changes from s to ms between two lines: 1577836804250 - 1577836803000 = 1250.
    EXPECT_EQ(out.handed_at[2] - out.handed_at[1], 1250u);
    EXPECT_EQ(out.handed_at[3] - out.handed_at[2], 500u);
    // The message is evaluated only when the check fails, so reports[0] is not read from an empty
    // list.
    EXPECT_TRUE(g_console.reports.empty()) << "TAG-blocked lines counted as bad: " << g_console.reports[0];
}

TEST_F(Live, ATagBlockWithAWrongChecksumIsSentAndCounted) {
    s.by_fix = true;
    // The AIS sentence behind the block has a right checksum, so the one line reported below is
    // due to the TAG block alone.
    const std::string bad = "\\s:r1,c:1577836800*00\\" + kAis;
    play(bad + "\n");
    EXPECT_EQ(all(out.blocks), bad + "\r\n");
    ASSERT_EQ(g_console.reports.size(), 1u);
    EXPECT_NE(g_console.reports[0].find("checksum missing or wrong in 1 line(s)"), std::string::npos) << g_console.reports[0];
}

} // namespace

namespace {

// A pass the filter leaves nothing of is paced as an empty one, in either
// format: it must not spin.
TEST_F(Live, APassTheFilterEmptiesWaitsASecondAndSaysSo) {
    s.only = "ZDA";
    // With no pause set, the fake time that passes can come only from the wait for an empty pass.
    s.pause_ms = 0;
    s.passes = 3;
    for (bool by_fix : {false, true}) {
        SCOPED_TRACE(by_fix ? "by fix" : "'#' blocks");
        g_console = FakeConsole();
        fakesleep::reset();
        s.by_fix = by_fix;
        play(rmc("120000.00", "150619") + "\n#\n" + gga("120000.00") + "\n#\n");
        EXPECT_TRUE(out.blocks.empty());
        // Three passes at a second each: at least 3000 ms of fake time.
        EXPECT_GE(fakesleep::now, 1000u + 2 * 1000u) << "the passes were not paced";
        // One report for three passes: the cause is told once, not at each pass.
        ASSERT_EQ(g_console.reports.size(), 1u);
        EXPECT_NE(g_console.reports[0].find("no sentence that --only and --drop let through"), std::string::npos)
            << g_console.reports[0];
    }
}

} // namespace

namespace {

// Over a whole receiver's log, wherever the clock stands: every moved
// line keeps its length and its fields but the times and dates, and its
// checksum is right; the times of the log step as the moved ones do.
TEST(MoveALog, KeepsEveryLineButItsTimesAndMakesItsChecksumAnew) {
    fixmodel::Style st;
    st.constellations = {"GP", "GL"};
    // The log starts at 23:59:50 and steps by 1000 ms, so its times wrap to 00:00:00 after ten
    // steps.
    const std::string log = fixmodel::log(st, 23 * 3600000 + 59 * 60000 + 50000, 1000, 20); // past midnight
    for (int64_t wall : {kXmas, utc(2028, 2, 28, 23, 59, 55, 123), utc(2026, 12, 31, 23, 59, 59, 999)}) {
        // The shift belongs to one clock reading, so each reading starts with a new Mover.
        nmeatime::Mover m;
        // -1 stands for no timed line seen yet; a time of day is never negative.
        int32_t last_in = -1, last_out = -1;
        size_t start = 0;
        for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string in = log.substr(start, end - start), out = m.move(in, wall);
            SCOPED_TRACE(in + " -> " + out);
            ASSERT_EQ(out.size(), in.size());
            EXPECT_TRUE(byfix::checksum_ok(out.data(), out.size()));
            const std::vector<std::string> fi = fixmodel::fields_of(in), fo = fixmodel::fields_of(out);
            ASSERT_EQ(fi.size(), fo.size());
            const int32_t ti = byfix::time_of_fix(in.data(), in.size()), to = byfix::time_of_fix(out.data(), out.size());
            // A line without a time, such as GSV, must not gain one, and a timed line must not
            // lose its own.
            EXPECT_EQ(ti < 0, to < 0);
            // GLL puts its four position fields before the time. The compare starts at 3 to skip
            // the $ and the two letters of the talker.
            const size_t time_field = in.compare(3, 3, "GLL") == 0 ? 5 : 1;
            for (size_t f = 0; f + 1 < fi.size(); ++f) {
                const bool moved = ti >= 0 && (f == time_field || (f == 9 && in.compare(3, 3, "RMC") == 0));
                if (!moved) {
                    EXPECT_EQ(fo[f], fi[f]) << "field " << f;
                }
            }
            if (ti >= 0 && last_in >= 0) {
                // Adding a day before the modulo keeps a step over midnight positive: from
                // 23:59:59 to 00:00:00 is 0 - 86399000 + 86400000 = 1000 ms. The log and the moved
                // times may wrap at different lines.
                EXPECT_EQ((to - last_out + byfix::kDayMs) % byfix::kDayMs, (ti - last_in + byfix::kDayMs) % byfix::kDayMs);
            }
            // Lines without a time leave both values alone, so the next step is measured from the
            // last timed line.
            if (ti >= 0) last_in = ti, last_out = to;
        }
    }
}

} // namespace

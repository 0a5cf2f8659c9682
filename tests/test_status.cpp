// The status line: its text and its drawing as tables, then the real
// program with stderr on a pseudo-terminal (and on pipes, where it must
// never show), COM1 on another one the test reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "console/status_line.h"
#include "tests/fix_model.h"
#include "tests/replay_run.h"

using namespace testpty;

namespace {

// ---- the text ------------------------------------------------------------------

StatusFigures hash_block(uint64_t k, uint64_t total) {
    StatusFigures f;
    f.k = k;
    f.total = total;
    // The expected texts below spell out this pause as "pause 1200 ms", so changing it means
    // changing them too.
    f.pause_ms = 1200;
    return f;
}

// A fix at log_ms milliseconds of the log's day. A speed of 0 stands for a replay that does not
// follow the log's clock: the text then gives the pause in place of "speed 2x", as
// ByFixWithoutTheLogsClock expects.
StatusFigures fix(uint64_t k, uint64_t total, int32_t log_ms, double speed) {
    StatusFigures f;
    f.by_fix = true;
    f.k = k;
    f.total = total;
    f.log_ms = log_ms;
    f.speed = speed;
    f.pause_ms = 1200;
    return f;
}

// Takes the figures by value and hands back the changed copy, so that a table row can wrap
// hash_block() or fix() in one expression. With passes at 0 there is no limit to show: the text
// says "pass 1", not "pass 1/3".
StatusFigures with(StatusFigures f, uint32_t pass, uint32_t passes, bool paused) {
    f.pass = pass;
    f.passes = passes;
    f.paused = paused;
    return f;
}

struct TextCase {
    const char* name;
    StatusFigures f;
    const char* outputs;
    // The terminal's width; 0 means it is unknown and is taken as 80.
    size_t columns;
    const char* want;
};
struct Text : ::testing::TestWithParam<TextCase> {};

TEST_P(Text, SaysTheFiguresInOneLineShorterThanTheTerminal) {
    const TextCase& c = GetParam();
    const std::string t = status_text(c.f, c.outputs, c.columns);
    EXPECT_EQ(t, c.want);
    // The 0 is replaced before the subtraction, which would otherwise wrap round to a huge
    // unsigned limit. The last column stays free, so 20 columns allow 19 characters and 1 column
    // allows none.
    EXPECT_LE(t.size(), (c.columns == 0 ? 80 : c.columns) - 1) << "it would wrap";
}

// In milliseconds since midnight, 43200000; kNoon + 3250 thus reads 12:00:03.250, while a whole
// second is shown without a fraction.
constexpr int32_t kNoon = 12 * 3600000;

// Percentages are rounded down, so 17 of 60 gives 28 and 1 of 60 gives 1, and they stop at 100
// even where k has passed the total. A total of 0 drops both "of" and the percentage. A time of
// 86400500 is half a second past the end of the day and must read 23:59:60.500, not roll over to
// midnight.
INSTANTIATE_TEST_SUITE_P(
    Figures, Text,
    ::testing::Values(
        TextCase{"FirstBlockOfAFile", hash_block(1, 60), "port: open", 80,
                 "pass 1  block 1 of 60 (1%)  pause 1200 ms  port: open"},
        TextCase{"PassesAndClients", with(fix(17, 60, kNoon + 3000, 2), 2, 3, false), "tcp: 3 clients", 80,
                 "pass 2/3  fix 17 of 60 (28%)  12:00:03  speed 2x  tcp: 3 clients"},
        TextCase{"NoCountOfAStream", fix(5, 0, kNoon + 3250, 0.5), "", 80, "pass 1  fix 5  12:00:03.250  speed 0.5x"},
        TextCase{"PausedBySpace", with(hash_block(7, 10), 1, 0, true), "pty: reader", 80,
                 "pass 1  block 7 of 10 (70%)  pause 1200 ms  paused  pty: reader"},
        TextCase{"ByFixWithoutTheLogsClock", fix(2, 4, kNoon, 0), "", 80, "pass 1  fix 2 of 4 (50%)  12:00:00  pause 1200 ms"},
        TextCase{"TheLeapSecond", fix(1, 1, 86400500, 1), "", 80, "pass 1  fix 1 of 1 (100%)  23:59:60.500  speed 1x"},
        TextCase{"AFileThatGrewIsNoMoreThanAll", hash_block(70, 60), "", 80, "pass 1  block 70 of 60 (100%)  pause 1200 ms"},
        TextCase{"BeforeTheFirstBlock", hash_block(0, 60), "tcp: waiting", 80,
                 "pass 1  block 0 of 60 (0%)  pause 1200 ms  tcp: waiting"},
        TextCase{"CutToOneColumnLess", hash_block(1, 60), "port: open", 20, "pass 1  block 1 of "},
        TextCase{"UnknownColumnsAre80", with(fix(123456, 9999999, kNoon + 1, 64), 4000000, 4000000, true),
                 "tcp: 1000 clients", 0,
                 "pass 4000000/4000000  fix 123456 of 9999999 (1%)  12:00:00.001  speed 64x  paus"},
        TextCase{"OneColumnHoldsNothing", hash_block(1, 60), "", 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the drawing -----------------------------------------------------------------

const std::string kBelowClear = "\x1b" "7" "\x1b" "D\r\x1b[K\x1b" "8";

// One StatusLine goes through all these steps, so each expectation rests on the draws before it.
// The first argument of draw() is the time in milliseconds, the second says whether the cursor
// stands on an open line; here it never does.
TEST(Drawing, InPlaceAtMostFourTimesASecondAndOnlyWhenTheTextChanged) {
    StatusLine s;
    s.set_columns(80);
    EXPECT_EQ(s.draw(0, false), "") << "no figures yet";
    // UINT64_MAX means that no draw is pending, so a caller need not wake up for one.
    EXPECT_EQ(s.due_ms(0), UINT64_MAX);
    s.figures(hash_block(1, 10));
    const std::string one = status_text(hash_block(1, 10), "", 80);
    EXPECT_EQ(s.draw(1000, false), "\r" + one);
    EXPECT_EQ(s.draw(1300, false), "") << "unchanged";
    EXPECT_EQ(s.due_ms(1300), UINT64_MAX);
    s.figures(hash_block(2, 10));
    EXPECT_EQ(s.draw(1100, false), "") << "within 250 ms of the last draw";
    // The call at 1300 wrote nothing and so did not restart the gap: it still counts from the draw
    // at 1000, and 1000 + 250 gives 1250.
    EXPECT_EQ(s.due_ms(1100), 1250u);
    const std::string two = status_text(hash_block(2, 10), "", 80);
    EXPECT_EQ(s.draw(1250, false), "\r" + two);
    // A shorter text covers what the longer one left.
    s.outputs("pty: reader");
    const std::string longer = status_text(hash_block(2, 10), "pty: reader", 80);
    EXPECT_EQ(s.draw(3000, false), "\r" + longer);
    s.outputs("");
    // The text shrinks by the 13 characters of "  pty: reader", so 13 spaces cover them. Writing
    // the text a second time leaves the cursor right behind it instead of behind the spaces.
    EXPECT_EQ(s.draw(4000, false), "\r" + two + std::string(longer.size() - two.size(), ' ') + "\r" + two);
    // Taken away with spaces over what was drawn; drawn again when due.
    EXPECT_EQ(s.clear(), "\r" + std::string(two.size(), ' ') + "\r");
    EXPECT_FALSE(s.drawn());
    EXPECT_EQ(s.clear(), "") << "nothing is drawn";
    EXPECT_EQ(s.draw(4100, false), "") << "the gap holds after a clear too";
    // The text is the same as at 4000, yet it is written again because clear() took it off the
    // screen. The gap runs from that draw, not from the clear.
    EXPECT_EQ(s.draw(4250, false), "\r" + two);
}

TEST(Drawing, BelowAnOpenLineOnTheNextRowLeavingThatLineAsItIs) {
    StatusLine s;
    s.set_columns(10);
    s.figures(hash_block(1, 10));
    const std::string t = status_text(hash_block(1, 10), "", 10);
    // Ten columns leave nine characters. The narrow width also lets the table below reach the edge
    // of a row with short texts.
    ASSERT_EQ(t.size(), 9u);
    // The first draw makes the row below (scrolling at the bottom), then
    // writes there with the cursor saved.
    EXPECT_EQ(s.draw(0, true), "\x1b" "D\x1b" "M\x1b" "7\x1b" "D\r" + t + "\x1b[K\x1b" "8");
    // A text about to go to the open line, the column it starts at, and whether the status on the
    // row below survives it.
    struct Case {
        const char* text;
        size_t col;
        bool untouched;
    };
    // The text must end before the last column is filled: "+" at 8 ends at 9 and is fine, at 9 it
    // reaches 10 and is not. Columns count on over wrapped rows, so 18 and 19 behave like 8 and 9.
    // Width is counted in characters, not bytes: the four bytes of the last two cases take two
    // columns, so from 7 they end at 9.
    for (const Case& c : {Case{"+", 0, true}, Case{"+++", 5, true}, Case{"+", 8, true}, Case{"+", 9, false},
                          Case{"+", 18, true}, Case{"+", 19, false}, Case{"\n", 0, false}, Case{"a\rb", 0, false},
                          Case{"\xc3\xa4\xc3\xa4", 7, true}, Case{"\xc3\xa4\xc3\xa4", 8, false}})
        EXPECT_EQ(s.untouched_by(c.text, std::strlen(c.text), c.col), c.untouched) << c.text << " at " << c.col;
    EXPECT_EQ(s.clear(), kBelowClear);
    EXPECT_FALSE(s.untouched_by("+", 1, 0)) << "nothing drawn below";
    // From below to in place: the row below is taken away first.
    s.set_columns(80);
    s.figures(hash_block(2, 10));
    // Only puts the line back below, so that the next draw has to change places; the exact bytes
    // do not matter here.
    EXPECT_NE(s.draw(1000, true), "");
    s.figures(hash_block(3, 10));
    EXPECT_EQ(s.draw(3000, false), kBelowClear + "\r" + status_text(hash_block(3, 10), "", 80));
    EXPECT_FALSE(s.untouched_by("+", 1, 0)) << "in place, any text takes it away";
}

// ---- the program ------------------------------------------------------------------

const std::string kProgram = NMEA_REPLAY;

// Blocks "$B00" .. "$B59" in the '#' format.
std::string numbered_blocks() {
    std::string data;
    // The '#' ends a block and is not sent, so "$B" comes once for each block on the wire, which
    // NoLine counts.
    for (int i = 0; i < 60; ++i) data += "$B" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n#";
    return data;
}

// A log by fix of n fixes a second apart from noon; with a wrong checksum
// in its last line, which each pass's end tells on stderr.
std::string noon_log(int n, bool bad = false) {
    fixmodel::Style lf;
    // With a bare LF the log ends in two checksum digits and one byte, which is why noon_log finds
    // the digits at size() - 3.
    lf.eol = "\n";
    std::string log = fixmodel::log(lf, kNoon, 1000, n);
    // "00" is the wrong value unless the right one happens to be "00"; then "11" is used, so the
    // checksum is wrong whatever the log holds.
    if (bad) log.replace(log.size() - 3, 2, log.substr(log.size() - 3, 2) == "00" ? "11" : "00");
    return log;
}

void set_columns(const Pty& tty, unsigned short cols) {
    struct winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = cols;
    ::ioctl(tty.master, TIOCSWINSZ, &ws);
}

// Every text drawn in place ("\r" + text, up to the next control byte).
std::vector<std::string> drawn_in_place(const std::string& terminal) {
    std::vector<std::string> out;
    // Draws on the row below match as well, since they too have a carriage return before the text.
    // A redraw that covers a longer text gives two entries, the first with its trailing spaces.
    for (size_t at = 0; (at = terminal.find("\rpass ", at)) != std::string::npos;) {
        const size_t from = at + 1;
        size_t end = from;
        while (end < terminal.size() && static_cast<unsigned char>(terminal[end]) >= 0x20) ++end;
        out.push_back(terminal.substr(from, end - from));
        // Goes on at the control byte itself, not behind it: it may be the carriage return that
        // starts the next text.
        at = end;
    }
    return out;
}

TEST(Program, WithMinusQOnTheTerminalTheLineSaysPassFixOfAllAndTheLogsTime) {
    ReplayRun r;
    r.dir.write("track.nmea", noon_log(20));
    // The pause of 300 ms is longer than the 250 ms between draws, so each fix has time for a draw
    // of its own. The third of 20 fixes is 15%, and two seconds after noon.
    r.start(kProgram, {"-q", "--by-fix", "--pause=300", "track.nmea"}, {{"TERM", "xterm"}});
    // Under the open line of marks, on the row below it.
    ASSERT_TRUE(r.see("\x1b" "7\x1b" "D\rpass 1  fix 3 of 20 (15%)  12:00:02  pause 300 ms  port: open\x1b[K"))
        << r.text;
    r.key("q");
    EXPECT_EQ(r.finish(), 0) << r.text;
    // Taken away before the close's message, and so at the end.
    const size_t last = r.text.rfind("pass 1  fix");
    const size_t gone = r.text.rfind(kBelowClear);
    ASSERT_NE(gone, std::string::npos) << r.text;
    // The last clear comes after the last text, so no status is left standing on the screen.
    EXPECT_GT(gone, last);
    EXPECT_LT(gone, r.text.find("COM device geschlossen")) << r.text;
}

// k counts every block of the pass, as K does: blocks --only leaves empty
// (not sent) are passed over, not left out of the count.
TEST(Program, BlocksTheFilterEmptiesStillCountTowardsK) {
    ReplayRun r;
    // With no FILE among the arguments the program plays Valtorix.dat. Three of its five blocks
    // hold a GGA sentence, so a count of sent blocks would end at 3.
    r.dir.write("Valtorix.dat", "$GPGGA,1*00\n#$GPRMC,2*00\n#$GPGGA,3*00\n#$GPRMC,4*00\n#$GPGGA,5*00\n#");
    r.start(kProgram, {"-q", "--only=GGA", "--pause=300", "-n", "1"}, {{"TERM", "xterm"}});
    EXPECT_EQ(r.finish(), 0) << r.text;
    const std::vector<std::string> drawn = drawn_in_place(r.text);
    ASSERT_FALSE(drawn.empty()) << r.text;
    // Compares the first 28 characters, up to the percent sign; what follows them is not this
    // test's matter.
    EXPECT_EQ(drawn.back().compare(0, 28, "pass 1/1  block 5 of 5 (100%"), 0) << drawn.back();
}

TEST(Program, StderrAloneOnTheTerminalIsClearedBeforeAnotherLineAndDrawnAgainAfterIt) {
    ReplayRun r;
    r.dir.write("track.nmea", noon_log(4, true));
    // Stdout goes to a pipe, so r.text holds what went there and r.terminal what stderr wrote.
    // With no open line on the terminal the status is drawn in place.
    r.start(kProgram, {"--by-fix", "-n", "2", "--pause=300", "track.nmea"}, {}, Spawn().stdout_pipe());
    EXPECT_EQ(r.finish(20000), 0) << r.terminal;
    const std::string& t = r.terminal;
    EXPECT_NE(t.find("\rpass 1/2  fix 2 of 4 (50%)  12:00:01  pause 300 ms  port: open"), std::string::npos) << t;
    const size_t line = t.find("nmea-replay: checksum missing or wrong in 1 line(s)");
    ASSERT_NE(line, std::string::npos) << t;
    // Right before the line: a carriage return, spaces over the status, a carriage return.
    std::string before = t.substr(0, line);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), '\r') << before;
    before.pop_back();
    // Counts the run of spaces at the end, now that the carriage return is gone: for "\r" and 20
    // spaces the size is 21, the last other character is at 0, and 21 - 0 - 1 gives 20.
    const size_t spaces = before.size() - before.find_last_not_of(' ') - 1;
    EXPECT_GE(spaces, std::string("pass 1/2  fix 4 of 4").size()) << before;
    EXPECT_EQ(before[before.size() - spaces - 1], '\r') << before;
    EXPECT_NE(t.find("\rpass 2/2  fix ", line), std::string::npos) << "not drawn again after the line: " << t;
    // None is left at the end: spaces over the last text drawn.
    const std::vector<std::string> texts = drawn_in_place(t);
    ASSERT_FALSE(texts.empty());
    const std::string gone = "\r" + std::string(texts.back().size(), ' ') + "\r";
    // Searches from the last draw on, since an earlier clear of a text of the same length would
    // match too.
    EXPECT_NE(t.find(gone, t.rfind("\rpass ")), std::string::npos) << t;
    EXPECT_EQ(r.text.find("pass "), std::string::npos) << "on stdout: " << r.text;
}

TEST(Program, TheWidthFollowsTheTerminalsAndTheLineNeverWraps) {
    ReplayRun r;
    // Set before the start, so that the very first draw already has to fit.
    set_columns(r.console, 30);
    r.dir.write("Valtorix.dat", numbered_blocks());
    r.start(kProgram, {"--pause=100"}, {}, Spawn().stdout_pipe());
    ASSERT_TRUE(r.until([&] { return drawn_in_place(r.terminal).size() >= 3; }, 10000)) << r.terminal;
    for (const std::string& s : drawn_in_place(r.terminal)) EXPECT_LE(s.size(), 29u) << s;
    set_columns(r.console, 120); // SIGWINCH
    // This cannot match at the old width: "pass 1  block 1 of 60 (1%)" alone takes 26 of the 29
    // characters, so finding it proves that the new width was taken up.
    ASSERT_TRUE(r.until([&] { return r.terminal.find("ms  port: open") != std::string::npos; }, 10000)) << r.terminal;
    r.key("q");
    EXPECT_EQ(r.finish(), 0);
}

TEST(Program, SpaceShowsPausedAndPlusTheHalvedPause) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", numbered_blocks());
    r.start(kProgram, {"--keys", "-q", "--pause=400"}, {{"TERM", "xterm"}});
    ASSERT_TRUE(r.see("pause 400 ms  port: open\x1b[K")) << r.text;
    r.key(" ");
    // "paused" stands between the pause and the outputs, so the texts awaited before and after
    // this one can match only while the replay is running.
    ASSERT_TRUE(r.see("pause 400 ms  paused  port: open\x1b[K")) << r.text;
    // Pressed while paused; the second space resumes, and the line must then show 400 halved to
    // 200 without "paused".
    r.key("+");
    r.key(" ");
    ASSERT_TRUE(r.see("pause 200 ms  port: open\x1b[K")) << r.text;
    r.key("q");
    EXPECT_EQ(r.finish(), 0) << r.text;
}

// A free TCP port on 127.0.0.1 just now.
int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0 from the initialiser, which lets the kernel pick one; getsockname() then
    // tells which. A failure leaves port at 0, which the caller checks.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// Tries once and returns a connected socket that the caller must close, or -1.
int connect_to(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

TEST(Program, TheLineCountsTheTcpServersClients) {
    const int port = free_port();
    ASSERT_GT(port, 0);
    ReplayRun r;
    r.dir.write("Valtorix.dat", numbered_blocks());
    r.start(kProgram, {"-q", "--pause=200", "--tcp=127.0.0.1:" + std::to_string(port)}, {{"TERM", "xterm"}});
    // Waited for before the first client, as connect_to() does not try again if nobody listens
    // yet.
    ASSERT_TRUE(r.see("\rpass 1  block 1 of 60 (1%)  pause 200 ms  tcp: waiting")) << r.text;
    const int a = connect_to(port);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(r.see("tcp: 1 client\x1b[K")) << r.text;
    const int b = connect_to(port);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(r.see("tcp: 2 clients\x1b[K")) << r.text;
    // The same text was already drawn when only the first client was there, so the wait after the
    // close must ask for one more than were seen so far.
    const size_t with_one = count_of(r.text, "tcp: 1 client\x1b[K");
    ::close(a);
    ASSERT_TRUE(r.see("tcp: 1 client\x1b[K", with_one + 1)) << r.text;
    ::close(b);
    r.key("q");
    EXPECT_EQ(r.finish(), 0) << r.text;
}

// Where the line must not show: the classic run, --no-status, and stderr a
// pipe (the journal's too), where not one carriage return or escape goes.
struct NoLineCase {
    const char* name;
    std::vector<std::string> args;
    bool stdout_pipe, stderr_pipe;
};
struct NoLine : ::testing::TestWithParam<NoLineCase> {};

TEST_P(NoLine, NothingOfItAnywhere) {
    const NoLineCase& c = GetParam();
    ReplayRun r;
    r.dir.write("Valtorix.dat", numbered_blocks());
    r.dir.write("track.nmea", noon_log(3, true));
    Spawn how;
    if (c.stdout_pipe) how.stdout_pipe();
    if (c.stderr_pipe) how.stderr_pipe();
    r.start(kProgram, c.args, {{"TERM", "xterm"}}, how);
    // Runs with "-n" end by themselves; the others go on until "q", sent once three blocks on the
    // wire show that the replay is under way.
    const bool ends = std::find(c.args.begin(), c.args.end(), "-n") != c.args.end();
    if (!ends) {
        ASSERT_TRUE(r.until([&] { return count_of(r.wire_bytes(), "$B") >= 3; }, 10000)) << r.text;
        r.key("q");
    }
    EXPECT_EQ(r.finish(20000), 0) << r.text << r.terminal << r.errors;
    // Which of the three gets the output depends on the pipes of the case, so all are searched:
    // for the start of a status text, and for the cursor save that begins a draw below.
    for (const std::string* seen : {&r.text, &r.terminal, &r.errors}) {
        EXPECT_EQ(seen->find("pass 1"), std::string::npos) << *seen;
        EXPECT_EQ(seen->find("\x1b" "7"), std::string::npos) << *seen;
    }
    if (c.stderr_pipe) {
        // The wrong checksum in track.nmea makes the program write to stderr, so the next check
        // looks at real output and does not pass on an empty string.
        EXPECT_NE(r.errors.find("checksum missing or wrong"), std::string::npos) << r.errors;
        EXPECT_EQ(r.errors.find_first_of("\r\x1b"), std::string::npos) << r.errors;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, NoLine,
    ::testing::Values(NoLineCase{"TheClassicRun", {}, false, false},
                      NoLineCase{"NoStatusWithMinusQ", {"-q", "--no-status", "--pause=100"}, false, false},
                      NoLineCase{"NoStatusWithStdoutElsewhere", {"--no-status", "--pause=100"}, true, false},
                      NoLineCase{"StderrAPipe", {"-q", "--by-fix", "-n", "1", "--pause=100", "track.nmea"}, false, true},
                      NoLineCase{"BothPipes", {"--by-fix", "-n", "1", "--pause=100", "track.nmea"}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

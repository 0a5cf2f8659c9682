// The console's OS-free parts: the key parser given the time, the bounded
// output, the text and title conversions, and the front's policy over
// scripted OS primitives (defined here).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "console/backlog.h"
#include "console/console.h"
#include "console/console_os.h"
#include "console/keys.h"
#include "console/keys_win32_rules.h"
#include "console/text.h"
#include "tests/utf8_check.h"
#include "wait/wait.h"

namespace {

// What the scripted OS is and does.
struct Script {
    ConsoleOsFacts facts;
    std::string written;               // what the output took
    size_t room = SIZE_MAX;            // bytes it takes before it is full
    OsWrite when_full = OsWrite::FULL; // then: FULL for now, GONE, FAILED
    std::string err_written;           // what stderr took
    size_t err_room = SIZE_MAX;        // bytes it takes before it is full
    std::vector<std::string> early;    // cons_os_stderr lines
    std::string input;                 // bytes that have come
    bool stop = false;
    unsigned notes = 0;
    bool foreground = true;
    int key_modes = 0;   // cons_os_key_mode calls
    int reads = 0;       // cons_os_read calls
    unsigned fire = 0;   // what cons_os_fired says
    bool armed_in = false, armed_out = false, armed_err = false;
    std::vector<bool> end_holds; // what each cons_os_end_input was told
} O;

// stderr's lines as they were written, without their ends.
std::vector<std::string> err_lines() {
    std::vector<std::string> v;
    for (size_t at = 0, nl; (nl = O.err_written.find('\n', at)) != std::string::npos; at = nl + 1)
        v.push_back(O.err_written.substr(at, nl - at));
    return v;
}

} // namespace

ConsoleOsFacts cons_os_open(bool) { return O.facts; }
bool cons_os_stop_noted() { return O.stop; }
unsigned cons_os_peek_notes() { return O.notes; }
unsigned cons_os_take_notes(unsigned which) {
    const unsigned taken = O.notes & which;
    O.notes &= ~which;
    return taken;
}
void cons_os_at_deadly_signal(void (*)()) {}
bool cons_os_utf8() { return true; }
OsWrite cons_os_write(OsStream to, const char* p, size_t n, size_t* done, std::string* why) {
    const bool err = to == OsStream::ERR;
    size_t& room = err ? O.err_room : O.room;
    *done = std::min(n, room);
    (err ? O.err_written : O.written).append(p, *done);
    room -= *done;
    if (*done > 0) return OsWrite::DONE;
    *why = "No space left on device";
    return err ? OsWrite::FULL : O.when_full;
}
void cons_os_flush(uint64_t, bool, bool) {}
const char* cons_os_line_end() { return "\n"; }
void cons_os_stderr(const std::string& line) { O.early.push_back(line); }
size_t cons_os_read(unsigned char* buf, size_t n, bool* ended) {
    ++O.reads;
    *ended = false;
    const size_t k = std::min(n, O.input.size());
    std::memcpy(buf, O.input.data(), k);
    O.input.erase(0, k);
    return k;
}
bool cons_os_foreground() { return O.foreground; }
void cons_os_take_keys() {}
void cons_os_key_mode() { ++O.key_modes; }
void cons_os_suspend() {}
void cons_os_arm(WaitSet& set, bool in, bool out, bool err) {
    set.add(-1, WAIT_IN); // a descriptor the wait passes over: it sleeps to its deadline
    O.armed_in = in;
    O.armed_out = out;
    O.armed_err = err;
}
unsigned cons_os_fired(const WaitSet&) { return O.fire; }
std::string cons_os_title(const char*, const char*) { return ""; }
std::string cons_os_title_back() { return ""; }
void cons_os_end_input(bool may_hold) { O.end_holds.push_back(may_hold); }
void cons_os_close() {}
size_t cons_os_err_columns() { return 0; }
void cons_os_watch_columns() {}

namespace {

// Bytes with the ms they arrived at, then the time the key test asks.
struct Arrival {
    std::string bytes;
    uint64_t at;
};
struct KeyCase {
    const char* name;
    std::vector<Arrival> input;
    uint64_t asked_at;
    bool key;
};

TEST(KeyParser, TellsKeysFromSequencesByWhatAndWhenTheyArrive) {
    const KeyCase cases[] = {
        {"Letter", {{"q", 0}}, 0, true},
        {"CtrlS", {{"\x13", 0}}, 0, true},
        {"CtrlQ", {{"\x11", 0}}, 0, true},
        {"CursorUp", {{"\x1b[A", 0}}, 1000, false},
        {"CursorUpSs3", {{"\x1bOA", 0}}, 1000, false},
        {"PageDownWithParameter", {{"\x1b[6~", 0}}, 1000, false},
        {"ShiftF5", {{"\x1b[15;2~", 0}}, 1000, false},
        {"CursorUpInPieces", {{"\x1b", 0}, {"[", 3}, {"A", 6}}, 1000, false},
        // an Esc counts from when it came, not from when it was read
        {"EscBeforeItsTimeIsUp", {{"\x1b", 1000}}, 1024, false},
        {"EscOnceItsTimeIsUp", {{"\x1b", 1000}}, 1025, true},
        {"EscThatCameDuringAPause", {{"\x1b", 100}}, 1300, true},
        {"EscThenLetter", {{"\x1bq", 0}}, 0, true},
        {"EscEsc", {{"\x1b\x1b", 0}}, 0, true},
        {"SequenceThenLetter", {{"\x1b[Aq", 0}}, 0, true},
        {"EscLateThenBracket", {{"\x1b", 0}, {"[", 30}}, 30, true}, // the Esc was already a key
        {"UnfinishedSequenceIsDropped", {{"\x1b[1;", 0}}, 5000, false},
        {"BrokenSequenceKeepsTheByte", {{"\x1b[1\x01", 0}}, 0, true},
    };
    for (const KeyCase& c : cases) {
        KeyParser p;
        for (const Arrival& a : c.input)
            for (char ch : a.bytes) p.feed(static_cast<unsigned char>(ch), a.at);
        p.settle(c.asked_at);
        EXPECT_EQ(p.has_key(), c.key) << c.name;
    }
}

TEST(KeyParser, SaysWhenAPendingEscBecomesAKey) {
    KeyParser p;
    EXPECT_EQ(p.esc_due(), 0u);
    p.feed(0x1b, 500);
    EXPECT_EQ(p.esc_due(), 500u + KeyParser::kLoneEscMs);
    p.feed('[', 505);
    EXPECT_EQ(p.esc_due(), 0u) << "a sequence is no Esc key";
}

// Which keys, in order: what steering reads (the right arrow, a lone Esc).
TEST(KeyParser, GivesTheKeysInOrderWithTheRightArrowAsOne) {
    struct Case {
        const char* name;
        const char* bytes;
        std::vector<int> keys;
    };
    const int R = KeyParser::kRight, E = KeyParser::kEsc;
    const Case cases[] = {
        {"Letters", " n+-q", {' ', 'n', '+', '-', 'q'}},
        {"RightArrowCsi", "\x1b[C", {R}},
        {"RightArrowSs3", "\x1bOC", {R}},
        {"ModifiedRightIsNoStep", "\x1b[1;5C", {}},
        {"LeftArrowIsNothing", "\x1b[D", {}},
        {"EscThenLetter", "\x1bn", {E, 'n'}},
        {"ArrowsBetweenKeys", "n\x1b[Cn\x1b[A+", {'n', R, 'n', '+'}},
    };
    for (const Case& c : cases) {
        KeyParser p;
        p.want_arrows();
        for (const char* b = c.bytes; *b != 0; ++b) p.feed(static_cast<unsigned char>(*b), 0);
        std::vector<int> got;
        for (int k; (k = p.take()) != -1;) got.push_back(k);
        EXPECT_EQ(got, c.keys) << c.name;
        EXPECT_FALSE(p.has_key()) << c.name;
    }
    KeyParser paste;
    for (int i = 0; i < 1000; ++i) paste.feed('x', 0);
    size_t n = 0;
    while (paste.take() != -1) ++n;
    EXPECT_EQ(n, KeyParser::kMostKeys) << "a paste is bounded";
}

std::string all_of(const Backlog& b) { return std::string(b.data(), b.size()); }

TEST(Backlog, KeepsOrderDropsWhatDoesNotFitAndMarksWhereOutputResumes) {
    Backlog b(10);
    b.add("12345", 5);
    b.add("6789", 4);
    b.add("abc", 3); // does not fit: dropped whole
    b.add("d", 1);   // fits, but the mark comes first and does not fit with it
    EXPECT_EQ(all_of(b), "123456789");
    EXPECT_EQ(b.dropped(), 4u);
    b.consumed(9); // the output took it all
    b.add("e", 1);
    EXPECT_EQ(all_of(b), "");
    EXPECT_EQ(b.dropped(), 5u) << "the mark alone needs more room than the limit";

    Backlog wide(64);
    wide.add(std::string(61, 'x').data(), 61);
    wide.add("lost", 4);
    wide.add("!", 1);
    wide.consumed(61);
    wide.add("next", 4); // the rest of the line the drop is in goes with it
    EXPECT_EQ(all_of(wide), "");
    wide.add(" end\nnew\n", 9);
    EXPECT_EQ(all_of(wide), "\n[... 14 bytes not shown]\nnew\n") << "the mark stands on a line of its own";
    EXPECT_EQ(wide.dropped(), 0u);
}

// The echo's sentences: a drop begins after the last whole sentence not yet
// written and ends with a sentence's end, so every sentence shown is whole.
// One begun on the output already is ended before the mark.
TEST(Backlog, ADropCutsAtLineEnds) {
    const std::string gga = "$GPGGA,123519,4807.038,N*47\n"; // 28 bytes
    struct Case {
        const char* name;
        size_t written; // bytes the output took before the drop
        const char* want;
    } const cases[] = {
        {"Unwritten", 0, "[... 42 bytes not shown]\n$GPGSA,A,3*30\n"},
        {"BegunOnTheOutput", 90, "\n[... 135 bytes not shown]\n$GPGSA,A,3*30\n"},
    };
    for (const Case& c : cases) {
        Backlog b(100);
        for (int i = 0; i < 3; ++i) b.add(gga.data(), gga.size());
        b.add("$GPRMC,1", 8);
        b.consumed(c.written);
        const std::string more = "23519,A*6A\n" + gga + gga + gga + gga + "$GP"; // does not fit
        b.add(more.data(), c.written > 0 ? more.size() : 25);
        b.consumed(b.size());
        b.add("GSV,1*7", 7); // the rest of that line: dropped with it
        b.add("5\n$GPGSA,A,3*3", 14);
        b.add("0\n", 2);
        EXPECT_EQ(all_of(b), c.want) << c.name;
    }
}

TEST(Backlog, WithoutALimitDropsNothing) {
    Backlog file(0);
    std::string big(1 << 20, 'y');
    file.add(big.data(), big.size());
    file.add("z", 1);
    EXPECT_EQ(file.size(), big.size() + 1);
    file.consumed(1000);
    EXPECT_EQ(file.size(), big.size() + 1 - 1000);
    EXPECT_EQ(file.data()[file.size() - 1], 'z');
}

std::string said(uint64_t n) { return "dropped " + std::to_string(n) + "\n"; }

TEST(LineBacklog, DropsWholeLinesAndSaysHowManyOnceItHasDrained) {
    LineBacklog b(12, said);
    b.add("one\n");
    b.add("two\n");
    b.add("three\n"); // does not fit: dropped whole, never a part
    b.add("4\n");
    EXPECT_EQ(std::string(b.data(), b.size()), "one\ntwo\n4\n");
    EXPECT_EQ(b.dropped(), 1u);
    b.consumed(4);
    b.add("five\n"); // room again, but what waits comes first: the count waits too
    EXPECT_EQ(std::string(b.data(), b.size()), "two\n4\nfive\n");
    b.add("sixsix\n");
    EXPECT_EQ(b.dropped(), 2u);
    b.consumed(b.size());
    EXPECT_EQ(std::string(b.data(), b.size()), "dropped 2\n") << "said once drained";
    EXPECT_EQ(b.dropped(), 0u);
    b.consumed(b.size());
    EXPECT_TRUE(b.empty()) << "said once";

    b.add("full--full\n");
    b.add("lost\n");
    b.say_dropped(); // the end: after what waits, past the limit
    EXPECT_EQ(std::string(b.data(), b.size()), "full--full\ndropped 1\n");

    LineBacklog file(0, said); // a regular file gets every line
    for (int i = 0; i < 10000; ++i) file.add("a line for the file\n");
    EXPECT_EQ(file.size(), 10000u * 20);
    EXPECT_EQ(file.dropped(), 0u);
}

TEST(ConsoleText, LatinOneAboveA0BecomesItsUtf8Form) {
    // the degree sign is what NMEA users print most
    for (int c = 0xA0; c <= 0xFF; ++c) {
        char in = char(c), out[kConsoleTextGrowth];
        ASSERT_EQ(console_text(&in, 1, out, true), 2u) << c;
        const std::string want = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
        EXPECT_EQ(std::string(out, 2), want) << c;
        ASSERT_EQ(console_text(&in, 1, out, false), 1u) << c;
        EXPECT_EQ(out[0], in) << c;
    }
    char deg = char(0xB0), out[kConsoleTextGrowth];
    EXPECT_EQ(std::string(out, console_text(&deg, 1, out, true)), "\xC2\xB0");
}

// Written out by hand, not by the conversion's arithmetic: the C0 controls,
// DEL and the C1 controls (which a UTF-8 terminal takes as broken
// characters and a Latin-1 one as controls) become stand-ins in either
// charset; tab and line feed pass; the letters from 0xA0 on are themselves.
TEST(ConsoleText, ControlBytesBecomeStandInsInEitherCharset) {
    struct {
        unsigned char in;
        const char* utf8;
        const char* latin1;
    } const cases[] = {
        {0x00, "^@", "^@"},         {0x07, "^G", "^G"},         {0x09, "\t", "\t"},
        {0x0A, "\n", "\n"},         {0x0D, "^M", "^M"},         {0x1B, "^[", "^["},
        {0x1F, "^_", "^_"},         {0x20, " ", " "},           {0x7E, "~", "~"},
        {0x7F, "^?", "^?"},         {0x80, "M-^@", "M-^@"},     {0x85, "M-^E", "M-^E"},
        {0x8D, "M-^M", "M-^M"},     {0x9B, "M-^[", "M-^["},     {0x9C, "M-^\\", "M-^\\"},
        {0x9F, "M-^_", "M-^_"},     {0xA0, "\xC2\xA0", "\xA0"}, {0xB0, "\xC2\xB0", "\xB0"},
        {0xFF, "\xC3\xBF", "\xFF"},
    };
    for (const auto& c : cases) {
        const char in = char(c.in);
        char out[kConsoleTextGrowth];
        EXPECT_EQ(std::string(out, console_text(&in, 1, out, true)), c.utf8) << int(c.in);
        EXPECT_EQ(std::string(out, console_text(&in, 1, out, false)), c.latin1) << int(c.in);
    }
    // and no byte value at all reaches a UTF-8 terminal as a control
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    std::vector<char> out(all.size() * kConsoleTextGrowth);
    const std::string shown(out.data(), console_text(all.data(), all.size(), out.data(), true));
    EXPECT_EQ(utf8check::first_control(shown), "");
}

// Every input record the Windows console may hold, and whether it is a key
// (Wine's console on a terminal gives a press and its release together, so
// the release alone is only checked here).
TEST(Win32Keys, OnlyAPressWithACharacterOrEscIsAKey) {
    using namespace win32keys;
    struct {
        const char* name;
        uint16_t type;
        bool down;
        uint16_t ch, vk;
        bool key;
    } const cases[] = {
        {"EnterPressed", kKeyEvent, true, '\r', kVkReturn, true},
        {"EnterReleasedAfterTheStart", kKeyEvent, false, '\r', kVkReturn, false},
        {"LetterPressed", kKeyEvent, true, 'q', 'Q', true},
        {"LetterReleased", kKeyEvent, false, 'q', 'Q', false},
        {"EscWithoutCharacter", kKeyEvent, true, 0, kVkEscape, true},
        {"EscReleased", kKeyEvent, false, 0, kVkEscape, false},
        {"ShiftPressed", kKeyEvent, true, 0, kVkShift, false},
        {"CursorUpPressed", kKeyEvent, true, 0, kVkUp, false},
        {"Mouse", kMouseEvent, false, 0, 0, false},
        {"Focus", kFocusEvent, true, 0, 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_key_press(c.type, c.down, c.ch, c.vk), c.key) << c.name;
}

TEST(Win32Keys, WithSteeringKeysAPressIsItsCharacterTheRightArrowAStep) {
    using namespace win32keys;
    struct {
        const char* name;
        uint16_t type;
        bool down;
        uint16_t ch, vk;
        unsigned char byte;
    } const cases[] = {
        {"Space", kKeyEvent, true, ' ', 0x20, ' '},
        {"SpaceReleased", kKeyEvent, false, ' ', 0x20, 0},
        {"Plus", kKeyEvent, true, '+', 0xBB, '+'},
        {"RightArrow", kKeyEvent, true, 0, kVkRight, 'n'},
        {"RightArrowReleased", kKeyEvent, false, 0, kVkRight, 0},
        {"CursorUp", kKeyEvent, true, 0, kVkUp, 0},
        {"EscWithoutCharacter", kKeyEvent, true, 0, kVkEscape, 0x1B},
        {"BeyondAscii", kKeyEvent, true, 0xE4, 0xDE, '?'},
        {"Shift", kKeyEvent, true, 0, kVkShift, 0},
        {"Mouse", kMouseEvent, false, 0, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(steer_byte(c.type, c.down, c.ch, c.vk), c.byte) << c.name;
}

TEST(TitleText, ControlCharactersCannotEndTheSequence) {
    struct {
        std::string in;
        bool utf8;
        std::string out;
    } const cases[] = {
        {"/opt/nmea-replay", true, "/opt/nmea-replay"},
        {"/a\x1b]0;x\x07/b", true, "/a?]0;x?/b"},
        {"/caf\xC3\xA9", true, "/caf\xC3\xA9"},
        {"/c1\xC2\x9B", true, "/c1??"},   // C1 written in UTF-8
        {"/broken\xC3", true, "/broken?"}, // a cut UTF-8 sequence
        {"/l1\x9B\xE9", false, "/l1?\xE9"},
    };
    for (const auto& c : cases) EXPECT_EQ(console_safe_text(c.in, c.utf8), c.out) << c.in;
    EXPECT_EQ(console_safe_text(std::wstring(L"C:\\a\x1b\x9b" L"b")), std::wstring(L"C:\\a??b"));
}

} // namespace

namespace {

struct Front : ::testing::Test {
    void SetUp() override { O = Script(); }
    void TearDown() override { console_end(); }
    void ready(bool err_same = false, bool terminal = true) {
        O.facts.err_same = err_same;
        O.facts.out_terminal = terminal;
        O.facts.parse_keys = true;
        console_ready();
    }
    // One round of the wait that finds fired ready.
    void round(unsigned fired = 0) {
        WaitSet set;
        uint64_t wake = now_ms();
        console_arm(set, &wake);
        O.fire = fired;
        console_serve(set);
        O.fire = 0;
    }
};

// English lines, where they go and when, for the shared screen or file and
// for a stderr of its own.
TEST_F(Front, AReportNeverSplitsTheLineTheConsoleHasOpen) {
    struct Case {
        const char* name;
        bool err_same, terminal;
        std::string want_out;
        std::vector<std::string> want_err;
    } const cases[] = {
        {"SharedTerminal", true, true, "kann nicht\xF6" "ffnenCOM ok\nfirst\n+\nsecond\n", {}},
        {"SharedFile", true, false, "kann nicht\xF6" "ffnenCOM ok\nfirst\n+\nsecond\n", {}},
        {"StderrElsewhere", false, true, "kann nicht\xF6" "ffnenCOM ok\n+\n", {"first", "second"}},
    };
    for (const Case& c : cases) {
        O = Script();
        ready(c.err_same, c.terminal);
        console_printf("kann nicht\xF6" "ffnen");
        console_report("first");
        console_printf("COM ok\n");
        console_printf("+");
        console_report("second");
        console_end();
        EXPECT_EQ(O.written, c.want_out) << c.name;
        EXPECT_EQ(err_lines(), c.want_err) << c.name;
    }
    O = Script(); // a file's text is not changed where nothing waits
    ready(true, false);
    console_printf("+");
    console_end();
    EXPECT_EQ(O.written, "+");
}

TEST_F(Front, AFailingOutputIsGivenUpOnceAGoneOneIsAStop) {
    struct Case {
        const char* name;
        OsWrite failure;
        bool stopped;
        size_t err_lines;
    } const cases[] = {
        {"Failed", OsWrite::FAILED, false, 1},
        {"Gone", OsWrite::GONE, true, 0},
        {"FullForNow", OsWrite::FULL, false, 0},
    };
    for (const Case& c : cases) {
        O = Script();
        ready();
        O.room = 3;
        O.when_full = c.failure;
        console_printf("abcdef");
        round();
        console_printf("ghi");
        round();
        EXPECT_EQ(O.written, "abc") << c.name;
        EXPECT_EQ(console_stopped(), c.stopped) << c.name;
        ASSERT_EQ(err_lines().size(), c.err_lines) << c.name;
        if (c.err_lines > 0) {
            EXPECT_EQ(err_lines()[0], "nmea-replay: cannot write the console output (No space left on device); it is given up");
        }
        EXPECT_EQ(O.armed_out, c.failure == OsWrite::FULL) << c.name << ": waits for room only while it may come";
        console_end();
    }
}

TEST_F(Front, AnOutputThatTakesNothingHoldsAtMost64KiBAndMarksWhatItDropped) {
    ready();
    O.room = 0;
    const std::string line(1000, 'x');
    for (int i = 0; i < 100; ++i) console_printf("%s", line.c_str());
    round();
    O.room = SIZE_MAX; // it reads again
    console_printf("next");
    round(WAIT_OUT);
    EXPECT_EQ(O.written.size(), 65u * 1000 + std::strlen("[... 35000 bytes not shown]next"));
    EXPECT_EQ(O.written.substr(O.written.size() - 31), "[... 35000 bytes not shown]next");

    console_end();
    O = Script();
    O.facts.keep_all = true; // a file gets everything
    console_ready();
    O.room = 0;
    for (int i = 0; i < 100; ++i) console_printf("%s", line.c_str());
    O.room = SIZE_MAX;
    round(WAIT_OUT);
    EXPECT_EQ(O.written.size(), 100u * 1000);
}

// A stderr that takes nothing: a report never waits for it; whole lines
// up to the bound wait, the rest is counted and said once it takes again.
// A file gets every line.
TEST_F(Front, AStderrThatTakesNothingDropsWholeLinesAndSaysHowManyOnceItDrains) {
    ready();
    O.err_room = 0;
    const std::string line = "nmea-replay: client 127.0.0.1:40000 connected";
    for (int i = 0; i < 1000; ++i) console_report(line.c_str());
    round();
    EXPECT_TRUE(O.armed_err) << "room in stderr is waited for";
    EXPECT_EQ(O.err_written, "");
    O.err_room = SIZE_MAX; // read again
    round(CONS_ERR_ROOM);
    // Each line whole or counted, the count last.
    auto whole_or_counted = [&](const std::vector<std::string>& got) {
        ASSERT_GE(got.size(), 2u);
        for (size_t i = 0; i + 1 < got.size(); ++i) ASSERT_EQ(got[i], line) << i;
        EXPECT_EQ(got.back(), "nmea-replay: " + std::to_string(1000 - (got.size() - 1)) +
                                  " lines for stderr were dropped: nobody read them");
    };
    whole_or_counted(err_lines());
    EXPECT_EQ(err_lines().size() - 1, 16 * 1024 / (line.size() + 1)) << "the bound is 16 KiB";
    round();
    EXPECT_FALSE(O.armed_err);
    console_end();

    O = Script(); // the end says it too, after a line stderr took in part
    ready();
    O.err_room = 40;
    for (int i = 0; i < 1000; ++i) console_report(line.c_str());
    O.err_room = SIZE_MAX;
    console_end();
    whole_or_counted(err_lines());

    O = Script();
    O.facts.err_keep_all = true;
    ready();
    O.err_room = 0;
    for (int i = 0; i < 1000; ++i) console_report(line.c_str());
    O.err_room = SIZE_MAX;
    round(CONS_ERR_ROOM);
    EXPECT_EQ(err_lines().size(), 1000u);
}

// Text from outside in a report: no control byte, no line end, no broken
// character, wherever the report goes; the console's own text is unchanged.
TEST_F(Front, AReportShowsNamesSafelyWhereverItGoes) {
    const char* report = "nmea-replay: data file /tmp/a\x1b]0;x\x07\r\nb\xff\xc2\x9b.dat: No such file";
    for (bool utf8 : {true, false}) {
        // Latin-1: only the C1 byte is a control; the letters stay
        const std::string want = std::string("nmea-replay: data file /tmp/a?]0;x???b") + (utf8 ? "???" : "\xff\xc2?") +
                                 ".dat: No such file\n";
        for (bool err_same : {false, true}) {
            O = Script();
            O.facts.utf8 = utf8;
            ready(err_same);
            console_printf("\x1b");
            console_printf("\n");
            console_report(report);
            console_end();
            EXPECT_EQ(err_same ? O.written : O.err_written, (err_same ? "^[\n" : "") + want) << utf8 << err_same;
        }
    }
}

TEST_F(Front, EveryResumeInTheForegroundAppliesTheKeyModeAgain) {
    ready();
    EXPECT_EQ(O.key_modes, 1) << "at the start";
    for (int i = 0; i < 2; ++i) {
        O.notes |= CONS_NOTE_RESUMED;
        round();
    }
    EXPECT_EQ(O.key_modes, 3);
    O.foreground = false; // continued in the background (bg): not ours to set
    O.notes |= CONS_NOTE_RESUMED;
    round();
    round();
    EXPECT_EQ(O.key_modes, 3);
    EXPECT_FALSE(O.armed_in) << "a terminal in another job's hands is not read";
    O.foreground = true; // fg without SIGCONT
    round();
    EXPECT_EQ(O.key_modes, 4);
    EXPECT_TRUE(O.armed_in);
}

TEST_F(Front, KeysAreReadInTheWaitOrWhenInputWasNotedNeverOtherwise) {
    ready();
    const int at_start = O.reads;
    O.input = "\x1b[A";
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(console_kbhit());
    EXPECT_EQ(O.reads, at_start) << "the key test read without a note of input";
    round(WAIT_IN);
    EXPECT_FALSE(console_kbhit()) << "a cursor key is no key";
    EXPECT_TRUE(O.armed_in);
    O.input = "q";
    O.notes |= CONS_NOTE_INPUT; // SIGIO
    EXPECT_TRUE(console_kbhit());
    EXPECT_TRUE(console_kbhit()) << "the key test consumed the key";
    const int reads = O.reads;
    round();
    EXPECT_FALSE(O.armed_in) << "once a key waits, the input is not waited on";
    EXPECT_EQ(O.reads, reads);
}

// The end may hold the window for a key only in an interactive run: one
// told when to end (-n) is never held, and the end is asked once.
TEST_F(Front, TheEndHoldsForAKeyOnlyWhenTheRunWasNotToldWhenToEnd) {
    for (bool unattended : {false, true}) {
        SCOPED_TRACE(unattended ? "-n given" : "until a key");
        O = Script();
        ready();
        console_end(unattended);
        console_end(unattended);
        EXPECT_EQ(O.end_holds, std::vector<bool>{!unattended});
    }
}

TEST_F(Front, AStopRequestIsReportedAndEndsNothingItself) {
    ready();
    EXPECT_FALSE(console_stopped());
    O.stop = true;
    round();
    EXPECT_TRUE(console_stopped());
    console_printf("after");
    console_end();
    EXPECT_EQ(O.written, "after\n") << "the program's own end still writes";
}

} // namespace

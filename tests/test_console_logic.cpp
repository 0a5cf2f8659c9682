// The console's OS-free parts: the key parser given the time, the bounded
// output, and the text and title conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/backlog.h"
#include "console/keys.h"
#include "console/text.h"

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
    wide.add("next", 4);
    EXPECT_EQ(all_of(wide), "[... 5 bytes not shown]next");
    EXPECT_EQ(wide.dropped(), 0u);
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

TEST(ConsoleText, LatinOneAboveA0BecomesItsUtf8Form) {
    // the degree sign is what NMEA users print most
    for (int c = 0xA0; c <= 0xFF; ++c) {
        char in = char(c), out[CONSOLE_TEXT_GROWTH];
        ASSERT_EQ(CONSOLE_TEXT(&in, 1, out, true), 2u) << c;
        const std::string want = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
        EXPECT_EQ(std::string(out, 2), want) << c;
        ASSERT_EQ(CONSOLE_TEXT(&in, 1, out, false), 1u) << c;
        EXPECT_EQ(out[0], in) << c;
    }
    char deg = char(0xB0), out[CONSOLE_TEXT_GROWTH];
    EXPECT_EQ(std::string(out, CONSOLE_TEXT(&deg, 1, out, true)), "\xC2\xB0");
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
    for (const auto& c : cases) EXPECT_EQ(CONSOLE_TITLE_TEXT(c.in, c.utf8), c.out) << c.in;
    EXPECT_EQ(CONSOLE_TITLE_TEXT(std::wstring(L"C:\\a\x1b\x9b" L"b")), std::wstring(L"C:\\a??b"));
}

} // namespace

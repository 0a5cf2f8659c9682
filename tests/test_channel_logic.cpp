// The channel's own logic against a scripted stand-in of the comm layer: a
// pseudo-terminal cannot show a line whose settings cannot be read or a
// device that is not there yet, this can. And the English explanations, as a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings.h"
#include "app/sleep.h"
#include "output/serial_output.h"
#include "serial/comm.h"
#include "serial/explain.h"
#include "tests/fake_console.h"
#include "tests/fake_sleep.h"

namespace {

struct Script {
    int16_t open_result = 4;
    // Handed out only when open_result is negative; after a successful open the caller gets -1.
    int16_t waiting_id = -1; // what comm_open_or_wait hands out for a device not there yet
    int16_t line_result = 0; // comm_line_result: how the line asked at the open took
    int16_t close_result = 0;
    int queue = 0; // cbOutQue; negative: the query fails
    std::string opened;       // the name comm_open_or_wait was given
    uint32_t out_queue = 0;   // and the output queue it was asked for
    DCB later;                // the line it was given, as numbers
    int by_hand = 0;          // calls of GetCommState, BuildCommDCB, SetCommState
    std::vector<int16_t> ids; // the ids queried, written, closed or released
    std::string written;
    int writes = 0;
    bool closed = false, released = false;
    uint32_t drain_left = 0, drain_per_look = 0; // what the close's drain finds, and what leaves a look
    int drain_looks = 0;
    bool there = true;   // comm_device_there
    uint32_t given_up = 0; // comm_given_up
    CommFailure standing; // and why not
} S;

} // namespace

// These take the place of the comm layer at link time, so they stand outside the unnamed namespace
// and must keep the signatures declared for it.
int16_t OpenComm(const char*, uint32_t) { return S.open_result; }
int16_t comm_open_or_wait(const char* name, uint32_t out_queue, const DCB& line, int16_t* waiting) {
    S.opened = name;
    S.out_queue = out_queue;
    S.later = line;
    *waiting = S.open_result < 0 ? S.waiting_id : -1;
    return S.open_result;
}
// The line goes with the open: none of these is the channel's.
int16_t GetCommState(int16_t, DCB*) { return ++S.by_hand, 0; }
// The comma counts the call and then returns 0, success, so a channel that did set the line by
// hand would go on as if all were well, and only by_hand would show it.
int16_t BuildCommDCB(const char*, DCB*) { return ++S.by_hand, 0; }
int16_t SetCommState(const DCB*) { return ++S.by_hand, 0; }
// Answers for the id the open returned; asked with another id it says IE_BADID, so a mixed-up id
// shows as a failed line.
int16_t comm_line_result(int16_t id) { return id == S.open_result ? S.line_result : int16_t(IE_BADID); }
int16_t GetCommError(int16_t id, COMSTAT* st) {
    S.ids.push_back(id);
    // The count is 0 when the query fails, so a caller that ignored the return value would take
    // the failure for an empty queue. QueuedIsTheLayersCountAndFailsWithItsQuery rests on this.
    st->cbOutQue = uint32_t(S.queue < 0 || id < 0 ? 0 : S.queue);
    return S.queue < 0 || id < 0 ? int16_t(IE_IO) : int16_t(0);
}
int32_t WriteComm(int16_t id, const void* buf, int32_t n) {
    S.ids.push_back(id);
    ++S.writes;
    // Replaces what was there, so written holds the latest write alone. The whole count is
    // reported as taken unless the id is negative; n itself must not be negative, as it becomes a
    // size.
    S.written.assign(static_cast<const char*>(buf), size_t(n));
    return id < 0 ? int16_t(IE_BADID) : n;
}
bool comm_room_handle(int16_t, WaitHandle*, unsigned*) { return false; }
int16_t comm_drain(int16_t, uint32_t* left) {
    ++S.drain_looks;
    *left = S.drain_left;
    // What is left is reported first and reduced after, by no more than there is, as the count is
    // unsigned. With 65536 bytes and 2400 a look, the first 28 looks report some and the 29th
    // reports 0.
    S.drain_left -= S.drain_left < S.drain_per_look ? S.drain_left : S.drain_per_look;
    return 0;
}
uint32_t comm_given_up(int16_t) { return S.given_up; }
bool comm_device_there(int16_t, CommFailure* why) {
    *why = S.standing;
    return S.there;
}
int16_t CloseComm(int16_t id) {
    S.ids.push_back(id);
    // Set even when the close is to fail or the id is bad: closed records the attempt. A release
    // has its own flag, so the tests can tell the two ways of letting go apart.
    S.closed = true;
    return id < 0 ? int16_t(IE_BADID) : S.close_result;
}
int16_t comm_release(int16_t id) {
    S.ids.push_back(id);
    S.released = true;
    return 0;
}
void comm_release_for_signal(int16_t) {}
bool comm_baud_supported(uint32_t) { return true; }
CommFailure comm_last_failure() {
    CommFailure f;
    f.cause = CommCause::NOT_A_TTY;
    return f;
}
CommFailure comm_port_failure(int16_t) {
    CommFailure f;
    f.cause = CommCause::OS_ERROR;
    f.os_error = 5;
    // Turns up as "reason 5" in the expected texts, by way of comm_os_reason.
    return f;
}
// Gives the bare number, as the system's own wording varies between platforms and the expected
// lines have to match to the letter.
void comm_os_reason(int err, char* text, unsigned size) { std::snprintf(text, size, "reason %d", err); }

namespace {

// The port as the classic settings ask for it, at another name and speed.
SerialOptions port(const std::string& name, uint32_t baud = 4800) {
    // Bits, parity, stop bits and queue size come from a fresh Settings, so a change of the
    // program's defaults shows up against the expected texts, such as 4800,n,8,1.
    const Settings s;
    return SerialOptions{name, baud, s.data_bits, s.parity, s.stop_bits, s.out_queue()};
}

struct Channel : ::testing::Test {
    // Script, sleeps and console are global, so all three start anew. Tests that run several cases
    // in a loop call this themselves between them.
    void SetUp() override {
        S = Script();
        fakesleep::reset();
        g_console = FakeConsole();
    }
};

// The line goes to the open as numbers, and nothing sets it again.
TEST_F(Channel, OpenAsksForTheLineAsNumbersAndSetsItNoMore) {
    struct Case {
        uint8_t bits;
        char parity;
        uint8_t stop;
        uint8_t want_parity, want_stop;
    };
    // One case for each of the five parities, with data bits from 5 to 8 and both stop bit counts
    // among them, so no letter can be mapped to another's constant unseen.
    for (const Case& c : {Case{8, 'n', 1, NOPARITY, ONESTOPBIT}, Case{7, 'e', 1, EVENPARITY, ONESTOPBIT},
                          Case{8, 'o', 2, ODDPARITY, TWOSTOPBITS}, Case{5, 'm', 1, MARKPARITY, ONESTOPBIT},
                          Case{6, 's', 2, SPACEPARITY, TWOSTOPBITS}}) {
        S = Script();
        SerialOptions o = port("COM1");
        o.bits = c.bits;
        o.parity = c.parity;
        o.stop = c.stop;
        auto out = make_serial_output(o);
        EXPECT_EQ(out->open(), OutStep::NONE) << c.parity;
        EXPECT_EQ(S.opened, "COM1");
        EXPECT_EQ(S.later.BaudRate, 4800u);
        EXPECT_EQ(S.later.ByteSize, c.bits);
        EXPECT_EQ(S.later.Parity, c.want_parity) << c.parity;
        EXPECT_EQ(S.later.StopBits, c.want_stop) << c.parity;
        EXPECT_EQ(S.by_hand, 0) << "the line was read, parsed or set again after the open";
        EXPECT_TRUE(out->explain().empty());
        EXPECT_FALSE(S.closed);
    }
}

TEST_F(Channel, DescribesItselfByThePortAsGivenAndItsSpeed) {
    const std::pair<SerialOptions, const char*> cases[] = {
        {port("COM1"), "COM1:4800,n,8,1"},
        {port("/dev/ttyUSB0", 38400), "/dev/ttyUSB0:38400,n,8,1"},
        {port("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", 115200),
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:115200,n,8,1"},
        {port("\\\\.\\COM10", 9600), "\\\\.\\COM10:9600,n,8,1"},
    };
    for (const auto& c : cases) {
        S = Script();
        auto out = make_serial_output(c.first);
        // Asked before the open, so the description rests on the options alone. The doubled
        // backslashes in the table are C++ escapes: the port is \\.\COM10.
        EXPECT_EQ(out->describe(), c.second);
        EXPECT_EQ(out->open(), OutStep::NONE) << c.second;
        EXPECT_EQ(S.later.BaudRate, c.first.baud) << "the speed opened is not the one shown";
    }
}

struct StepFailure {
    int16_t line_result; // the comm layer's account of the line
    OutStep step;
    const char* line; // what explain() says
};

void PrintTo(const StepFailure& f, std::ostream* os) { *os << f.line; }

class OpenStepFails : public Channel, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(OpenStepFails, IsHandedBackExplainedAndLeavesThePortOpen) {
    const StepFailure& f = GetParam();
    S.line_result = f.line_result;
    auto out = make_serial_output(port("COM1", 9600));
    EXPECT_EQ(out->open(), f.step);
    EXPECT_FALSE(S.closed) << "port was closed on a configure failure";
    EXPECT_EQ(out->explain(), std::vector<std::string>{f.line});
    // The port is open even though its line is not as asked, and blocks still go out on it: 4 is
    // the id Script's open returns by default.
    EXPECT_EQ(out->hand_over("ab", 2), 2);
    EXPECT_EQ(S.ids.back(), 4) << "the blocks go to the port that was opened";
}

// Each code of the line's result points at one step: IE_IO at reading the settings, IE_BYTESIZE
// and IE_BAUDRATE both at building them, IE_DEFAULT at setting them. The step decides the wording,
// while the reason comes from comm_port_failure.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenStepFails,
    ::testing::Values(
        StepFailure{IE_IO, OutStep::GET_STATE, "nmea-replay: COM1: failed reading its line settings: reason 5"},
        StepFailure{IE_BYTESIZE, OutStep::BUILD_DCB,
                    "nmea-replay: COM1: failed building the line settings 9600,n,8,1: reason 5"},
        StepFailure{IE_BAUDRATE, OutStep::BUILD_DCB,
                    "nmea-replay: COM1: failed building the line settings 9600,n,8,1: reason 5"},
        StepFailure{IE_DEFAULT, OutStep::SET_STATE, "nmea-replay: COM1: failed setting the line to 9600,n,8,1: reason 5"}));

TEST_F(Channel, AFailedOpenFailsEveryBlockAndTheClose) {
    // No waiting id is set, so the channel is left with no port at all: -2 from the open and -1
    // for the slot. After the failed close, explain() holds the close's message in place of the
    // open's.
    S.open_result = -2;
    auto out = make_serial_output(port("COM1"));
    EXPECT_EQ(out->open(), OutStep::OPEN);
    uint32_t n = 99;
    EXPECT_FALSE(out->queued(&n));
    EXPECT_LE(out->hand_over("abc", 3), 0);
    EXPECT_FALSE(out->close());
    EXPECT_EQ(out->explain(), std::vector<std::string>{"nmea-replay: COM1 could not be closed: it was not open"});
}

TEST_F(Channel, ADeviceThatComesLaterKeepsItsSlotForTheBlocks) {
    // The open fails as in the test above, but with slot 6 for the device to come. open() still
    // reports OPEN, while the write and the close use the slot and succeed.
    S.open_result = -2;
    S.waiting_id = 6;
    auto out = make_serial_output(port("/dev/ttyUSB0", 38400));
    EXPECT_EQ(out->open(), OutStep::OPEN);
    EXPECT_EQ(S.later.BaudRate, 38400u);
    EXPECT_EQ(S.later.ByteSize, 8);
    EXPECT_EQ(S.later.Parity, NOPARITY);
    EXPECT_EQ(S.later.StopBits, ONESTOPBIT);
    EXPECT_EQ(out->hand_over("abc", 3), 3);
    EXPECT_EQ(S.ids.back(), 6) << "the blocks must go to the slot that waits for the device";
    EXPECT_EQ(out->describe(), "/dev/ttyUSB0:38400,n,8,1");
    EXPECT_TRUE(out->close());
}

TEST_F(Channel, QueuedIsTheLayersCountAndFailsWithItsQuery) {
    auto out = make_serial_output(port("COM1"));
    ASSERT_EQ(out->open(), OutStep::NONE);
    uint32_t n = 0;
    S.queue = 1234;
    EXPECT_TRUE(out->queued(&n));
    EXPECT_EQ(n, 1234u);
    S.queue = -1;
    EXPECT_FALSE(out->queued(&n)) << "a query that failed must not look like an empty queue";
}

TEST_F(Channel, DrainTimeIsTenBitsAByteAtTheLineSpeedAndNeverZero) {
    struct Case {
        uint32_t baud, bytes, ms;
    };
    // Rounded up to a full millisecond: 2000 bytes at 4800 take 20000 / 4800 = 4.1667 s, so 4167;
    // one byte takes 2.08 ms, so 3. The floor is 1, even for no bytes, so a wait of this length
    // cannot spin.
    const Case cases[] = {{4800, 480, 1000}, {4800, 1, 3},      {4800, 2000, 4167},
                          {115200, 1024, 89}, {4000000, 1, 1}, {4800, 0, 1}};
    for (const Case& c : cases) {
        auto out = make_serial_output(port("COM1", c.baud));
        EXPECT_EQ(out->drain_ms(c.bytes), c.ms) << c.bytes << " bytes at " << c.baud;
    }
}

// The queue holds the largest block of the data format, and such a block
// reaches the layer whole in one write.
TEST_F(Channel, TheQueueHoldsTheLargestBlockAndABlockBeyond32767BytesGoesWhole) {
    SerialOptions s = port("COM1");
    auto classic = make_serial_output(s);
    ASSERT_EQ(classic->open(), OutStep::NONE);
    EXPECT_EQ(S.out_queue, 2000u);
    Settings fix;
    fix.by_fix = true;
    s.out_queue = fix.out_queue();
    auto by_fix = make_serial_output(s);
    ASSERT_EQ(by_fix->open(), OutStep::NONE);
    EXPECT_EQ(S.out_queue, 65536u);
    const std::string block(65536, 'x');
    // 65536 is past what 16 bits hold: a count cut to that width would be 0, and the write would
    // look empty.
    EXPECT_EQ(by_fix->hand_over(block.data(), int32_t(block.size())), 65536);
    EXPECT_EQ(S.written.size(), block.size());
}

TEST_F(Channel, ACountOfZeroIsStillPassedToTheWrite) {
    auto out = make_serial_output(port("COM1"));
    ASSERT_EQ(out->open(), OutStep::NONE);
    EXPECT_EQ(out->hand_over("", 0), 0);
    EXPECT_EQ(S.writes, 1);
}

TEST_F(Channel, CloseReportsEitherOutcome) {
    auto out = make_serial_output(port("COM1"));
    ASSERT_EQ(out->open(), OutStep::NONE);
    EXPECT_TRUE(out->close());
    EXPECT_EQ(S.ids.back(), 4);
    auto second = make_serial_output(port("COM1"));
    ASSERT_EQ(second->open(), OutStep::NONE);
    S.close_result = -1;
    EXPECT_FALSE(second->close());
    EXPECT_FALSE(second->explain().empty());
}

// Bytes the drain gave up (taken, marked +, never sent) are told once, by
// port and count; a close that lost nothing tells nothing.
TEST_F(Channel, TheBytesACloseGaveUpAreToldWithTheirCount) {
    for (uint32_t lost : {0u, 1011u}) {
        // Clears the first round's record. given_up is set after it, as it would be wiped
        // otherwise.
        SetUp();
        S.given_up = lost;
        auto out = make_serial_output(port("COM1"));
        ASSERT_EQ(out->open(), OutStep::NONE);
        // Throws away what the open may have left, so the notes read below come from the close
        // alone.
        out->take_notes();
        EXPECT_TRUE(out->close());
        const std::vector<std::string> notes = out->take_notes();
        if (lost == 0) {
            EXPECT_TRUE(notes.empty()) << notes.front();
            continue;
        }
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0], "nmea-replay: COM1: 1011 bytes taken were given up at the close: the line took no more");
        EXPECT_TRUE(out->take_notes().empty()) << "told twice";
    }
}

TEST_F(Channel, AReleasedPortIsLeftAsItIsWhenTheOutputGoes) {
    {
        auto out = make_serial_output(port("COM1"));
        ASSERT_EQ(out->open(), OutStep::NONE);
        out->release();
        EXPECT_TRUE(S.released);
        EXPECT_EQ(S.ids.back(), 4);
    }
    // The inner scope has ended, so the destructor has run; after release() it may no longer call
    // CloseComm.
    EXPECT_FALSE(S.closed) << "a stop must not drain the port or put its settings back";
}

// The drain before the close sleeps in the program's wait, a round at most
// 100 ms and no longer than the line needs; a stop there ends it at once,
// and the port is let go of, unclosed, as at any stop.
TEST_F(Channel, TheClosesDrainIsRoundsOfTheWaitAndAStopEndsIt) {
    struct Case {
        const char* name;
        int stop_after; // rounds before a stop request; -1: none
    };
    for (const Case c : {Case{"Drains", -1}, Case{"StopInTheDrain", 3}}) {
        SetUp();
        auto out = make_serial_output(port("COM1", 4800));
        ASSERT_EQ(out->open(), OutStep::NONE);
        S.drain_left = 65536; // 136 s at 4800 baud
        // 2400 bytes a look is 5 s of line time, so the queue is empty after 28 looks however
        // short the rounds between them are.
        S.drain_per_look = 480 * 5;
        fakesleep::on_sleep = [&] {
            // Compared as int because stop_after is -1 when no stop is wanted, a value no count of
            // sleeps can equal; as unsigned, -1 would turn into a huge number.
            if (int(fakesleep::sleeps.size()) == c.stop_after) g_console.stopped = true;
        };
        const bool drained = out->drain_for_close(drain_round);
        EXPECT_EQ(drained, c.stop_after < 0) << c.name << ": a stop in the drain was not said";
        // As the run sequence ends: closed after a drain, let go after a stop.
        if (drained) {
            EXPECT_TRUE(out->close()) << c.name;
        } else {
            out->release();
        }
        for (const auto& sl : fakesleep::sleeps) {
            EXPECT_FALSE(sl.until_key) << c.name;
            EXPECT_GE(sl.until, sl.from + 1) << c.name << ": a round that spins";
            EXPECT_LE(sl.until, sl.from + 100) << c.name << ": a round that outlasts a stop's 100 ms";
        }
        if (c.stop_after < 0) {
            EXPECT_EQ(S.drain_left, 0u) << "closed before the queue had drained";
            EXPECT_TRUE(S.closed);
            EXPECT_FALSE(S.released);
        } else {
            EXPECT_EQ(int(fakesleep::sleeps.size()), c.stop_after) << "the drain went on after the stop";
            EXPECT_TRUE(S.released) << "the stop did not let go of the port";
            EXPECT_FALSE(S.closed) << "a stop must not put the port's settings back";
        }
        // Cleared so that the check after reset() sees the destructor's doing alone; a port
        // already closed or released may not be closed again.
        S.closed = false;
        out.reset();
        EXPECT_FALSE(S.closed) << c.name << ": closed again when the output went";
    }
}

std::string notes_of(Output& out) {
    std::string all;
    // take_notes() gives each note once, so a second call returns just what came in between. An
    // empty string means nothing was told.
    for (const std::string& l : out.take_notes()) all += l + "\n";
    return all;
}

// stderr hears of a device waited for each time its cause changes, and of
// a device lost and back once each, with the open's hint.
TEST_F(Channel, EveryChangeOfTheDevicesStandingIsOneReport) {
    S.open_result = -2;
    S.waiting_id = 6;
    S.there = false;
    // With the same cause as the open's own failure, the first look at the device finds no change,
    // and the notes read after the open must be empty.
    S.standing.cause = CommCause::NOT_A_TTY; // as comm_last_failure says
    auto out = make_serial_output(port("/dev/ttyUSB0"));
    ASSERT_EQ(out->open(), OutStep::OPEN); // and explain() told why: no note repeats it
    EXPECT_EQ(notes_of(*out), "");
    auto standing = [](bool there, CommCause cause, int err) {
        S.there = there;
        // A fresh failure each time, so nothing of the step before, such as its error number, can
        // linger and blur what has changed.
        S.standing = CommFailure();
        S.standing.cause = cause;
        S.standing.os_error = err;
        S.standing.waiting = true;
        std::snprintf(S.standing.path, sizeof S.standing.path, "/dev/ttyUSB0");
    };
    auto notes = [&] { return notes_of(*out); };
    struct Step {
        bool there;
        CommCause cause;
        int err;
        const char* told; // "" when nothing
    };
    // The steps run in order on one output, and each is judged against the one before. The same
    // lock twice is told once; error 13 in place of the lock is a new cause, hence a new line.
    // Once the device has been open, its loss is told as "gone" and not as another failed try, and
    // its return repeats the opened line.
    const Step steps[] = {
        {false, CommCause::HELD_LOCK, 0, "nmea-replay: /dev/ttyUSB0: in use: another program holds its lock; trying again every 3 s\n"
                                         "nmea-replay: hint: stop that program, or name another port\n"},
        {false, CommCause::HELD_LOCK, 0, ""},
        {false, CommCause::OS_ERROR, 13, "nmea-replay: /dev/ttyUSB0: reason 13; trying again at each block\n"},
        {true, CommCause::NONE, 0, "nmea-replay: /dev/ttyUSB0: opened at 4800,n,8,1\n"},
        {true, CommCause::NONE, 0, ""},
        {false, CommCause::OS_ERROR, 5, "nmea-replay: /dev/ttyUSB0: gone: reason 5; waiting for it to come back\n"},
        {true, CommCause::NONE, 0, "nmea-replay: /dev/ttyUSB0: opened at 4800,n,8,1\n"},
    };
    for (const Step& st : steps) {
        standing(st.there, st.cause, st.err);
        const std::string got = notes();
        // An empty expectation is compared whole, since every text begins with the empty string.
        // Otherwise told needs only to lead the note, which leaves room for hint lines after it.
        if (std::string(st.told).empty()) EXPECT_EQ(got, "") << "told twice";
        else EXPECT_EQ(got.substr(0, std::string(st.told).size()), st.told);
    }
    out->release();
    // The standing goes from open to gone with error 5, a change the table above expects a line
    // for; after release() the same change stays silent.
    standing(false, CommCause::OS_ERROR, 5);
    EXPECT_EQ(notes(), "") << "a port let go at a stop has nothing more to tell";
}

TEST_F(Channel, ReceiveIsMinus10AndTouchesNothing) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(COMRECEIVE(), COM_ERR_RECEIVE);
    EXPECT_TRUE(S.ids.empty());
}

// ---- the explanations as text ----------------------------------------------

PortFacts open_failure(CommCause cause, const char* path, int err = 0, const char* reason = "") {
    // A failed open of COM1 at 4800,n,8,1; the callers then change just the fields their case is
    // about. snprintf cuts a path that is longer than the fixed array and still ends it with a
    // zero byte.
    PortFacts f;
    f.name = "COM1";
    f.line = "4800,n,8,1";
    f.step = PortStep::OPEN;
    f.failure.cause = cause;
    f.failure.os_error = err;
    std::snprintf(f.failure.path, sizeof f.failure.path, "%s", path);
    f.reason = reason;
    return f;
}

struct TextCase {
    const char* name;
    PortFacts facts;
    std::vector<std::string> lines; // each must appear, in this order, one per line
};

TEST(Explain, NamesTheDeviceTheReasonAndAHint) {
    // Variants are copied from an earlier one and then changed by a field or two. A copy takes the
    // values as they are at that line, so moving a statement across a copy changes the later
    // cases.
    auto denied = open_failure(CommCause::OS_ERROR, "/dev/ttyUSB0", 13, "Permission denied");
    denied.denied = true;
    denied.group = "dialout";
    auto denied_no_group = denied;
    denied_no_group.group = "";
    auto missing_default = open_failure(CommCause::OS_ERROR, "/dev/ttyS0", 2, "No such file or directory");
    missing_default.missing = true;
    missing_default.failure.default_device = true;
    auto missing = missing_default;
    // With default_device off, COM1 counts as set by the user: the words about the default go, and
    // the hint asks whether the device is plugged in rather than telling to set COM1.
    missing.failure.default_device = false;
    std::snprintf(missing.failure.path, sizeof missing.failure.path, "/dev/ttyUSB3");
    auto waiting = missing;
    waiting.failure.waiting = true;
    auto by_path = waiting;
    // Name and path are now equal, so the text gives the path once, without the "COM1 is" in
    // front.
    by_path.name = "/dev/ttyUSB3";
    auto lock = open_failure(CommCause::HELD_LOCK, "/dev/ttyUSB0");
    lock.failure.holder_pid = 4242;
    lock.holder = "minicom";
    auto lock_by_path = lock;
    lock_by_path.name = "/dev/ttyUSB0";
    auto setstate = open_failure(CommCause::OS_ERROR, "/dev/ttyUSB0", 5, "Input/output error");
    setstate.step = PortStep::SET_STATE;
    setstate.line = "38400,n,8,1";
    auto session = open_failure(CommCause::SESSION_TERMINAL, "/dev/pts/3");
    session.failure.session_id = 2211;
    std::snprintf(session.failure.session_leader, sizeof session.failure.session_leader, "bash");
    auto session_unnamed = session;
    // A zero first byte makes the leader's name empty, and the brackets after the session's number
    // drop out with it.
    session_unnamed.failure.session_leader[0] = '\0';
    auto empty_port = open_failure(CommCause::EMPTY_NAME, "");
    empty_port.name = "";
    auto unknown = open_failure(CommCause::UNKNOWN_NAME, "");
    unknown.name = "COM12";
    auto missing_com = open_failure(CommCause::OS_ERROR, "\\\\.\\COM1", 2, "The system cannot find the file specified");
    missing_com.missing = true;
    missing_com.failure.default_device = true;
    missing_com.com_names = true;
    auto empty_com = open_failure(CommCause::EMPTY_NAME, "");
    empty_com.com_names = true;
    // The example names another port than the one given or tried.
    auto missing_com7 = missing_com;
    missing_com7.name = "COM7";
    std::snprintf(missing_com7.failure.path, sizeof missing_com7.failure.path, "\\\\.\\COM7");
    // Here COM7 is only the path tried and COM1 the name given. The example must avoid both, so it
    // moves on to COM8; with COM1 tried as COM1 it stays at COM7.
    auto mapped_to_com7 = missing_com;
    mapped_to_com7.failure.default_device = false;
    std::snprintf(mapped_to_com7.failure.path, sizeof mapped_to_com7.failure.path, "\\\\.\\COM7");
    // com7 must count as the same port as COM7 when the example is chosen, hence COM8 again. Its
    // hint speaks of --port and not of setting a variable.
    auto lower_com7 = missing_com7;
    lower_com7.name = "com7";
    auto empty_com7 = empty_com;
    empty_com7.name = "COM7";
    // No cause is filled in: a failed close with nothing more known is put down to the port not
    // being open.
    PortFacts closing;
    closing.name = "COM1";
    closing.step = PortStep::CLOSE;

    const TextCase cases[] = {
        {"MissingComPort", missing_com,
         {"nmea-replay: COM1 is \\\\.\\COM1 (the default: COM1 is not set): The system cannot find the file specified",
          "nmea-replay: hint: is the adapter plugged in? Device Manager shows it under Ports (COM & LPT)",
          "nmea-replay:   with its COM number, and `mode` lists the ports Windows knows;",
          "nmea-replay:   set COM1=COM7 to send to COM7 instead (`mode COM7` shows its settings)"}},
        {"EmptyComPort", empty_com,
         {"nmea-replay: COM1 is set but empty: set it to the device, for example COM1=COM7"}},
        {"MissingCom7NamesAnother", missing_com7,
         {"nmea-replay: COM7 is \\\\.\\COM7 (the default: COM7 is not set): The system cannot find the file specified",
          "nmea-replay: hint: is the adapter plugged in? Device Manager shows it under Ports (COM & LPT)",
          "nmea-replay:   with its COM number, and `mode` lists the ports Windows knows;",
          "nmea-replay:   set COM7=COM8 to send to COM8 instead (`mode COM8` shows its settings)"}},
        {"MappedToMissingCom7NamesAnother", mapped_to_com7,
         {"nmea-replay: COM1 is \\\\.\\COM7: The system cannot find the file specified",
          "nmea-replay: hint: is the adapter plugged in? Device Manager shows it under Ports (COM & LPT)",
          "nmea-replay:   with its COM number, and `mode` lists the ports Windows knows;",
          "nmea-replay:   set COM1=COM8 to send to COM8 instead (`mode COM8` shows its settings)"}},
        {"LowerCaseCom7NamesAnother", lower_com7,
         {"nmea-replay: com7 is \\\\.\\COM7 (the default: com7 is not set): The system cannot find the file specified",
          "nmea-replay: hint: is the adapter plugged in? Device Manager shows it under Ports (COM & LPT)",
          "nmea-replay:   with its COM number, and `mode` lists the ports Windows knows;",
          "nmea-replay:   name that port, e.g. --port COM8 (`mode COM8` shows its settings)"}},
        {"EmptyCom7NamesAnother", empty_com7,
         {"nmea-replay: COM7 is set but empty: set it to the device, for example COM7=COM8"}},
        {"Denied", denied,
         {"nmea-replay: COM1 is /dev/ttyUSB0: Permission denied",
          "nmea-replay: hint: /dev/ttyUSB0 may be used by the group dialout; join it with: sudo adduser $USER "
          "dialout (then log in again)"}},
        {"DeniedNoGroup", denied_no_group,
         {"nmea-replay: COM1 is /dev/ttyUSB0: Permission denied",
          "nmea-replay: hint: you may not open /dev/ttyUSB0; ask its owner for access"}},
        {"MissingDefault", missing_default,
         {"nmea-replay: COM1 is /dev/ttyS0 (the default: COM1 is not set): No such file or directory",
          "nmea-replay: hint: set COM1 to your device, for example COM1=/dev/ttyUSB0"}},
        {"Missing", missing,
         {"nmea-replay: COM1 is /dev/ttyUSB3: No such file or directory",
          "nmea-replay: hint: is the device plugged in? For a test without one, make a pseudo-terminal pair with",
          "nmea-replay:   socat pty,raw,echo=0,link=/tmp/nmea-out pty,raw,echo=0,link=/tmp/nmea-in"}},
        {"Waiting", waiting,
         {"nmea-replay: COM1 is /dev/ttyUSB3: No such file or directory; waiting for it to appear",
          "nmea-replay: hint: is the device plugged in? For a test without one, make a pseudo-terminal pair with"}},
        {"WaitingForAPath", by_path,
         {"nmea-replay: /dev/ttyUSB3: No such file or directory; waiting for it to appear"}},
        {"Empty", open_failure(CommCause::EMPTY_NAME, ""),
         {"nmea-replay: COM1 is set but empty: set it to the device, for example COM1=/dev/ttyUSB0"}},
        {"EmptyPortName", empty_port, {"nmea-replay: the port name is empty"}},
        {"UnknownName", unknown, {"nmea-replay: COM12 is not a port name (COM1 to COM9, or a device's path)"}},
        {"Lock", lock,
         {"nmea-replay: COM1 is /dev/ttyUSB0: in use: another program (process 4242, minicom) holds its lock",
          "nmea-replay: hint: stop that program, or set COM1 to another port"}},
        {"LockOfAPath", lock_by_path,
         {"nmea-replay: /dev/ttyUSB0: in use: another program (process 4242, minicom) holds its lock",
          "nmea-replay: hint: stop that program, or name another port"}},
        {"Exclusive", open_failure(CommCause::HELD_EXCLUSIVE, "/dev/ttyUSB0"),
         {"nmea-replay: COM1 is /dev/ttyUSB0: in use: another program has it in exclusive mode"}},
        {"NotATty", open_failure(CommCause::NOT_A_TTY, "/dev/null"),
         {"nmea-replay: COM1 is /dev/null: not a serial line (a terminal device is needed)",
          "nmea-replay: hint: for a line without hardware, make a pseudo-terminal pair with"}},
        {"PtyMaster", open_failure(CommCause::PTY_MASTER, "/dev/ptmx"),
         {"nmea-replay: COM1 is /dev/ptmx: the master side of a pseudo-terminal, which no listener can reach"}},
        {"SessionsTerminal", session,
         {"nmea-replay: COM1 is /dev/pts/3: it is the terminal of session 2211 (bash); not opened"}},
        {"SessionWithoutItsLeader", session_unnamed,
         {"nmea-replay: COM1 is /dev/pts/3: it is the terminal of session 2211; not opened"}},
        {"OwnTerminal", open_failure(CommCause::OWN_TERMINAL, "/dev/tty"),
         {"nmea-replay: COM1 is /dev/tty: it is this program's own terminal; not opened"}},
        {"SessionsHidden", open_failure(CommCause::SESSIONS_HIDDEN, "/dev/ttyS1"),
         {"nmea-replay: COM1 is /dev/ttyS1: /proc hides other users' processes (hidepid), so whether it is the "
          "terminal of a session cannot be told; not opened"}},
        {"SetState", setstate,
         {"nmea-replay: COM1 is /dev/ttyUSB0: failed setting the line to 38400,n,8,1: Input/output error"}},
        {"Close", closing, {"nmea-replay: COM1 could not be closed: it was not open"}},
    };
    for (const TextCase& c : cases) {
        std::string all;
        for (const std::string& l : explain_port(c.facts)) all += l + "\n";
        size_t at = 0;
        // Each search starts where the last match ended, which enforces the order. The added line
        // end makes a wanted line reach to the end of a line in the text, so extra words after it
        // count as a failure. A line not found leaves at where it was, so the lines after it are
        // still checked.
        for (const std::string& want : c.lines) {
            size_t found = all.find(want + "\n", at);
            EXPECT_NE(found, std::string::npos) << c.name << ": " << want << "\nin:\n" << all;
            if (found != std::string::npos) at = found + want.size();
        }
    }
}

TEST(Explain, ASuccessSaysNothing) { EXPECT_TRUE(explain_port(PortFacts()).empty()); }

} // namespace

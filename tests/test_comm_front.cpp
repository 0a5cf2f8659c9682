// The comm layer's portable front over scripted OS primitives: what a
// pseudo-terminal cannot show (a device that takes part of a block, a queue
// that drains slowly or never, a device that goes and comes back as another
// one, a device that is not there yet) is scripted here, and no real device
// is ever opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "serial/comm.h"
#include "serial/comm_os.h"
#include "tests/named.h"

namespace {

constexpr int kGone = 5;     // the scripted "device gone" error
constexpr int kRefused = 22; // an error that leaves the device as it is
constexpr int kMissing = 2;  // the scripted "no such device"
constexpr int kDenied = 13;
constexpr uint32_t kUser = 1000, kOther = 65534;

struct Os {
    // per path: how the open reached it, how an open ends, whose terminal it is
    std::map<std::string, OsName> names;
    std::map<std::string, std::pair<CommCause, int>> open_fails;
    std::map<std::string, CommCause> claim_fails;
    std::map<std::string, OsTtyUse> use;
    std::vector<std::string> opens; // paths opened, in order
    std::vector<int> claimed;       // serials of the devices claimed
    std::vector<int> closed;        // serials of the devices closed (their settings put back)
    std::vector<OsLine> set_lines;  // lines applied, in order
    std::vector<std::string> calls; // the primitives on a device that read, set or put back its settings
    OsLine device_line;             // what a freshly opened device has
    int purges = 0;
    int next_serial = 1;
    size_t room = 1u << 30;       // bytes the device takes before it is full
    uint32_t os_queue = 0;        // what the device reports as still queued
    uint32_t drain_per_look = 0;  // and how much of it leaves per query
    int write_error = 0;          // the next write fails with this
    int set_error = 0;            // the next line setting fails with this
    std::string wire;
    uint32_t now = 0;
} X;

} // namespace

struct OsPort {
    int serial;
    std::string path;
};

std::string os_device_path(int n, const char* mapped) {
    return mapped != nullptr ? mapped : "/dev/ttyS" + std::to_string(n - 1);
}
std::string os_named_path(const std::string& name) { return name.rfind("COM", 0) == 0 ? "" : name; }
uint32_t os_user() { return kUser; }
OsPort* os_open(const std::string& path, OsName* how, CommCause* cause, int* err) {
    X.opens.push_back(path);
    auto n = X.names.find(path);
    *how = n != X.names.end() ? n->second : OsName();
    auto f = X.open_fails.find(path);
    if (f != X.open_fails.end()) {
        *cause = f->second.first;
        *err = f->second.second;
        return nullptr;
    }
    X.calls.push_back("open"); // reads what the device has: os_close puts it back
    return new OsPort{X.next_serial++, path};
}
OsTtyUse os_tty_use(OsPort* p, int* sid, std::string* leader) {
    *sid = 2211;
    *leader = "bash";
    auto u = X.use.find(p->path);
    return u != X.use.end() ? u->second : OsTtyUse::FREE;
}
bool os_claim(OsPort* p, const OsLine* line, OsLineTook* took, CommCause* cause, int* err, int* holder) {
    X.calls.push_back(line != nullptr ? "claim with line" : "claim");
    *took = OsLineTook();
    auto f = X.claim_fails.find(p->path);
    if (f != X.claim_fails.end()) {
        *cause = f->second;
        *err = 11;
        *holder = 4242;
        return false;
    }
    X.claimed.push_back(p->serial);
    if (line == nullptr) return true;
    // As an OS does: the numbers over what the device has, in one setting.
    OsLine l = X.device_line;
    l.baud = line->baud;
    l.bits = line->bits;
    l.parity = line->parity;
    l.stop = line->stop;
    if (X.set_error != 0) {
        *took = OsLineTook{false, false, X.set_error};
        X.set_error = 0;
        return true;
    }
    X.set_lines.push_back(l);
    return true;
}
bool os_get_line(OsPort*, OsLine* l, int*) {
    X.calls.push_back("get");
    *l = X.device_line;
    return true;
}
bool os_set_line(OsPort*, const OsLine& l, int* err) {
    X.calls.push_back("set");
    if (X.set_error != 0) {
        *err = X.set_error;
        X.set_error = 0;
        return false;
    }
    X.set_lines.push_back(l);
    return true;
}
bool os_queued(OsPort*, uint32_t* n, int*) {
    X.os_queue -= X.os_queue < X.drain_per_look ? X.os_queue : X.drain_per_look;
    *n = X.os_queue;
    return true;
}
long os_write(OsPort*, const unsigned char* b, size_t n, int* err) {
    if (X.write_error != 0) {
        *err = X.write_error;
        return -1;
    }
    size_t take = n < X.room ? n : X.room;
    X.room -= take;
    X.wire.append(reinterpret_cast<const char*>(b), take);
    return long(take);
}
bool os_room_handle(OsPort* p, WaitHandle* h, unsigned* what) {
    *h = 100 + p->serial;
    *what = WAIT_OUT;
    return true;
}
void os_purge(OsPort*) { ++X.purges; }
void os_release(OsPort*) {}
void os_close(OsPort* p) {
    X.calls.push_back("close");
    X.closed.push_back(p->serial);
    delete p;
}
bool os_gone(int err) { return err == kGone; }
bool os_missing(int err) { return err == kMissing; }
bool os_denied(int err) { return err == kDenied; }
bool os_baud_supported(uint32_t baud) { return baud == 4800; }
void os_reason(int err, char* text, size_t size) { std::snprintf(text, size, "reason %d", err); }
uint32_t os_now_ms() { return X.now; }

namespace {

const std::string kAdapter = "/dev/serial/by-id/usb-adapter";

struct Front : ::testing::Test {
    int16_t id = -1;
    void SetUp() override {
        X = Os();
        X.device_line.baud = 9600;
        X.device_line.cts_flow = X.device_line.rts_flow = true;
        ::setenv("COM1", kAdapter.c_str(), 1);
    }
    void TearDown() override {
        if (id >= 0) CloseComm(id);
        ::unsetenv("COM1");
    }
    void open_ok() {
        id = OpenComm("COM1", 2000);
        ASSERT_GE(id, 0);
    }
    uint32_t queued() {
        COMSTAT st;
        EXPECT_EQ(GetCommError(id, &st), 0);
        return st.cbOutQue;
    }
    // Lets the device go away: a write fails with "gone".
    void lose_device() {
        X.write_error = kGone;
        EXPECT_LT(WriteComm(id, "x", 1), 0);
        X.write_error = 0;
    }
};

TEST_F(Front, OnlyAnUnsetVariableGivesTheDefaultDevice) {
    ::setenv("COM1", "", 1);
    EXPECT_LT(OpenComm("COM1", 2000), 0);
    EXPECT_TRUE(X.opens.empty()) << "an empty COM1 opened " << X.opens[0];
    EXPECT_EQ(comm_last_failure().cause, CommCause::EMPTY_NAME);

    ::unsetenv("COM1");
    id = OpenComm("COM1", 2000);
    ASSERT_GE(id, 0);
    ASSERT_EQ(X.opens.size(), 1u);
    EXPECT_EQ(X.opens[0], "/dev/ttyS0"); // scripted: nothing real was opened
    EXPECT_EQ(comm_last_failure().cause, CommCause::NONE);
}

TEST_F(Front, APortIsACom1To9NameOrAPath) {
    struct Case {
        const char* name;
        const char* opened; // nullptr: nothing opened
        CommCause cause;
    };
    const Case cases[] = {
        {"COM1", kAdapter.c_str(), CommCause::NONE},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", CommCause::NONE},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0",
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", CommCause::NONE},
        {"COM12", nullptr, CommCause::UNKNOWN_NAME}, // the OS knows no such port
        {"", nullptr, CommCause::EMPTY_NAME},
    };
    for (const Case& c : cases) {
        X.opens.clear();
        int16_t got = OpenComm(c.name, 2000);
        EXPECT_EQ(comm_last_failure().cause, c.cause) << c.name;
        if (c.opened != nullptr) {
            EXPECT_GE(got, 0) << c.name;
            EXPECT_EQ(X.opens, std::vector<std::string>{c.opened});
            CloseComm(got);
        } else {
            EXPECT_LT(got, 0) << c.name;
            EXPECT_TRUE(X.opens.empty()) << c.name;
        }
    }
}

TEST_F(Front, AFailedOpenKeepsItsCauseReasonAndPath) {
    X.claim_fails[kAdapter] = CommCause::HELD_LOCK;
    EXPECT_EQ(OpenComm("COM1", 2000), IE_HARDWARE);
    CommFailure f = comm_last_failure();
    EXPECT_EQ(f.cause, CommCause::HELD_LOCK);
    EXPECT_EQ(f.os_error, 11);
    EXPECT_EQ(f.holder_pid, 4242);
    EXPECT_STREQ(f.path, kAdapter.c_str());
    EXPECT_FALSE(f.default_device) << "the variable named this device";
    EXPECT_FALSE(f.waiting);
    EXPECT_EQ(X.closed, std::vector<int>{1}) << "a device not claimed must be closed again";
}

TEST_F(Front, ABlockIsTakenWholeOrNotAtAllAndLeavesWhole) {
    open_ok();
    X.room = 48; // the listener has stopped reading
    std::string a(1000, 'a'), b(1500, 'b');
    EXPECT_EQ(WriteComm(id, a.data(), 1000), 1000);
    EXPECT_EQ(X.wire.size(), 48u);
    EXPECT_EQ(queued(), 952u) << "what the layer holds must count as queued";
    EXPECT_EQ(WriteComm(id, b.data(), 1500), 0) << "a block that does not fit must not be cut";
    EXPECT_EQ(X.wire, std::string(48, 'a'));
    X.room = 1u << 30; // it reads again
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(X.wire, a);
    EXPECT_EQ(WriteComm(id, b.data(), 1500), 1500);
    EXPECT_EQ(X.wire, a + b);
}

// Blocks by fix reach 64 KiB: counts beyond 16 bits, taken whole, and the
// queue's count as long as it is.
TEST_F(Front, AQueueOf64KiBTakesBlocksBeyond32767BytesWhole) {
    id = OpenComm("COM1", 65536);
    ASSERT_GE(id, 0);
    X.room = 4000; // the OS takes a part at once
    std::string big(40000, 'g'), more(30000, 'h');
    EXPECT_EQ(WriteComm(id, big.data(), int32_t(big.size())), 40000);
    EXPECT_EQ(queued(), 36000u) << "beyond 16 bits, not clamped";
    EXPECT_EQ(WriteComm(id, more.data(), int32_t(more.size())), 0) << "does not fit beside the rest: not cut";
    X.room = 1u << 30;
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(WriteComm(id, more.data(), int32_t(more.size())), 30000);
    EXPECT_EQ(X.wire, big + more);
    std::string over(65537, 'o');
    EXPECT_EQ(WriteComm(id, over.data(), int32_t(over.size())), 0) << "larger than the queue";
}

// What the OS has not taken yet is waited for on the device, so that it is
// passed on as the OS takes it; with nothing held there is nothing to wait on.
TEST_F(Front, WhatTheOsHasNotTakenIsWaitedForOnTheDevice) {
    open_ok();
    WaitHandle h{};
    unsigned what = 0;
    EXPECT_FALSE(comm_room_handle(id, &h, &what)) << "nothing held, yet a wait";
    X.room = 10;
    ASSERT_EQ(WriteComm(id, "0123456789abcdef", 16), 16);
    ASSERT_TRUE(comm_room_handle(id, &h, &what));
    EXPECT_EQ(h, 101);
    EXPECT_EQ(what, unsigned(WAIT_OUT));
    X.room = 100; // room again: the next look passes the rest on
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(X.wire, "0123456789abcdef");
    EXPECT_FALSE(comm_room_handle(id, &h, &what));
    EXPECT_FALSE(comm_room_handle(7, &h, &what)) << "an id not open";
}

TEST_F(Front, QueueCountsWhatTheOsStillHoldsToo) {
    open_ok();
    X.room = 10;
    EXPECT_EQ(WriteComm(id, "0123456789abcdef", 16), 16);
    X.os_queue = 300;
    EXPECT_EQ(queued(), 306u);
}

struct DrainCase {
    const char* name;
    uint32_t os_queue; // what the OS holds at the close
    uint32_t per_look; // bytes that leave per look
    bool purged;
    uint32_t min_wait_ms;
    size_t layer_held = 0; // bytes the layer holds too (the OS takes no more)
};

void PrintTo(const DrainCase& d, std::ostream* os) { *os << d.name; }

class DrainBeforeClose : public Front, public ::testing::WithParamInterface<DrainCase> {};

// The drain's looks, 10 ms of the caller's wait apart, as the channel makes
// them: nothing in the layer sleeps.
TEST_P(DrainBeforeClose, WaitsForAQueueThatDrainsAndPurgesOnlyOneThatIsStuck) {
    const DrainCase& d = GetParam();
    open_ok();
    if (d.layer_held > 0) {
        X.room = 0;
        std::string block(d.layer_held, 'x');
        ASSERT_EQ(WriteComm(id, block.data(), int16_t(block.size())), int16_t(block.size()));
    }
    X.os_queue = d.os_queue;
    X.drain_per_look = d.per_look;
    uint32_t left = 0;
    int looks = 0;
    for (; comm_drain(id, &left) == 0 && left > 0 && looks < 1000; ++looks) X.now += 10;
    EXPECT_LT(looks, 1000) << "the drain never ended";
    EXPECT_EQ(left, 0u);
    // What a purge dropped is counted: the layer's bytes and the OS's.
    EXPECT_EQ(comm_given_up(id), d.purged || d.layer_held > 0 ? d.os_queue + d.layer_held : 0u);
    EXPECT_EQ(CloseComm(id), 0);
    id = -1;
    EXPECT_EQ(X.purges, d.purged ? 1 : 0);
    EXPECT_GE(X.now, d.min_wait_ms);
    if (!d.purged && d.layer_held == 0) {
        EXPECT_EQ(X.os_queue, 0u) << "closed before the last block had left";
    }
    EXPECT_EQ(X.closed.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Queues, DrainBeforeClose,
                         ::testing::Values(DrainCase{"Draining", 1000, 20, false, 490}, // 50 looks, 10 ms each
                                           DrainCase{"Stuck", 1000, 0, true, 500},
                                           DrainCase{"Empty", 1000, 1000, false, 0},
                                           // a pseudo-terminal counts nothing as queued: its
                                           // buffer is the listener's and is not purged
                                           DrainCase{"StuckInTheLayerOnly", 0, 0, false, 500, 700}),
                         ByName());

TEST_F(Front, OnlyAnErrorThatSaysTheDeviceIsGoneDropsIt) {
    open_ok();
    DCB d;
    ASSERT_EQ(GetCommState(id, &d), 0);
    X.set_error = kRefused;
    EXPECT_LT(SetCommState(&d), 0);
    EXPECT_TRUE(X.closed.empty()) << "a refused setting dropped a working device";
    X.set_error = kGone;
    EXPECT_LT(SetCommState(&d), 0);
    EXPECT_EQ(X.closed.size(), 1u) << "a dead device was kept";
}

// ---- the line at the open ---------------------------------------------------

// Opening a line reads the device's settings once (the open) and sets them
// once (the claim, raw and the line together), and the close puts them back
// once; a line the device does not take, or numbers no line has, leave the
// port open and raw, and say why.
struct LineAtOpen {
    const char* name;
    uint8_t bits;
    int set_error;             // the OS refuses the line with this
    int16_t result;            // comm_line_result
    const char* claim;         // how the claim was asked
    size_t lines_set;          // settings with our line on the device
};

void PrintTo(const LineAtOpen& l, std::ostream* os) { *os << l.name; }

class LineAtOpenRule : public Front, public ::testing::WithParamInterface<LineAtOpen> {};

TEST_P(LineAtOpenRule, ReadsOnceSetsOnceAndPutsBackOnce) {
    const LineAtOpen& c = GetParam();
    X.device_line.baud = 9600;
    X.device_line.cts_flow = X.device_line.rts_flow = true;
    X.set_error = c.set_error;
    DCB line;
    line.BaudRate = 4800;
    line.ByteSize = c.bits;
    line.Parity = EVENPARITY;
    line.StopBits = TWOSTOPBITS;
    int16_t waiting = -1;
    id = comm_open_or_wait("COM1", 2000, line, &waiting);
    ASSERT_GE(id, 0);
    EXPECT_EQ(X.calls, (std::vector<std::string>{"open", c.claim}));
    EXPECT_EQ(comm_line_result(id), c.result);
    ASSERT_EQ(X.set_lines.size(), c.lines_set);
    if (c.lines_set > 0) {
        const OsLine& set = X.set_lines[0];
        EXPECT_EQ(set.baud, 4800u);
        EXPECT_EQ(set.bits, c.bits);
        EXPECT_EQ(set.parity, EVENPARITY);
        EXPECT_EQ(set.stop, TWOSTOPBITS);
        EXPECT_TRUE(set.cts_flow) << "flow control must stay as the device has it";
    }
    if (c.set_error != 0) {
        EXPECT_EQ(comm_port_failure(id).os_error, c.set_error);
    }
    EXPECT_EQ(WriteComm(id, "abc", 3), 3) << "the port does not stay open as far as it got";
    X.calls.clear();
    EXPECT_EQ(CloseComm(id), 0);
    id = -1;
    EXPECT_EQ(X.calls, std::vector<std::string>{"close"});
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineAtOpenRule,
    ::testing::Values(LineAtOpen{"Taken", 7, 0, 0, "claim with line", 1},
                      LineAtOpen{"RefusedByTheOs", 7, kRefused, IE_DEFAULT, "claim with line", 0},
                      LineAtOpen{"NoSuchDataBits", 9, 0, IE_BYTESIZE, "claim", 0}),
    ByName());

// ---- whose terminal: the first open ----------------------------------------

struct FirstOpen {
    const char* name;
    OsTtyUse use;
    CommCause cause; // NONE: opened
};

void PrintTo(const FirstOpen& f, std::ostream* os) { *os << f.name; }

class FirstOpenRule : public Front, public ::testing::WithParamInterface<FirstOpen> {};

TEST_P(FirstOpenRule, NeverTakesASessionsTerminalOrOurOwnOrOneItCannotTell) {
    const FirstOpen& f = GetParam();
    X.use[kAdapter] = f.use;
    int16_t waiting = -1;
    DCB line;
    line.BaudRate = 4800;
    int16_t got = comm_open_or_wait("COM1", 2000, line, &waiting);
    CommFailure why = comm_last_failure();
    EXPECT_EQ(why.cause, f.cause);
    if (f.cause == CommCause::NONE) {
        EXPECT_GE(got, 0);
        EXPECT_EQ(X.claimed.size(), 1u);
        id = got;
        return;
    }
    EXPECT_LT(got, 0);
    EXPECT_EQ(waiting, -1) << "a refused terminal is not waited for";
    EXPECT_TRUE(X.claimed.empty()) << "a refused terminal was locked or set raw";
    EXPECT_EQ(X.closed, std::vector<int>{1});
    EXPECT_STREQ(why.path, kAdapter.c_str());
    if (f.cause == CommCause::SESSION_TERMINAL) {
        EXPECT_EQ(why.session_id, 2211);
        EXPECT_STREQ(why.session_leader, "bash");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, FirstOpenRule,
    ::testing::Values(FirstOpen{"Free", OsTtyUse::FREE, CommCause::NONE},
                      FirstOpen{"SessionsTerminal", OsTtyUse::SESSION, CommCause::SESSION_TERMINAL},
                      FirstOpen{"OwnTerminal", OsTtyUse::OWN, CommCause::OWN_TERMINAL},
                      FirstOpen{"SessionsHidden", OsTtyUse::HIDDEN, CommCause::SESSIONS_HIDDEN}),
    ByName());

// ---- the reconnect rule ------------------------------------------------------

struct Reconnect {
    const char* name;
    OsName first, later; // how the open reached the device, at first and when it is back
    OsTtyUse use;        // whose terminal the device is when back
    bool reopened;
};

void PrintTo(const Reconnect& r, std::ostream* os) { *os << r.name; }

class ReconnectRule : public Front, public ::testing::WithParamInterface<Reconnect> {};

TEST_P(ReconnectRule, ReopensOnlyTheDeviceTheUserNamedComingBack) {
    const Reconnect& r = GetParam();
    X.names[kAdapter] = r.first;
    open_ok();
    DCB d;
    ASSERT_EQ(GetCommState(id, &d), 0);
    ASSERT_EQ(BuildCommDCB("COM1:4800,n,8,1", &d), 0);
    ASSERT_EQ(SetCommState(&d), 0);

    X.room = 3;
    EXPECT_EQ(WriteComm(id, "abcdef", 6), 6);
    X.write_error = kGone; // the device goes away with "def" still queued
    COMSTAT st;
    EXPECT_LT(GetCommError(id, &st), 0);
    ASSERT_EQ(X.closed, std::vector<int>{1});

    X.write_error = 0;
    X.room = 1u << 30;
    X.names[kAdapter] = r.later;
    X.use[kAdapter] = r.use;
    X.set_lines.clear();
    int16_t rc = WriteComm(id, "ghi", 3);
    if (r.reopened) {
        EXPECT_EQ(rc, 3);
        EXPECT_EQ(X.wire, "abcghi") << "the tail queued for the old device reached the new one";
        ASSERT_EQ(X.set_lines.size(), 1u) << "the line settings were not put on the device that came back";
        EXPECT_EQ(X.set_lines[0].baud, 4800u);
        EXPECT_EQ(CloseComm(id), 0);
        id = -1;
        EXPECT_EQ(X.closed, (std::vector<int>{1, 2})) << "each device gets its own settings back";
    } else {
        EXPECT_LT(rc, 0);
        EXPECT_EQ(X.wire, "abc");
        EXPECT_EQ(X.claimed.size(), 1u) << "a refused device was claimed";
        EXPECT_EQ(X.closed.size(), X.opens.size()) << "a refused device was kept open";
    }
}

constexpr OsName kNode{false, 0, false};
constexpr OsName kPts{false, 0, true};
constexpr OsName kUsersLink{true, kUser, false};

INSTANTIATE_TEST_SUITE_P(
    Paths, ReconnectRule,
    ::testing::Values(
        Reconnect{"DeviceNode", kNode, kNode, OsTtyUse::FREE, true},
        Reconnect{"BarePtsNumber", kPts, kPts, OsTtyUse::FREE, false},
        Reconnect{"LinkRemadeBySameUser", kUsersLink, kUsersLink, OsTtyUse::FREE, true},
        Reconnect{"LinkRemadeByRoot", kUsersLink, {true, 0, false}, OsTtyUse::FREE, true},
        Reconnect{"LinkRemadeByAnotherUser", kUsersLink, {true, kOther, false}, OsTtyUse::FREE, false},
        Reconnect{"LinksOfMixedOwners", kUsersLink, {true, kOsMixedOwners, false}, OsTtyUse::FREE, false},
        Reconnect{"LinkReplacedByAFile", kUsersLink, kNode, OsTtyUse::FREE, false},
        Reconnect{"NodeReplacedByALinkOfAnotherUser", kNode, {true, kOther, false}, OsTtyUse::FREE, false},
        Reconnect{"NodeReplacedByALinkOfOurs", kNode, kUsersLink, OsTtyUse::FREE, true},
        Reconnect{"LinkToASessionsTerminal", kUsersLink, kUsersLink, OsTtyUse::SESSION, false},
        Reconnect{"LinkToOurOwnTerminal", kUsersLink, kUsersLink, OsTtyUse::OWN, false},
        Reconnect{"LinkToATerminalThatCannotBeTold", kUsersLink, kUsersLink, OsTtyUse::HIDDEN, false}),
    ByName());

// ---- a device that comes later ---------------------------------------------

struct Later {
    const char* name;
    const char* path;
    int error;         // how the first open fails
    bool or_wait;      // comm_open_or_wait, not OpenComm
    OsName appears;    // how the open reaches the device when it is there
    bool waited;       // a slot waits for it
    bool taken;        // and takes it when it appears
    CommCause cause = CommCause::OS_ERROR; // how the first open fails: OS_ERROR (error), or a claim that fails
};

void PrintTo(const Later& l, std::ostream* os) { *os << l.name; }

class DeviceThatComesLater : public Front, public ::testing::WithParamInterface<Later> {};

TEST_P(DeviceThatComesLater, IsWaitedForOnlyWhenMissingAndTakenByTheReconnectRule) {
    const Later& l = GetParam();
    if (l.cause == CommCause::OS_ERROR) X.open_fails[l.path] = {CommCause::OS_ERROR, l.error};
    else X.claim_fails[l.path] = l.cause;
    X.names[l.path] = l.appears;
    if (std::string(l.path) == "/dev/pts/7") X.names[l.path].reused_name = true; // also when it is missing
    DCB line;
    line.BaudRate = 38400;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    int16_t waiting = -1;
    int16_t got = l.or_wait ? comm_open_or_wait(l.path, 2000, line, &waiting) : OpenComm(l.path, 2000);
    EXPECT_LT(got, 0) << "a device that is not there did not fail its open";
    EXPECT_EQ(comm_last_failure().cause, l.cause);
    if (l.cause == CommCause::OS_ERROR) {
        EXPECT_EQ(comm_last_failure().os_error, l.error);
    }
    EXPECT_EQ(comm_last_failure().waiting, l.waited);
    EXPECT_EQ(waiting >= 0, l.waited);
    if (waiting < 0) return;
    id = waiting;

    COMSTAT st;
    EXPECT_LT(GetCommError(id, &st), 0) << "a device not yet there has no queue";
    EXPECT_LT(WriteComm(id, "abc", 3), 0);
    CommFailure why;
    EXPECT_FALSE(comm_device_there(id, &why));
    EXPECT_EQ(why.cause, l.cause);
    EXPECT_TRUE(why.waiting);
    X.open_fails.erase(l.path); // it appears, or is let go
    X.claim_fails.erase(l.path);
    if (l.cause != CommCause::OS_ERROR) { // a held device, opened at each try, waits its interval
        const size_t opens = X.opens.size();
        X.now += kCommRetryMs - 1;
        EXPECT_LT(WriteComm(id, "xyz", 3), 0) << "tried again before the interval";
        EXPECT_EQ(X.opens.size(), opens) << "opened again before the interval";
        X.now += 1;
    }
    int16_t rc = WriteComm(id, "def", 3);
    if (!l.taken) {
        EXPECT_LT(rc, 0);
        EXPECT_TRUE(X.claimed.empty());
        EXPECT_LT(CloseComm(id), 0) << "closing a port that never opened must fail";
        id = -1;
        return;
    }
    EXPECT_EQ(rc, 3);
    EXPECT_TRUE(comm_device_there(id, &why));
    EXPECT_EQ(X.wire, "def") << "only what was handed over once it was there reaches it";
    ASSERT_EQ(X.set_lines.size(), 1u);
    const OsLine& set = X.set_lines[0];
    EXPECT_EQ(set.baud, 38400u);
    EXPECT_EQ(set.bits, 8);
    EXPECT_EQ(set.parity, NOPARITY);
    EXPECT_EQ(set.stop, ONESTOPBIT);
    EXPECT_TRUE(set.cts_flow) << "flow control must stay as the device has it";
    EXPECT_EQ(CloseComm(id), 0);
    id = -1;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceThatComesLater,
    ::testing::Values(Later{"MissingNode", "/dev/ttyUSB0", kMissing, true, kNode, true, true},
                      Later{"ByIdLinkMadeByRoot", "/dev/serial/by-id/usb-x", kMissing, true, {true, 0, false}, true, true},
                      Later{"LinkMadeByUs", "/tmp/gps", kMissing, true, kUsersLink, true, true},
                      Later{"LinkMadeByAnotherUser", "/tmp/gps", kMissing, true, {true, kOther, false}, true, false},
                      Later{"BarePtsNumber", "/dev/pts/7", kMissing, true, kPts, false, false},
                      Later{"DeniedForNow", "/dev/ttyUSB0", kDenied, true, kNode, true, true},
                      Later{"HeldByALock", "/dev/ttyUSB0", 0, true, kNode, true, true, CommCause::HELD_LOCK},
                      Later{"HeldExclusively", "/dev/ttyUSB0", 0, true, kNode, true, true, CommCause::HELD_EXCLUSIVE},
                      Later{"HeldLinkMadeByAnotherUser", "/tmp/gps", 0, true, {true, kOther, false}, true, false,
                            CommCause::HELD_LOCK},
                      Later{"RefusedForGood", "/dev/ttyUSB0", kRefused, true, kNode, false, false},
                      Later{"OpenWithoutWaiting", "/dev/ttyUSB0", kMissing, false, kNode, false, false}),
    ByName());

TEST_F(Front, AWaitedForDeviceThatIsASessionsTerminalIsNotTaken) {
    X.open_fails["/dev/ttyUSB0"] = {CommCause::OS_ERROR, kMissing};
    DCB line;
    line.BaudRate = 4800;
    int16_t waiting = -1;
    EXPECT_LT(comm_open_or_wait("/dev/ttyUSB0", 2000, line, &waiting), 0);
    ASSERT_GE(waiting, 0);
    id = waiting;
    X.open_fails.clear();
    X.use["/dev/ttyUSB0"] = OsTtyUse::SESSION;
    X.now += kCommRetryMs;
    EXPECT_LT(WriteComm(id, "abc", 3), 0);
    EXPECT_TRUE(X.claimed.empty());
    CommFailure why;
    EXPECT_FALSE(comm_device_there(id, &why));
    EXPECT_EQ(why.cause, CommCause::SESSION_TERMINAL) << "each try's cause is told";
    X.use["/dev/ttyUSB0"] = OsTtyUse::FREE; // the session has ended
    X.now += kCommRetryMs;
    EXPECT_EQ(WriteComm(id, "abc", 3), 3);
}

TEST(CommLayer, TheOsDecidesWhichSpeedsThereAre) {
    EXPECT_TRUE(comm_baud_supported(4800));
    EXPECT_FALSE(comm_baud_supported(4801));
}

} // namespace

// The comm layer's portable front over scripted OS primitives: what a
// pseudo-terminal cannot show (a device that takes part of a block, a queue
// that drains slowly or never, a device that goes and comes back as another
// one) is scripted here, and no real device is ever opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "serial/comm.h"
#include "serial/comm_os.h"

namespace {

constexpr int kGone = 5;    // the scripted "device gone" error
constexpr int kRefused = 22; // an error that leaves the device as it is

struct Os {
    // per path: how it looks and how an open of it ends
    std::map<std::string, OsName> names;
    std::map<std::string, CommCause> open_fails;
    std::map<std::string, bool> controls_session;
    std::vector<std::string> opens;  // paths opened, in order
    std::vector<int> closed;         // serials of the devices closed (their settings put back)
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
    bool controls_session;
};

std::string OS_DEVICE_PATH(int n, const char* mapped) {
    return mapped != nullptr ? mapped : "/dev/ttyS" + std::to_string(n - 1);
}
bool OS_LOOK(const std::string& path, OsName* name) {
    auto it = X.names.find(path);
    *name = it != X.names.end() ? it->second : OsName();
    return true;
}
OsPort* OS_OPEN(const std::string& path, uint16_t, uint16_t, CommCause* cause, int* err, int* holder) {
    X.opens.push_back(path);
    auto f = X.open_fails.find(path);
    if (f != X.open_fails.end()) {
        *cause = f->second;
        *err = 13;
        *holder = 4242;
        return nullptr;
    }
    return new OsPort{X.next_serial++, X.controls_session[path]};
}
bool OS_CONTROLS_SESSION(OsPort* p) { return p->controls_session; }
bool OS_GET_LINE(OsPort*, OsLine* l, int*) {
    l->baud = 4800;
    return true;
}
bool OS_SET_LINE(OsPort*, const OsLine&, int* err) {
    if (X.set_error == 0) return true;
    *err = X.set_error;
    X.set_error = 0;
    return false;
}
bool OS_QUEUED(OsPort*, uint32_t* n, int*) {
    X.os_queue -= X.os_queue < X.drain_per_look ? X.os_queue : X.drain_per_look;
    *n = X.os_queue;
    return true;
}
long OS_WRITE(OsPort*, const unsigned char* b, size_t n, int* err) {
    if (X.write_error != 0) {
        *err = X.write_error;
        return -1;
    }
    size_t take = n < X.room ? n : X.room;
    X.room -= take;
    X.wire.append(reinterpret_cast<const char*>(b), take);
    return long(take);
}
void OS_PURGE(OsPort*) { ++X.purges; }
void OS_CLOSE(OsPort* p) {
    X.closed.push_back(p->serial);
    delete p;
}
bool OS_GONE(int err) { return err == kGone; }
void OS_REASON(int err, char* text, size_t size) { std::snprintf(text, size, "reason %d", err); }
uint32_t OS_NOW_MS() { return X.now; }
void OS_SLEEP_MS(uint32_t ms) { X.now += ms; }

namespace {

struct Front : ::testing::Test {
    int16_t id = -1;
    void SetUp() override {
        X = Os();
        ::setenv("COM1", "/dev/serial/by-id/usb-adapter", 1);
    }
    void TearDown() override {
        if (id >= 0) CloseComm(id);
        ::unsetenv("COM1");
    }
    void open_ok() {
        id = OpenComm("COM1", 1024, 2000);
        ASSERT_GE(id, 0);
    }
    uint32_t queued() {
        COMSTAT st;
        EXPECT_EQ(GetCommError(id, &st), 0);
        return st.cbOutQue;
    }
};

TEST_F(Front, OnlyAnUnsetVariableGivesTheDefaultDevice) {
    ::setenv("COM1", "", 1);
    EXPECT_LT(OpenComm("COM1", 1024, 2000), 0);
    EXPECT_TRUE(X.opens.empty()) << "an empty COM1 opened " << X.opens[0];
    EXPECT_EQ(COMM_LAST_FAILURE().cause, CommCause::EMPTY_NAME);

    ::unsetenv("COM1");
    id = OpenComm("COM1", 1024, 2000);
    ASSERT_GE(id, 0);
    ASSERT_EQ(X.opens.size(), 1u);
    EXPECT_EQ(X.opens[0], "/dev/ttyS0"); // scripted: nothing real was opened
    EXPECT_EQ(COMM_LAST_FAILURE().cause, CommCause::NONE);
}

TEST_F(Front, AFailedOpenKeepsItsCauseReasonAndPath) {
    X.open_fails["/dev/serial/by-id/usb-adapter"] = CommCause::HELD_LOCK;
    EXPECT_LT(OpenComm("COM1", 1024, 2000), 0);
    CommFailure f = COMM_LAST_FAILURE();
    EXPECT_EQ(f.cause, CommCause::HELD_LOCK);
    EXPECT_EQ(f.os_error, 13);
    EXPECT_EQ(f.holder_pid, 4242);
    EXPECT_STREQ(f.path, "/dev/serial/by-id/usb-adapter");
    EXPECT_FALSE(f.default_device) << "the variable named this device";
    EXPECT_LT(OpenComm("LPT1", 1024, 2000), 0);
    EXPECT_EQ(COMM_LAST_FAILURE().cause, CommCause::UNKNOWN_NAME);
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
                         [](const ::testing::TestParamInfo<DrainCase>& i) { return std::string(i.param.name); });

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

struct Reconnect {
    const char* name;
    OsName first, later; // the path at the open, and when the device is back
    bool controls_session;
    bool reopened;
};

void PrintTo(const Reconnect& r, std::ostream* os) { *os << r.name; }

class ReconnectRule : public Front, public ::testing::WithParamInterface<Reconnect> {};

TEST_P(ReconnectRule, ReopensOnlyTheDeviceTheUserNamedComingBack) {
    const Reconnect& r = GetParam();
    const std::string path = "/dev/serial/by-id/usb-adapter";
    X.names[path] = r.first;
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
    X.names[path] = r.later;
    X.controls_session[path] = r.controls_session;
    int16_t rc = WriteComm(id, "ghi", 3);
    if (r.reopened) {
        EXPECT_EQ(rc, 3);
        EXPECT_EQ(X.wire, "abcghi") << "the tail queued for the old device reached the new one";
        EXPECT_EQ(CloseComm(id), 0);
        id = -1;
        EXPECT_EQ(X.closed, (std::vector<int>{1, 2})) << "each device gets its own settings back";
    } else {
        EXPECT_LT(rc, 0);
        EXPECT_EQ(X.wire, "abc");
        EXPECT_EQ(X.opens.size(), r.controls_session ? 2u : 1u);
        EXPECT_EQ(X.closed.size(), r.controls_session ? 2u : 1u) << "a refused device was kept open";
    }
}

constexpr uint32_t kUser = 1000, kOther = 65534;

INSTANTIATE_TEST_SUITE_P(
    Paths, ReconnectRule,
    ::testing::Values(
        Reconnect{"DeviceNode", {false, 0, false}, {false, 0, false}, false, true},
        Reconnect{"BarePtsNumber", {false, kUser, true}, {false, kUser, true}, false, false},
        Reconnect{"LinkRemadeBySameUser", {true, kUser, false}, {true, kUser, false}, false, true},
        Reconnect{"LinkRemadeByRoot", {true, kUser, false}, {true, 0, false}, false, true},
        Reconnect{"LinkRemadeByAnotherUser", {true, kUser, false}, {true, kOther, false}, false, false},
        Reconnect{"LinkReplacedByAFile", {true, kUser, false}, {false, kUser, false}, false, false},
        Reconnect{"LinkToASessionsTerminal", {true, kUser, false}, {true, kUser, false}, true, false}),
    [](const ::testing::TestParamInfo<Reconnect>& i) { return std::string(i.param.name); });

} // namespace

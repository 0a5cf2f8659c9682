// The channel's own logic against a scripted stand-in of the comm layer: a
// pseudo-terminal cannot show a non-empty output queue or a failing
// GetCommState, this can.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "serial/channel.h"
#include "serial/comm.h"
#include "tests/fake_console.h"
#include "tests/vocabulary.h"

namespace {

struct Script {
    int16_t open_result = 4;
    int16_t getstate_result = 0;
    int16_t build_result = 0;
    int16_t setstate_result = 0;
    int16_t close_result = 0;
    std::deque<int> queue; // cbOutQue per query; negative: the query fails
    std::vector<std::string> calls;
    std::string written;
    DCB applied;
} S;

} // namespace

int16_t OpenComm(const char* name, uint16_t in, uint16_t out) {
    S.calls.push_back(std::string("open ") + name + " " + std::to_string(in) + " " + std::to_string(out));
    return S.open_result;
}
int16_t GetCommState(int16_t id, DCB* d) {
    S.calls.push_back("getstate " + std::to_string(id));
    d->Id = id;
    d->BaudRate = 1200;
    d->CtsTimeout = 900;
    d->fOutxCtsFlow = true;
    return S.getstate_result;
}
int16_t BuildCommDCB(const char* def, DCB* d) {
    S.calls.push_back(std::string("build ") + def);
    if (S.build_result < 0) return S.build_result;
    d->BaudRate = 4800;
    d->ByteSize = 8;
    d->Parity = NOPARITY;
    d->StopBits = ONESTOPBIT;
    return S.build_result;
}
int16_t SetCommState(const DCB* d) {
    S.calls.push_back("setstate " + std::to_string(d->Id));
    S.applied = *d;
    return S.setstate_result;
}
int16_t GetCommError(int16_t id, COMSTAT* st) {
    S.calls.push_back("query " + std::to_string(id));
    int q = 0;
    if (!S.queue.empty()) {
        q = S.queue.front();
        S.queue.pop_front();
    }
    st->cbOutQue = uint16_t(q < 0 ? 0 : q);
    return q < 0 ? int16_t(-20) : int16_t(0);
}
int16_t WriteComm(int16_t id, const void* buf, int16_t n) {
    S.calls.push_back("write " + std::to_string(id) + " " + std::to_string(n));
    S.written.assign(static_cast<const char*>(buf), size_t(n));
    return n;
}
int16_t CloseComm(int16_t id) {
    S.calls.push_back("close " + std::to_string(id));
    return S.close_result;
}
CommFailure COMM_LAST_FAILURE() {
    CommFailure f;
    f.cause = CommCause::NOT_A_TTY;
    return f;
}
CommFailure COMM_PORT_FAILURE(int16_t) {
    CommFailure f;
    f.cause = CommCause::OS_ERROR;
    f.os_error = 5;
    return f;
}

namespace {

std::vector<uint32_t> g_sleeps;
std::vector<bool> g_until_key;
int g_key_after = -1; // a key is waiting from this wait on; -1: never
bool record_sleep(uint32_t ms, bool until_key) {
    g_sleeps.push_back(ms);
    g_until_key.push_back(until_key);
    return g_key_after >= 0 && int(g_sleeps.size()) > g_key_after;
}

struct Channel : ::testing::Test {
    void SetUp() override {
        S = Script();
        g_console = FakeConsole();
        g_sleeps.clear();
        g_until_key.clear();
        g_key_after = -1;
        COM_SETWAIT(record_sleep);
        idComDev = 0;
    }
};

TEST_F(Channel, OpenInitAppliesTheModeWithCtsTimeoutZeroAndKeepsTheRest) {
    EXPECT_EQ(COM_OPENINIT(), COM_OK);
    EXPECT_EQ(idComDev, 4);
    std::vector<std::string> want = {"open COM1 1024 2000", "getstate 4", "build COM1:4800,n,8,1", "setstate 4"};
    EXPECT_EQ(S.calls, want);
    EXPECT_EQ(S.applied.BaudRate, 4800u);
    EXPECT_EQ(S.applied.CtsTimeout, 0);
    EXPECT_TRUE(S.applied.fOutxCtsFlow) << "a setting the mode string does not name was changed";
    EXPECT_EQ(g_console.text, vocab::kOpened);
}

struct StepFailure {
    int which; // 0 GetCommState, 1 BuildCommDCB, 2 SetCommState
    const char* message;
    size_t calls_made;
    ComStep step; // what the channel tells the program for its explanation
};

void PrintTo(const StepFailure& f, std::ostream* os) { *os << f.message; }

class OpenStepFails : public Channel, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(OpenStepFails, ShowsItsOwnMessageReturnsMinus8AndLeavesThePortOpen) {
    const StepFailure& f = GetParam();
    (f.which == 0 ? S.getstate_result : f.which == 1 ? S.build_result : S.setstate_result) = -1;
    EXPECT_EQ(COM_OPENINIT(), COM_ERR_OPEN);
    EXPECT_EQ(g_console.text, f.message);
    EXPECT_EQ(idComDev, 4);
    EXPECT_EQ(S.calls.size(), f.calls_made);
    for (auto& c : S.calls) EXPECT_NE(c.rfind("close", 0), 0u) << "port was closed on a configure failure";
    EXPECT_EQ(COM_PROBLEM().step, f.step);
    EXPECT_EQ(COM_PROBLEM().failure.os_error, 5) << "the port's own error was not kept";
}

INSTANTIATE_TEST_SUITE_P(Steps, OpenStepFails,
                         ::testing::Values(StepFailure{0, "GetCommState fehlerhaft", 2, ComStep::GET_STATE},
                                           StepFailure{1, "BuildCommDCB fehlerhaft", 3, ComStep::BUILD_DCB},
                                           StepFailure{2, "SetCommState fehlerhaft", 4, ComStep::SET_STATE}));

TEST_F(Channel, OpenFailureIsReportedAndNothingElseIsTried) {
    S.open_result = -2;
    EXPECT_EQ(COM_OPENINIT(), COM_ERR_OPEN);
    EXPECT_EQ(idComDev, -2);
    EXPECT_EQ(g_console.text, vocab::kCannotOpen);
    EXPECT_EQ(S.calls.size(), 1u);
    EXPECT_EQ(COM_PROBLEM().step, ComStep::OPEN);
    EXPECT_EQ(COM_PROBLEM().failure.cause, CommCause::NOT_A_TTY) << "the open's cause was not kept";
}

TEST_F(Channel, TransmitWaitsForAnEmptyQueueThenWritesTheWholeBlockOnce) {
    S.queue = {900, 120, 2, 0};
    std::string block(700, 'x');
    EXPECT_EQ(COMTRANSMIT(7, block.data(), int16_t(block.size())), 700);
    std::vector<std::string> want = {"query 7", "query 7", "query 7", "query 7", "write 7 700"};
    EXPECT_EQ(S.calls, want);
    EXPECT_EQ(S.written, block);
    // One sleep per look at a non-empty queue, each no longer than what is
    // queued needs at 4800 baud (10 bits a byte), none once it is empty.
    std::vector<uint32_t> queued = {900, 120, 2};
    ASSERT_EQ(g_sleeps.size(), queued.size());
    for (size_t i = 0; i < queued.size(); ++i) {
        EXPECT_GE(g_sleeps[i], 1u);
        EXPECT_LE(g_sleeps[i], queued[i] * 10 * 1000 / 4800 + 1) << "sleep " << i;
    }
    EXPECT_GE(g_sleeps[0], 1800u) << "a draining line should cost one wake-up, not one per 50 ms";
}

struct KeyInWait {
    const char* name;
    std::vector<int> queue; // what the queries see
    int key_after;          // the key is waiting after this many waits
    bool written;           // the block still goes out
};

void PrintTo(const KeyInWait& k, std::ostream* os) { *os << k.name; }

class KeyDuringTheQueueWait : public Channel, public ::testing::WithParamInterface<KeyInWait> {};

TEST_P(KeyDuringTheQueueWait, EndsItOnlyWhenTheLineHasStoppedTakingBytes) {
    const KeyInWait& k = GetParam();
    S.queue = std::deque<int>(k.queue.begin(), k.queue.end());
    g_key_after = k.key_after;
    int16_t rc = COMTRANSMIT(3, "abcd", 4);
    bool wrote = !S.calls.empty() && S.calls.back() == "write 3 4";
    EXPECT_EQ(wrote, k.written);
    EXPECT_EQ(rc, k.written ? 4 : 0) << "a block not handed over must count as failed";
    ASSERT_FALSE(g_until_key.empty());
    EXPECT_TRUE(g_until_key[0]) << "the first wait must end early for a key";
    for (size_t i = 1; i < g_until_key.size(); ++i) {
        bool known = g_key_after >= 0 && int(i) > g_key_after;
        EXPECT_FALSE(known && g_until_key[i]) << "wait " << i << ": a known key makes it spin";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, KeyDuringTheQueueWait,
    ::testing::Values(KeyInWait{"Stalled", {1000, 1000, 1000, 1000, 0}, 0, false},
                      KeyInWait{"StallsLater", {1000, 600, 600, 600, 0}, 1, false},
                      KeyInWait{"Draining", {1000, 600, 300, 100, 0}, 0, true},
                      KeyInWait{"NoKey", {1000, 1000, 1000, 0}, -1, true}),
    [](const ::testing::TestParamInfo<KeyInWait>& i) { return std::string(i.param.name); });

TEST_F(Channel, AFailingQueryEndsTheWaitAndTheWriteIsStillTried) {
    S.queue = {300, -1, 300, 300};
    EXPECT_EQ(COMTRANSMIT(1, "ab", 2), 2);
    std::vector<std::string> want = {"query 1", "query 1", "write 1 2"};
    EXPECT_EQ(S.calls, want);
}

TEST_F(Channel, ACountOfZeroIsStillPassedToTheWrite) {
    EXPECT_EQ(COMTRANSMIT(2, "", 0), 0);
    ASSERT_FALSE(S.calls.empty());
    EXPECT_EQ(S.calls.back(), "write 2 0");
}

TEST_F(Channel, CloseReportsEitherOutcome) {
    idComDev = 5;
    EXPECT_EQ(COMCLOSE(), COM_OK);
    EXPECT_EQ(g_console.text, vocab::kClosed);
    EXPECT_EQ(S.calls.back(), "close 5");
    EXPECT_EQ(idComDev, 5);
    g_console.text.clear();
    S.close_result = -1;
    EXPECT_EQ(COMCLOSE(), COM_ERR_CLOSE);
    EXPECT_EQ(g_console.text, vocab::kCannotClose);
    EXPECT_EQ(COM_PROBLEM().step, ComStep::CLOSE);
}

TEST_F(Channel, ReceiveIsMinus10AndTouchesNothing) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(COMRECEIVE(), COM_ERR_RECEIVE);
    EXPECT_TRUE(S.calls.empty());
    EXPECT_TRUE(g_console.text.empty());
}

} // namespace

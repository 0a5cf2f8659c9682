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

namespace {

std::vector<uint32_t> g_sleeps;
void record_sleep(uint32_t ms) { g_sleeps.push_back(ms); }

struct Channel : ::testing::Test {
    void SetUp() override {
        S = Script();
        g_console_text.clear();
        g_sleeps.clear();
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
    EXPECT_EQ(g_console_text, "COM device initialisiert: COM1:4800,n,8,1\n");
}

struct StepFailure {
    int which; // 0 GetCommState, 1 BuildCommDCB, 2 SetCommState
    const char* message;
    size_t calls_made;
};

void PrintTo(const StepFailure& f, std::ostream* os) { *os << f.message; }

class OpenStepFails : public Channel, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(OpenStepFails, ShowsItsOwnMessageReturnsMinus8AndLeavesThePortOpen) {
    const StepFailure& f = GetParam();
    (f.which == 0 ? S.getstate_result : f.which == 1 ? S.build_result : S.setstate_result) = -1;
    EXPECT_EQ(COM_OPENINIT(), COM_ERR_OPEN);
    EXPECT_EQ(g_console_text, f.message);
    EXPECT_EQ(idComDev, 4);
    EXPECT_EQ(S.calls.size(), f.calls_made);
    for (auto& c : S.calls) EXPECT_NE(c.rfind("close", 0), 0u) << "port was closed on a configure failure";
}

INSTANTIATE_TEST_SUITE_P(Steps, OpenStepFails,
                         ::testing::Values(StepFailure{0, "GetCommState fehlerhaft", 2},
                                           StepFailure{1, "BuildCommDCB fehlerhaft", 3},
                                           StepFailure{2, "SetCommState fehlerhaft", 4}));

TEST_F(Channel, OpenFailureIsReportedAndNothingElseIsTried) {
    S.open_result = -2;
    EXPECT_EQ(COM_OPENINIT(), COM_ERR_OPEN);
    EXPECT_EQ(idComDev, -2);
    EXPECT_EQ(g_console_text, "kann COM device nicht \xF6" "ffnen");
    EXPECT_EQ(S.calls.size(), 1u);
}

TEST_F(Channel, TransmitWaitsForAnEmptyQueueThenWritesTheWholeBlockOnce) {
    S.queue = {900, 120, 2, 0};
    std::string block(700, 'x');
    EXPECT_EQ(COMTRANSMIT(7, block.data(), int16_t(block.size())), 700);
    std::vector<std::string> want = {"query 7", "query 7", "query 7", "query 7", "write 7 700"};
    EXPECT_EQ(S.calls, want);
    EXPECT_EQ(S.written, block);
    // Sleeps follow what is queued at 4800 baud, capped at 50 ms.
    std::vector<uint32_t> sleeps = {50, 50, 5};
    EXPECT_EQ(g_sleeps, sleeps);
}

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
    EXPECT_EQ(g_console_text, "\nCOM device geschlossen");
    EXPECT_EQ(S.calls.back(), "close 5");
    EXPECT_EQ(idComDev, 5);
    g_console_text.clear();
    S.close_result = -1;
    EXPECT_EQ(COMCLOSE(), COM_ERR_CLOSE);
    EXPECT_EQ(g_console_text, "kann COM device nicht schlie\xDF" "en");
}

TEST_F(Channel, ReceiveIsMinus10AndTouchesNothing) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(COMRECEIVE(), COM_ERR_RECEIVE);
    EXPECT_TRUE(S.calls.empty());
    EXPECT_TRUE(g_console_text.empty());
}

} // namespace

// The program end to end: its console on a pseudo-terminal, COM1 on another.
#include <gtest/gtest.h>

#include "tests/replay_run.h"

using namespace testpty;
using namespace vocab;

namespace {

const std::string kProgram = NMEA_REPLAY;

TEST(EndToEnd, WorkedExampleOnTheWireAndOnTheConsole) {
    ASSERT_EQ(S1.size(), 20u);
    ASSERT_EQ(S2.size(), 30u);
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    r.start(kProgram);
    ASSERT_TRUE(r.see("times failed", 2)) << r.text;
    r.key();
    EXPECT_EQ(r.finish(), 0) << r.text;

    const std::string pass = S1 + "\n+\n" + S2 + "\n+\n";
    const std::string head = kOpened + worked_console(true);
    const std::string tail = kClosedOnTerminal;
    ASSERT_GE(r.text.size(), head.size() + tail.size()) << r.text;
    EXPECT_EQ(r.text.substr(0, head.size()), head);
    EXPECT_EQ(r.text.substr(r.text.size() - tail.size()), tail);
    // between them only the start of pass 3, up to the key test that saw the key
    std::string third = r.text.substr(head.size(), r.text.size() - head.size() - tail.size());
    EXPECT_EQ(third, pass.substr(0, third.size()));

    std::vector<std::string> want = worked_blocks();
    auto got = r.blocks();
    ASSERT_GE(got.size(), 4u) << r.wire_bytes();
    EXPECT_LE(got.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], want[i]) << "block " << i;
    if (got.size() == 5) {
        EXPECT_EQ(got[4], want[2]);
    }
    EXPECT_EQ(r.wire_bytes().find('\r'), std::string::npos);
}

TEST(EndToEnd, MissingDeviceFailsEveryBlockAndTheCloseGives247) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    r.start(kProgram, {}, {{"COM1", "/nonexistent/ttyUSB9"}}, Spawn().stderr_pipe()); // the console's text alone
    ASSERT_TRUE(r.see("times failed", 2)) << r.text;
    r.key();
    EXPECT_EQ(r.finish(), 247) << r.text;
    const std::string head = kCannotOpenUtf8 + worked_console(false);
    EXPECT_EQ(r.text.substr(0, head.size()), head);
    const std::string tail = kCannotCloseUtf8 + "\n";
    ASSERT_GE(r.text.size(), tail.size());
    EXPECT_EQ(r.text.substr(r.text.size() - tail.size()), tail);
}

TEST(EndToEnd, MissingDataFileRunsBothMessagesTogetherAndEndsByItselfWithStatus1) {
    ReplayRun r;
    r.start(kProgram, {}, {}, Spawn().stderr_pipe()); // the console's text alone
    EXPECT_EQ(r.finish(), 1);
    EXPECT_EQ(r.text, kNoDataFileUtf8 + kOpened + kClosedOnTerminal);
    EXPECT_TRUE(r.chunks.empty());
}

TEST(EndToEnd, CtrlCEndsWith255WithoutClosingThePort) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    r.start(kProgram);
    ASSERT_TRUE(r.see("+"));
    r.key("\x03");
    EXPECT_EQ(r.finish(), 255);
    EXPECT_EQ(r.text.find("geschlossen"), std::string::npos) << r.text;
}

} // namespace

namespace {

class AsAService : public ::testing::TestWithParam<Stdin> {};

// With no keyboard (stdin /dev/null or closed), the replay runs until a
// signal ends it, and the port is never taken for stdin.
TEST_P(AsAService, RunsUntilSigtermAndEndsWith255) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    r.start(kProgram, {}, {}, Spawn().with(GetParam()));
    ASSERT_TRUE(r.see("times failed", 2)) << r.text;
    ::kill(r.child.pid, SIGTERM);
    EXPECT_EQ(r.finish(), 255);
    EXPECT_EQ(r.text.find("geschlossen"), std::string::npos);
    auto got = r.blocks();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0], S1 + "\n");
    EXPECT_EQ(got[3], "\n" + S2 + "\n");
}

INSTANTIATE_TEST_SUITE_P(Stdin, AsAService, ::testing::Values(Stdin::DevNull, Stdin::Closed),
                         [](const ::testing::TestParamInfo<Stdin>& i) {
                             return std::string(i.param == Stdin::DevNull ? "DevNull" : "Closed");
                         });

} // namespace

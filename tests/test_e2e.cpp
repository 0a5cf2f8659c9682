// The program end to end: its console on a pseudo-terminal, COM1 on another.
#include <gtest/gtest.h>

#include "tests/replay_run.h"

using namespace testpty;

namespace {

const std::string kProgram = NMEA_REPLAY;

const std::string S1 = "$GPGGA,123519,4807*4";           // 20 characters
const std::string S2 = "$GPRMC,123519,A,4807.038,N,0*6"; // 30 characters
const std::string kWorked = S1 + "\r\n#\r\n" + S2 + "\r\n#\r\n";
const std::string kOpened = "COM device initialisiert: COM1:4800,n,8,1\n";

TEST(EndToEnd, WorkedExampleOnTheWireAndOnTheConsole) {
    ASSERT_EQ(S1.size(), 20u);
    ASSERT_EQ(S2.size(), 30u);
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    r.start(kProgram, {"--help", "-p", "COM2"}); // arguments change nothing
    ASSERT_TRUE(r.see("times failed", 2)) << r.text;
    r.key();
    EXPECT_EQ(r.finish(), 0) << r.text;

    const std::string pass = S1 + "\n+\n" + S2 + "\n+\n";
    const std::string head = kOpened + pass + "\n53 bytes transmitted from 54\n0 times failed" + pass +
                             "\n54 bytes transmitted from 54\n0 times failed";
    const std::string tail = "\nCOM device geschlossen";
    ASSERT_GE(r.text.size(), head.size() + tail.size()) << r.text;
    EXPECT_EQ(r.text.substr(0, head.size()), head);
    EXPECT_EQ(r.text.substr(r.text.size() - tail.size()), tail);
    // between them only the start of pass 3, up to the key test that saw the key
    std::string third = r.text.substr(head.size(), r.text.size() - head.size() - tail.size());
    EXPECT_EQ(third, pass.substr(0, third.size()));

    std::vector<std::string> want = {S1 + "\n", "\n" + S2 + "\n", "\n" + S1 + "\n", "\n" + S2 + "\n"};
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
    r.start(kProgram, {}, {{"COM1", "/nonexistent/ttyUSB9"}});
    ASSERT_TRUE(r.see("times failed", 2)) << r.text;
    r.key();
    EXPECT_EQ(r.finish(), 247) << r.text;
    const std::string pass = S1 + "\n-\n" + S2 + "\n-\n";
    const std::string head = "kann COM device nicht \xC3\xB6" "ffnen" + pass +
                             "\n0 bytes transmitted from 54\n2 times failed" + pass +
                             "\n0 bytes transmitted from 54\n4 times failed";
    EXPECT_EQ(r.text.substr(0, head.size()), head);
    const std::string tail = "kann COM device nicht schlie\xC3\x9F" "en";
    ASSERT_GE(r.text.size(), tail.size());
    EXPECT_EQ(r.text.substr(r.text.size() - tail.size()), tail);
}

TEST(EndToEnd, MissingDataFileRunsBothMessagesTogetherAndEndsByItself) {
    ReplayRun r;
    r.start(kProgram);
    EXPECT_EQ(r.finish(), 0);
    EXPECT_EQ(r.text, "kann demo datei nicht \xC3\xB6" "ffnen" + kOpened + "\nCOM device geschlossen");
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

// The program end to end: its console on a pseudo-terminal, COM1 on another.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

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

// ---- what the command line changes -----------------------------------------

namespace {

TEST(Options, PassesEndTheRunAfterTheLastStatisticsAsAKeyWould) {
    ReplayRun r;
    r.dir.write("track.dat", kWorked);
    r.start(kProgram, {"-n", "2", "track.dat"}, {}, Spawn().with(Stdin::DevNull));
    r.until([&] { return count_of(r.text, kClosedOnTerminal) > 0; }, 20000); // the wire read as it comes
    EXPECT_EQ(r.finish(20000), 0) << r.text;
    EXPECT_EQ(r.text, kOpened + worked_console(true) + kClosedOnTerminal);
    EXPECT_EQ(r.blocks(), worked_blocks());
}

// No pause on a line that takes each block at once: the replay never has
// to wait, and the console still shows it as it goes.
TEST(Options, APauseOfZeroStillShowsTheReplayAsItGoes) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    r.start(kProgram, {"--pause=0"}, {}, Spawn().with(Stdin::DevNull));
    ASSERT_TRUE(r.until([&] { return r.wire_bytes().size() > 100 * 53; }, 10000));
    EXPECT_TRUE(r.see("times failed", 2, 3000)) << "the console shows nothing while the wire runs: " << r.text;
    EXPECT_EQ(r.text.rfind(kOpened + worked_console(true).substr(0, 40), 0), 0u) << r.text.substr(0, 200);
    ::kill(r.child.pid, SIGTERM);
    EXPECT_EQ(r.finish(), 255);
}

TEST(Options, QuietShowsMarksAndStatisticsButNoEcho) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    r.start(kProgram, {"-q", "-n1"}, {}, Spawn().with(Stdin::DevNull));
    EXPECT_EQ(r.finish(20000), 0) << r.text;
    EXPECT_EQ(r.text, kOpened + "++\n53 bytes transmitted from 54\n0 times failed" + kClosedOnTerminal);
}

TEST(Options, PortAndBaudNameTheDeviceAndItsSpeed) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    r.start(kProgram, {"-p", r.wire.path, "--baud=38400"}, {{"COM1", "/nonexistent/not-this-one"}});
    ASSERT_TRUE(r.see("+")) << r.text;
    struct termios t{};
    ASSERT_EQ(::tcgetattr(r.wire.slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
    r.key();
    EXPECT_EQ(r.finish(), 0);
    EXPECT_EQ(r.text.rfind("COM device initialisiert: " + r.wire.path + ":38400,n,8,1\n", 0), 0u) << r.text;
}

TEST(Options, ADirectoryIsNoDataFile) {
    ReplayRun r;
    ASSERT_EQ(::mkdir(r.dir.file("logs").c_str(), 0755), 0);
    r.start(kProgram, {"logs"}, {}, Spawn().with(Stdin::DevNull).stderr_pipe());
    EXPECT_EQ(r.finish(), 1) << r.text;
    EXPECT_EQ(r.text, kNoDataFileUtf8 + kOpened + kClosedOnTerminal);
    EXPECT_NE(r.errors.find("nmea-replay: data file " + r.dir.path + "/logs: Is a directory\n"), std::string::npos)
        << r.errors;
}

// A port missing at the start is waited for: its blocks fail until the
// device appears under that name, then it is opened with the settings.
TEST(Options, ADeviceThatComesLaterIsOpenedWhenItAppears) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    const std::string later = r.dir.file("ttyLATER");
    r.start(kProgram, {"--port", later}, {}, Spawn().stderr_pipe());
    ASSERT_TRUE(r.see("-", 2)) << r.text;
    EXPECT_EQ(r.text.rfind(kCannotOpenUtf8, 0), 0u) << r.text;
    EXPECT_NE(r.errors.find("wait"), std::string::npos) << r.errors;
    struct termios cooked{};
    ::tcgetattr(r.wire.slave, &cooked);
    cfsetospeed(&cooked, B9600);
    cooked.c_lflag |= ICANON | ECHO;
    ::tcsetattr(r.wire.slave, TCSANOW, &cooked);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(::symlink(r.wire.path.c_str(), later.c_str()), 0);
    const size_t before = count_of(r.text, "+");
    ASSERT_TRUE(r.until([&] { return count_of(r.text, "+") > before; }, 10000)) << r.text;
    struct termios t{};
    ASSERT_EQ(::tcgetattr(r.wire.slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B4800)) << "the settings are applied";
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "raw";
    ASSERT_TRUE(r.until([&] { return !r.blocks().empty(); }, 5000));
    const auto want = worked_blocks();
    const std::string got = r.blocks().front();
    EXPECT_NE(std::find(want.begin(), want.end(), got), want.end()) << got;
    r.key();
    EXPECT_EQ(r.finish(), 0) << r.text;
}

} // namespace

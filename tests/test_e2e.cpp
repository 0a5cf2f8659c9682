// The program end to end: its console on a pseudo-terminal, COM1 on another.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/fix_model.h"
#include "tests/null_modem.h"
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

// Opening the line sets the port once, raw and at its speed together, and
// the close puts the port's own settings back once: strace on the port's
// descriptor, the one the program makes exclusive.
TEST(Options, OpeningTheLineSetsItOnceAndTheClosePutsItBackOnce) {
    if (!have("strace")) GTEST_SKIP() << "needs strace: install the Debian package strace";
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    const std::string trace = r.dir.file("trace");
    r.start("/usr/bin/strace", {"-qq", "-e", "trace=ioctl,write", "-o", trace, kProgram, "-p", r.wire.path, "-n", "1",
                                "--pause=0"},
            {{"ASAN_OPTIONS", "detect_leaks=0"}}, Spawn().with(Stdin::DevNull)); // LeakSanitizer cannot run traced
    EXPECT_EQ(r.finish(10000), 0) << r.text;
    std::ifstream in(trace);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string port; // "ioctl(N, " of the port, from its claim on (N may have been another file before)
    size_t from = 0;
    for (; from < lines.size() && port.empty(); ++from)
        if (lines[from].find(", TIOCEXCL") != std::string::npos) port = lines[from].substr(0, lines[from].find(',') + 2);
    ASSERT_FALSE(port.empty()) << "the port was never made exclusive";
    const std::string write_to = "write(" + port.substr(6);
    size_t sets_at_open = 0, sets_at_close = 0;
    bool written = false;
    for (const std::string& l : std::vector<std::string>(lines.begin() + long(from), lines.end())) {
        if (l.rfind(write_to, 0) == 0) {
            written = true;
            sets_at_close = 0; // what comes after the last block
        }
        if (l.rfind(port, 0) == 0 && l.find("TCSETS") != std::string::npos) ++(written ? sets_at_close : sets_at_open);
    }
    EXPECT_TRUE(written) << "no block reached the port";
    EXPECT_EQ(sets_at_open, 1u) << "opening the line set it more than once";
    EXPECT_EQ(sets_at_close, 1u) << "the close did not put the settings back once";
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

namespace {

// On its own pseudo-terminal the replay hands a block over only once the
// listener has read everything before it: with a listener that reads
// slowly nothing piles up (never more than one block unread), every block
// arrives whole and in order, and the pause stays the least between them.
TEST(OwnPty, ASlowListenerIsNeverFloodedAndGetsWholeBlocks) {
    ReplayRun r;
    std::string data;
    for (char c : std::string("ABCDEF")) data += std::string(299, c) + "\n#";
    r.dir.write("Valtorix.dat", data);
    const std::string link = r.dir.file("gps");
    r.start(kProgram, {"--pty=" + link, "--pause=100"}, {}, Spawn().stderr_pipe());
    ASSERT_TRUE(r.until([&] { return r.errors.find("sending to") != std::string::npos; }, 5000)) << r.errors;
    int fd = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string got;
    int most_unread = 0;
    // 30 bytes every 20 ms: a block of 300 takes 200 ms, twice the pause
    while (got.size() < 12 * 300) {
        int unread = 0;
        ASSERT_EQ(::ioctl(fd, FIONREAD, &unread), 0);
        if (unread > most_unread) most_unread = unread;
        char buf[30];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
        r.until([] { return false; }, 20);
        ASSERT_TRUE(r.child.running()) << r.text;
    }
    ::close(fd);
    r.key();
    EXPECT_EQ(r.finish(), 0) << r.text;
    EXPECT_LE(most_unread, 300) << "blocks piled up in the pty";
    const std::string order = "ABCDEF";
    for (size_t b = 0; b < 12; ++b)
        EXPECT_EQ(got.substr(b * 300, 300), std::string(299, order[b % 6]) + "\n") << "block " << b;
}


// A run killed by SIGKILL leaves its link behind, dangling; the next run
// takes it over, also when its new pty got the number the old link names
// (the kernel hands out the lowest free one).
TEST(OwnPty, ALinkAKilledRunLeftIsTakenOverByTheNext) {
    ReplayRun first, second; // both made now: the second's own ptys take no freed number
    first.dir.write("Valtorix.dat", kWorked);
    second.dir.write("Valtorix.dat", kWorked);
    const std::string link = first.dir.file("gps");
    first.start(kProgram, {"--pty=" + link}, {}, Spawn().stderr_pipe());
    ASSERT_TRUE(first.until([&] { return first.errors.find("sending to") != std::string::npos; }, 5000));
    ::kill(first.child.pid, SIGKILL);
    first.finish();
    struct stat st{};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0) << "SIGKILL leaves the link";

    second.start(kProgram, {"--pty=" + link}, {}, Spawn().stderr_pipe());
    second.until([&] { return second.errors.find("sending to") != std::string::npos || !second.child.running(); },
                 5000);
    // (The test runs while no other test does: no other pty can take the
    // freed number and make the link another's live pty, which is refused.)
    ASSERT_NE(second.errors.find("sending to"), std::string::npos) << second.errors << second.text;
    EXPECT_NE(second.errors.find(" (link " + link + ")\n"), std::string::npos) << second.errors;
    ASSERT_TRUE(second.see("COM device initialisiert: /dev/pts/")) << second.text;
    int fd = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string got;
    second.until([&] {
        drain(fd, got);
        return got.size() >= vocab::worked_blocks()[0].size();
    }, 5000);
    ::close(fd);
    EXPECT_EQ(got.rfind(vocab::worked_blocks()[0], 0), 0u) << got;
    second.key();
    EXPECT_EQ(second.finish(), 0) << second.text;
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link outlived the second run";
}

// Starts the program on a pty of its own with link gps in its directory and
// data as Valtorix.dat, and waits until it names where it sends. The link.
std::string start_on_own_pty(ReplayRun& r, const std::string& data, const std::vector<std::string>& more) {
    r.dir.write("Valtorix.dat", data);
    const std::string link = r.dir.file("gps");
    std::vector<std::string> args = {"--pty=" + link};
    args.insert(args.end(), more.begin(), more.end());
    r.start(kProgram, args, {}, Spawn().stderr_pipe().with(Stdin::DevNull));
    r.until([&] { return r.errors.find("sending to") != std::string::npos; }, 5000);
    return link;
}

// With -n the last block is read before the pty goes away, by a listener
// that reads slowly as by one that reads at once.
TEST(OwnPty, PassesEndOnlyWhenTheListenerHasReadTheLastBlock) {
    ReplayRun r;
    const std::string link = start_on_own_pty(r, kWorked, {"-n", "1", "--pause", "0"});
    ASSERT_NE(r.errors.find("sending to"), std::string::npos) << r.errors;
    int fd = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string got;
    for (int i = 0; i < 60 && got.size() < 53; ++i) { // 53: the pass's bytes
        char buf[8];
        ssize_t n = ::read(fd, buf, sizeof buf); // 8 bytes every 100 ms
        if (n > 0) got.append(buf, size_t(n));
        r.until([] { return false; }, 100);
    }
    ::close(fd);
    EXPECT_EQ(r.finish(), 0) << r.text;
    const auto want = vocab::worked_blocks();
    EXPECT_EQ(got, want[0] + want[1]) << "the pty went before its last block was read";
}

// The close waits for a slow listener to read the last block, in rounds of
// the one wait: a stop then ends the program at once, as a stop, with the
// link gone.
TEST(OwnPty, AStopDuringTheClosesWaitForASlowListenerEndsItAtOnce) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        ReplayRun r;
        const std::string link = start_on_own_pty(r, std::string(1000, 'x') + "#", {"-n", "1", "--pause", "0"});
        ASSERT_NE(r.errors.find("sending to"), std::string::npos) << r.errors;
        int fd = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::string got;
        // 8 bytes every 50 ms: the block takes six seconds to read
        while (got.size() < 200 && r.child.running()) {
            char buf[8];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, size_t(n));
            r.until([] { return false; }, 50);
        }
        ASSERT_NE(r.text.find("times failed"), std::string::npos) << "the pass has not ended: " << r.text;
        ASSERT_TRUE(r.child.running()) << "the close did not wait for the listener";
        ::kill(r.child.pid, sig);
        const auto t0 = Clock::now();
        EXPECT_EQ(r.finish(1000), 255);
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1200)); // the finish's own collecting included
        ::close(fd);
        EXPECT_EQ(r.text.find("geschlossen"), std::string::npos) << "a stop ends without the close's message";
        struct stat st{};
        EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link outlived the program";
    }
}

// A listener that opens late gets the first block at once and the second
// a whole pause later: the pause starts when the first block can go, not
// while it waits for the listener. (A lower bound only: load makes it later.)
TEST(OwnPty, ALateListenerGetsThePauseAfterTheFirstBlock) {
    ReplayRun r;
    const std::string link = start_on_own_pty(r, kWorked, {"-n", "1", "--pause", "1000"});
    ASSERT_NE(r.errors.find("sending to"), std::string::npos) << r.errors;
    r.until([] { return false; }, 1500); // longer than the pause
    int fd = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const auto want = vocab::worked_blocks();
    std::string got;
    Clock::time_point first{}, second{};
    r.until([&] {
        drain(fd, got);
        const auto now = Clock::now();
        if (first == Clock::time_point{} && got.size() >= want[0].size()) first = now;
        if (second == Clock::time_point{} && got.size() >= want[0].size() + want[1].size()) second = now;
        return second != Clock::time_point{};
    }, 8000);
    ::close(fd);
    EXPECT_EQ(got, want[0] + want[1]);
    ASSERT_NE(second, Clock::time_point{}) << got;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(second - first).count(), 800)
        << "the second block came with the first: the pause ran out while nobody listened";
    EXPECT_EQ(r.finish(), 0) << r.text;
}

// Nobody reads the pty: the replay waits for its first block to be read,
// and that wait sleeps, whatever speed the pty is set to.
TEST(OwnPty, WaitingForAListenerDoesNotSpin) {
    if (!have("strace")) GTEST_SKIP() << "needs strace: install the Debian package strace";
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    const std::string link = r.dir.file("gps"), trace = r.dir.file("trace");
    r.start("/usr/bin/strace", {"-f", "-qq", "-e", "trace=ppoll", "-o", trace, kProgram, "--pty=" + link, "-b", "4000000"},
            {}, Spawn().with(Stdin::DevNull));
    ASSERT_TRUE(r.see(vocab::worked_blocks()[0].substr(0, 6), 1, 10000)) << r.text; // block 1 read and echoed
    r.until([] { return false; }, 4000);
    const std::vector<std::string> lines = stop_traced(r, trace);
    ASSERT_FALSE(lines.empty()) << "no trace";
    size_t sleeps = 0;
    for (const std::string& line : lines) sleeps += line.find("ppoll(") != std::string::npos ? 1 : 0;
    EXPECT_EQ(count_of(r.text, "+"), 0u) << "a block was counted as taken by a pty nobody opened";
    EXPECT_LE(sleeps, 20u) << "the wait for a listener woke " << sleeps << " times in about 4 s";
}

} // namespace

// ---- a log replayed by fix ---------------------------------------------------

namespace {

constexpr int32_t kNoon = 12 * 3600000;

TEST(ByFix, EachFixLeavesAsOneBlockWithItsLinesEndedByCrLf) {
    ReplayRun r;
    fixmodel::Style lf;
    lf.eol = "\n";
    const std::string file = "# Name: harbour run\n" + fixmodel::log(lf, kNoon, 1000, 3);
    r.dir.write("track.nmea", file);
    r.start(kProgram, {"--by-fix", "-n", "1", "-q", "track.nmea"}, {}, Spawn().with(Stdin::DevNull));
    r.until([&] { return count_of(r.text, kClosedOnTerminal) > 0; }, 20000);
    EXPECT_EQ(r.finish(20000), 0) << r.text;
    const auto want = fixmodel::blocks(file);
    ASSERT_EQ(want.size(), 3u);
    std::vector<std::string> wire;
    size_t bytes = 0;
    for (auto& b : want) wire.push_back(b.wire), bytes += b.wire.size();
    EXPECT_EQ(r.blocks(), wire);
    EXPECT_EQ(r.text, kOpened + "+++\n" + std::to_string(bytes) + " bytes transmitted from " + std::to_string(bytes) +
                          "\n0 times failed" + kClosedOnTerminal);
}

// Logs as receivers end their lines: the wire has each line ended by one
// CR LF, the checksums read right (nothing on stderr), a byte order mark
// not sent.
TEST(ByFix, LinesEndedByCrCrLfOrCrAloneLeaveEndedByCrLfWithTheirChecksumsRight) {
    for (const char* start : {"", "\xEF\xBB\xBF"}) {
        for (const char* eol : {"\r\r\n", "\r"}) {
            SCOPED_TRACE(std::string(start).empty() ? "no byte order mark" : "a byte order mark");
            SCOPED_TRACE(std::string(eol) == "\r" ? "CR alone" : "CR CR LF");
            fixmodel::Style st;
            st.eol = eol;
            ReplayRun r;
            r.dir.write("track.nmea", start + fixmodel::log(st, kNoon, 1000, 3));
            r.start(kProgram, {"--by-fix", "-n", "1", "-q", "--pause", "600", "track.nmea"}, {},
                    Spawn().with(Stdin::DevNull).stderr_pipe());
            r.until([&] { return count_of(r.text, kClosedOnTerminal) > 0; }, 20000);
            EXPECT_EQ(r.finish(20000), 0) << r.text;
            std::vector<std::string> want;
            for (auto& b : fixmodel::blocks(fixmodel::log(fixmodel::Style(), kNoon, 1000, 3))) want.push_back(b.wire);
            EXPECT_EQ(r.blocks(250), want);
            EXPECT_EQ(r.errors, "");
        }
    }
}

// With --real-time the hand-overs follow the log's time differences, with
// --speed that many times as fast.
struct ClockCase {
    const char* name;
    int32_t step_ms;
    std::vector<std::string> args;
    double interval_ms;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class ByTheLogsClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ByTheLogsClock, HandOversFollowTheFixes) {
    const ClockCase& c = GetParam();
    ReplayRun r;
    r.dir.write("track.nmea", fixmodel::log(fixmodel::Style(), kNoon, c.step_ms, 5));
    std::vector<std::string> args = {"--by-fix", "-n", "1", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("track.nmea");
    r.start(kProgram, args, {}, Spawn().with(Stdin::DevNull));
    r.until([&] { return count_of(r.text, kClosedOnTerminal) > 0; }, 20000);
    EXPECT_EQ(r.finish(20000), 0) << r.text;
    std::vector<Clock::time_point> starts;
    Clock::time_point last{};
    for (auto& ch : r.chunks) {
        if (starts.empty() || ch.first - last > std::chrono::milliseconds(150)) starts.push_back(ch.first);
        last = ch.first;
    }
    ASSERT_EQ(starts.size(), 5u) << r.wire_bytes();
    for (size_t i = 1; i < starts.size(); ++i) {
        const double ms = std::chrono::duration<double, std::milli>(starts[i] - starts[i - 1]).count();
        EXPECT_NEAR(ms, c.interval_ms, 100) << "hand-over " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, ByTheLogsClock,
                         ::testing::Values(ClockCase{"RealTime", 700, {"--real-time"}, 700},
                                           ClockCase{"TenTimesAsFast", 5000, {"--speed", "10"}, 500},
                                           ClockCase{"WithoutRealTimeThePause", 5000, {"--pause=400"}, 400}),
                         [](const ::testing::TestParamInfo<ClockCase>& i) { return std::string(i.param.name); });

} // namespace

namespace {

TEST(ByFix, AClassicRunOfALogTellsOnceThatByFixReplaysItAndReplaysItAsEver) {
    ReplayRun r;
    const std::string file = "# Name: harbour run\n" + fixmodel::log(fixmodel::Style(), 12 * 3600000, 1000, 2);
    r.dir.write("track.nmea", file);
    r.start(kProgram, {"-n", "2", "-q", "--pause=0", "track.nmea"}, {}, Spawn().with(Stdin::DevNull).stderr_pipe());
    EXPECT_EQ(r.finish(20000), 0) << r.text;
    EXPECT_EQ(r.errors, "nmea-replay: track.nmea reads like a log of sentences, without '#' lines between blocks: "
                        "--by-fix replays it fix by fix\n");
    auto model = wiremodel::replay(file, 2);
    EXPECT_EQ(r.text, kOpened + "-" + model[0].stats() + "+" + model[1].stats() + kClosedOnTerminal)
        << "the '#' format as ever: the comment's first block is the empty one before its '#'";
}

} // namespace

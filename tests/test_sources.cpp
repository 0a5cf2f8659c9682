// Data read as it is written: a FIFO and standard input from a pipe, with
// writers that pause; the one pass such data plays; and files with nothing
// to replay, whose passes must neither spin nor repeat their word.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/fix_model.h"
#include "tests/named.h"
#include "tests/replay_run.h"

using namespace testpty;
using namespace vocab;

namespace {

const std::string kProgram = NMEA_REPLAY;

std::string stats(size_t sent, size_t from, size_t failed = 0) {
    return "\n" + std::to_string(sent) + " bytes transmitted from " + std::to_string(from) + "\n" +
           std::to_string(failed) + " times failed";
}

// Where the data comes from: a FIFO named as FILE, or "-" on a pipe.
enum class Via { FIFO, STDIN };

// The writer's end of the data once the program reads it; -1 on failure.
int writer_for(ReplayRun& r, Via via) {
    if (via == Via::STDIN) {
        const int fd = r.child.stdin_pipe;
        r.child.stdin_pipe = -1;
        return fd;
    }
    int fd = -1;
    r.until([&] { // the program opens the FIFO once its console is up
        fd = ::open(r.dir.file("data").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    }, 10000);
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void start_on(ReplayRun& r, Via via, std::vector<std::string> args, Spawn how = Spawn()) {
    if (via == Via::FIFO) {
        ASSERT_EQ(::mkfifo(r.dir.file("data").c_str(), 0600), 0);
        args.push_back("data");
    } else {
        args.push_back("-");
        how.with(Stdin::Pipe);
    }
    r.start(kProgram, args, {}, how.stderr_pipe());
}

struct PauseCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> pieces; // written one after another, the writer pausing after each
    std::string wire;                // all the wire gets
    std::string text;                // the console between the open and the close
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

const std::string kGga = fixmodel::sentence("GPGGA,120000.00,5419.8000,N,01009.0000,E,1,12,0.8,4.2,M,40.1,M,,");
const std::string kRmc = fixmodel::sentence("GPRMC,120000.00,A,5419.8000,N,01009.0000,E,6.0,045.0,221226,2.5,E,A");
const std::string kNext = fixmodel::sentence("GPGGA,120001.00,5419.8100,N,01009.0150,E,1,12,0.8,4.2,M,40.1,M,,");

const PauseCase kPauses[] = {
    // by fix: a line is whole only at its LF, a fix only at the next one's first line
    {"ByFixMidLine",
     {"--by-fix", "--pause=0"},
     {kGga + "\r\n" + kRmc.substr(0, 20), kRmc.substr(20) + "\r\n" + kNext.substr(0, 9), kNext.substr(9) + "\r\n"},
     kGga + "\r\n" + kRmc + "\r\n" + kNext + "\r\n",
     kGga + "\n" + kRmc + "\n+" + kNext + "\n+" + stats(3 * 2 + kGga.size() + kRmc.size() + kNext.size(),
                                                   3 * 2 + kGga.size() + kRmc.size() + kNext.size())},
    // '#' blocks: a pause inside a block, and one between blocks, end no pass
    {"HashMidBlock", {"--pause=0"}, {"abc", "def#gh", "i#"}, "abcdefghi", "abcdef+ghi+" + stats(9, 9)},
    {"HashBetweenBlocks", {"--pause=0"}, {"abc#", "def#"}, "abcdef", "abc+def+" + stats(6, 6)},
};

class WriterPauses : public ::testing::TestWithParam<std::tuple<PauseCase, Via>> {};

TEST_P(WriterPauses, CutNothingAndEndNoPassUntilTheWriterEnds) {
    const PauseCase& c = std::get<0>(GetParam());
    ReplayRun r;
    start_on(r, std::get<1>(GetParam()), c.args);
    ASSERT_TRUE(r.see(kOpened, 1, 10000)) << r.text;
    const int w = writer_for(r, std::get<1>(GetParam()));
    ASSERT_GE(w, 0);
    for (const std::string& piece : c.pieces) {
        ASSERT_EQ(::write(w, piece.data(), piece.size()), ssize_t(piece.size()));
        r.until([] { return false; }, 700); // the writer pauses
        EXPECT_EQ(r.text.find("times failed"), std::string::npos) << "a pause of the writer ended the pass";
    }
    ::close(w);
    // One pass, and the replay ends as after its last pass.
    EXPECT_EQ(r.finish(10000), 0) << r.text;
    EXPECT_EQ(r.text, kOpened + c.text + kClosedOnTerminal);
    EXPECT_EQ(r.wire_bytes(), c.wire);
}

INSTANTIATE_TEST_SUITE_P(Sources, WriterPauses,
                         ::testing::Combine(::testing::ValuesIn(kPauses), ::testing::Values(Via::FIFO, Via::STDIN)),
                         [](const ::testing::TestParamInfo<std::tuple<PauseCase, Via>>& i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) == Via::FIFO ? "Fifo" : "Stdin");
                         });

// Waiting for data ends at once on a stop or a key, and costs no CPU.
struct WaitCase {
    const char* name;
    Via via;
    int sig;    // 0: a key on the terminal
    int status;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitingForTheWriter : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitingForTheWriter, EndsAtOnceOnAStopOrAKey) {
    const WaitCase& c = GetParam();
    ReplayRun r;
    start_on(r, c.via, {});
    ASSERT_TRUE(r.see(kOpened, 1, 10000)) << r.text;
    r.until([] { return false; }, 500); // no writer yet: the program waits for one
    EXPECT_EQ(r.text, kOpened);
    const auto t0 = Clock::now();
    if (c.sig != 0) ::kill(r.child.pid, c.sig);
    else r.key();
    ASSERT_TRUE(r.child.wait_exit(std::chrono::milliseconds(1000))) << "did not end within 1 s";
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(r.finish(), c.status) << r.text;
    EXPECT_LT(r.child.cpu_seconds, 0.3) << "the wait for a writer spins";
    EXPECT_TRUE(r.chunks.empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, WaitingForTheWriter,
                         ::testing::Values(WaitCase{"FifoSigterm", Via::FIFO, SIGTERM, 255},
                                           WaitCase{"FifoKey", Via::FIFO, 0, 0},
                                           // keys come from the controlling terminal, not the data
                                           WaitCase{"StdinKey", Via::STDIN, 0, 0},
                                           WaitCase{"StdinSigterm", Via::STDIN, SIGTERM, 255}),
                         ByName());

// Data read once cannot give a second pass: the command line says so.
struct OnceCase {
    const char* name;
    Via via;
    std::vector<std::string> args;
    std::string line;
};

void PrintTo(const OnceCase& c, std::ostream* os) { *os << c.name; }

class ReadOnce : public ::testing::TestWithParam<OnceCase> {};

TEST_P(ReadOnce, RefusesMoreThanOnePassWithStatus2) {
    const OnceCase& c = GetParam();
    ReplayRun r;
    start_on(r, c.via, c.args);
    EXPECT_EQ(r.finish(), 2);
    EXPECT_EQ(r.errors, c.line);
    EXPECT_EQ(r.text, "") << "something was opened";
    EXPECT_TRUE(r.chunks.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ReadOnce,
    ::testing::Values(OnceCase{"FifoTwoPasses", Via::FIFO, {"-n", "2"},
                               "nmea-replay: -n 2: 'data' is a FIFO, read once as it is written: it plays one pass\n"},
                      OnceCase{"StdinThreePasses", Via::STDIN, {"--passes=3"},
                               "nmea-replay: --passes 3: standard input is a pipe, read once as it is written: it "
                               "plays one pass\n"}),
    ByName());

TEST(Sources, OnePassOfAFifoIsAllowedAndPlaysIt) {
    ReplayRun r;
    start_on(r, Via::FIFO, {"-n", "1"});
    const int w = writer_for(r, Via::FIFO);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, kWorked.data(), kWorked.size()), ssize_t(kWorked.size()));
    ::close(w);
    EXPECT_EQ(r.finish(20000), 0) << r.text;
    EXPECT_EQ(r.text, kOpened + S1 + "\n+\n" + S2 + "\n+\n" + stats(53, 54) + kClosedOnTerminal);
}

// With the data on stdin and no controlling terminal, no key can come: not
// from the data, nor from the terminal that is only stdout; the writer's
// end ends the run.
TEST(Sources, StandardInputWithoutAControllingTerminalTakesNoKeys) {
    ReplayRun r;
    start_on(r, Via::STDIN, {}, Spawn().no_ctty());
    const int w = writer_for(r, Via::STDIN);
    ASSERT_EQ(::write(w, "abc#", 4), 4);
    ASSERT_TRUE(r.see("abc+", 1, 10000)) << r.text;
    struct termios t{};
    ::tcgetattr(r.console.slave, &t);
    t.c_lflag &= ~tcflag_t(ECHO); // the key itself, not the terminal's echo of it
    ::tcsetattr(r.console.slave, TCSANOW, &t);
    r.key();
    r.until([] { return false; }, 700);
    EXPECT_TRUE(r.child.running()) << "a key came from the data or from stdout's terminal";
    ::close(w);
    EXPECT_EQ(r.finish(), 0) << r.text;
    EXPECT_EQ(r.text, kOpened + "abc+" + stats(3, 3) + kClosedOnTerminal);
}

TEST(Sources, StandardInputThatIsTheTerminalIsRefused) {
    ReplayRun r;
    r.start(kProgram, {"-"}, {}, Spawn().stderr_pipe());
    EXPECT_EQ(r.finish(), 2);
    EXPECT_EQ(r.errors, "nmea-replay: FILE -: standard input is a terminal: give the data through a pipe "
                        "(... | nmea-replay -) or name its file\n");
}

// A file with nothing to replay: its passes go on at most one a second,
// whatever the pause, and it is said once.
struct EmptyCase {
    const char* name;
    std::string data;
    std::vector<std::string> args;
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class NothingToReplay : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(NothingToReplay, IsPacedASecondAndSaidOnce) {
    const EmptyCase& c = GetParam();
    ReplayRun r;
    r.dir.write("Valtorix.dat", c.data);
    std::vector<std::string> args = c.args;
    args.push_back("--pause=0");
    const auto t0 = Clock::now();
    r.start(kProgram, args, {}, Spawn().stderr_pipe());
    r.until([] { return false; }, 2500);
    ::kill(r.child.pid, SIGTERM);
    EXPECT_EQ(r.finish(), 255);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_LT(r.child.cpu_seconds, 0.3) << "an empty pass spins";
    const size_t passes = passes_in(r.text);
    EXPECT_GE(passes, 1u) << r.text;
    EXPECT_LE(double(passes), wall + 1) << "more than one pass a second";
    EXPECT_EQ(count_of(r.text, stats(0, 0)), passes) << "the statistics of every pass, as ever";
    EXPECT_EQ(r.errors, "nmea-replay: Valtorix.dat has nothing to replay (it is empty, or a Ctrl-Z comes first): "
                        "its passes go on, at most one a second\n");
    EXPECT_TRUE(r.chunks.empty());
}

INSTANTIATE_TEST_SUITE_P(Files, NothingToReplay,
                         ::testing::Values(EmptyCase{"Empty", "", {}}, EmptyCase{"OnlyCarriageReturns", "\r\r\r", {}},
                                           EmptyCase{"CtrlZFirst", "\x1A" "abc#", {}},
                                           EmptyCase{"EmptyByFix", "", {"--by-fix"}}),
                         ByName());

} // namespace

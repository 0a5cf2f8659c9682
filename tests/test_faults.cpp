// Faults on the line and bad data files, against the real program: it keeps
// running, paces itself, loses nothing it could send, and always stops.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "tests/named.h"
#include "tests/null_modem.h"
#include "tests/replay_run.h"
#include "tests/utf8_check.h"

using namespace testpty;
using namespace vocab;

namespace {

// Both paths come from macros. kStuck names the program used where the output queue must never
// empty. kProgram is later pasted between single quotes into a shell command, so its path must not
// hold a quote itself.
const std::string kProgram = NMEA_REPLAY;
const std::string kStuck = NEVER_DRAINS;

// Two "-" marks after the line is stopped and two more "+" after it is back show that the program
// notices the loss, stays alive and finds the path again without a restart.
TEST(LineFaults, ListenerGoesAwayThenComesBackUnderTheSamePath) {
    if (!have("socat")) GTEST_SKIP() << "needs socat: install the Debian package socat";
    ReplayRun r;
    NullModem line(r.dir.path);
    r.wire_fd = line.start_and_open_far();
    ASSERT_GE(r.wire_fd, 0);
    r.dir.write("Valtorix.dat", "AAAA\r\n#BBBB\r\n#");
    r.start(kProgram, {}, {{"COM1", line.near}});
    ASSERT_TRUE(r.see("+", 2)) << r.text;

    line.stop(); // the listener goes away
    ::close(r.wire_fd);
    // The number of a closed descriptor can be handed out again by the next open, so it must not
    // stay in the run as if it were still the wire.
    r.wire_fd = -1;
    ASSERT_TRUE(r.see("-", 2)) << r.text;
    EXPECT_TRUE(r.child.running()) << "the program died with the line";

    ASSERT_TRUE(line.start()); // and comes back under the same path
    r.wire_fd = line.open_far();
    ASSERT_GE(r.wire_fd, 0);
    // The marks and chunks so far are counted, so that the wait below looks for two new "+" and
    // the check further down judges just the bytes that came after the return.
    size_t before = r.chunks.size();
    size_t plus_before = count_of(r.text, "+");
    ASSERT_TRUE(r.until([&] { return count_of(r.text, "+") >= plus_before + 2; }, 15000)) << r.text;
    r.key();
    EXPECT_EQ(r.finish(), 0) << r.text;
    EXPECT_EQ(r.text.substr(r.text.size() - kClosedOnTerminal.size()), kClosedOnTerminal);

    std::string after;
    for (size_t i = before; i < r.chunks.size(); ++i) after += r.chunks[i].second;
    // The file's "AAAA\r\n#" reaches the wire as "AAAA\n": neither the carriage return nor the
    // hash is sent. Either block may come first, but a cut one such as "AA\n" breaks the match,
    // and so does an empty string.
    EXPECT_TRUE(std::regex_match(after, std::regex("((AAAA\n)|(BBBB\n))+"))) << "not whole blocks: " << after;
    // every failure was counted, and the count is shown
    const std::string t = r.text;
    const std::regex failed_line("\n([0-9]+) times failed");
    size_t failed = 0;
    // The count is printed anew with each pass, so every match overwrites the one before and the
    // last one shown is what remains.
    for (auto it = std::sregex_iterator(t.begin(), t.end(), failed_line); it != std::sregex_iterator(); ++it)
        failed = std::stoul((*it)[1]);
    EXPECT_GE(failed, 1u) << r.text;
}

TEST(LineFaults, APortHeldByAnotherProgramIsLeftAlone) {
    ReplayRun r;
    // The test plays the other program: it opens the same port and takes the exclusive lock first.
    // The lock belongs to this open, so the descriptor has to stay open until the end of the test.
    int other = ::open(r.wire.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    // Raw mode switches off output processing; otherwise the "\n" of "theirs\n" could arrive as
    // "\r\n" and the exact comparison at the end would fail.
    struct termios raw{};
    ::tcgetattr(other, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(other, TCSANOW, &raw);
    r.dir.write("Valtorix.dat", "ours\n#");
    r.start(kProgram);
    ASSERT_TRUE(r.see("times failed", 2)) << r.text;
    ASSERT_EQ(::write(other, "theirs\n", 7), 7);
    r.key();
    EXPECT_EQ(r.finish(), 247) << r.text;
    // A backward search from position 0 can match at the very start and nowhere else, so this asks
    // whether the text begins with the message.
    EXPECT_EQ(r.text.rfind(kCannotOpenUtf8, 0), 0u) << r.text;
    EXPECT_EQ(r.wire_bytes(), "theirs\n") << "the program wrote into another program's stream";
    ::close(other);
}

struct StuckCase {
    const char* name;
    int sig; // 0: Ctrl+C typed on the console
};

// GoogleTest finds this by the argument's type and prints the name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class NeverDrains : public ::testing::TestWithParam<StuckCase> {};

TEST_P(NeverDrains, AStopStillEndsTheProgramWith255) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", "abc#def#");
    r.start(kStuck);
    ASSERT_TRUE(r.see(kOpened + "abc")) << r.text;
    // The condition is never true, so this simply lets 300 ms go by.
    r.until([] { return false; }, 300); // it is in the queue wait now
    EXPECT_EQ(r.text.find('+'), std::string::npos) << "wrote although the queue never emptied";
    // Ctrl+C goes in as the byte 0x03 on the console; the other cases send a real signal to the
    // process.
    if (GetParam().sig == 0) r.key("\x03");
    else ::kill(r.child.pid, GetParam().sig);
    // All three stops must give the same ordinary status. Death by the signal itself would come
    // back from finish() as a number below -1000, as the deadly signals further down show.
    EXPECT_EQ(r.finish(3000), 255) << r.text;
    // A wait that spun through the 300 ms above would already use more processor time than this
    // limit.
    EXPECT_LT(r.child.cpu_seconds, 0.2) << "the queue wait spins";
}

INSTANTIATE_TEST_SUITE_P(Stops, NeverDrains,
                         ::testing::Values(StuckCase{"CtrlC", 0}, StuckCase{"Sigterm", SIGTERM},
                                           StuckCase{"TerminalClosed", SIGHUP}),
                         ByName());

// Blocks went to a line that never took one: a run that sent nothing does
// not end as a success, though it ends by itself after -n.
TEST(NeverDrainsAtAll, NotOneBlockTakenEndsWithStatus3) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", "abc#def#");
    r.start(kStuck, {"-n", "1", "--pause=0"});
    ASSERT_TRUE(r.see(kOpened + "abc")) << r.text;
    // each key ends one block's wait for the queue; the block is "-"
    for (int i = 0; i < 40 && r.child.running(); ++i) {
        // Forty rounds of 250 ms give the program about ten seconds, and the loop stops early once
        // it has ended by itself.
        r.key();
        r.until([] { return false; }, 250);
    }
    EXPECT_EQ(r.finish(3000), 3) << r.text;
    EXPECT_EQ(r.text.find('+'), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("-"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("geschlossen"), std::string::npos) << "the port was not closed: " << r.text;
}

// A signal that ends the process at once lets go of the port on its way:
// the exclusive mode is off (a second open succeeds) and the lock is free,
// and the process still ends by that very signal. SIGKILL, which nothing
// can catch, would leave the exclusive mode on: the test sees the program's
// own doing, not the kernel's.
class DeadlySignal : public ::testing::TestWithParam<int> {};

// 0 when an open of path by someone else succeeds (as nobody when root,
// whom TIOCEXCL does not stop), else the errno.
int open_by_another(const std::string& path) {
    // Giving up root cannot be taken back, so the ids are changed in a child and the test keeps
    // its own. The child hands its result over as its exit status.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: groups, then group id, then user id, since after setuid the process
        // may no longer change the other two. Status 125 reports that this failed; it is neither 0
        // nor EBUSY, so either expectation of the caller fails on it.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(125);
        // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the port from
        // becoming the child's controlling terminal.
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child that did not exit normally gives -1, which no errno can be mistaken for.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_P(DeadlySignal, LetsGoOfThePortAndEndsTheProcessByIt) {
    const int sig = GetParam();
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    ASSERT_EQ(::fchmod(r.wire.slave, 0666), 0); // reachable by nobody
    // SIGSEGV and SIGABRT would write a core into the scratch directory
    struct rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    // A child inherits the limits in force when it is started, so the test lowers its own for the
    // start and puts them back right after. Just the soft limit changes: a lowered hard limit
    // could not be raised again without privilege.
    struct rlimit no_core = core;
    no_core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &no_core);
    r.start(kProgram, {"--pause=100"}, {}, Spawn().with(Stdin::DevNull));
    ::setrlimit(RLIMIT_CORE, &core);
    // A block taken proves that the port is open by now, so the checks of the exclusive mode
    // cannot come too early.
    ASSERT_TRUE(r.see("+")) << r.text;
    // The exclusive flag belongs to the terminal and not to one descriptor, so the test can read
    // it through its own slave end, which was open beforehand.
    int excl = -1;
    ASSERT_EQ(::ioctl(r.wire.slave, TIOCGEXCL, &excl), 0);
    ASSERT_EQ(excl, 1) << "the port was never held exclusively";
    EXPECT_EQ(open_by_another(r.wire.path), EBUSY) << "a second open got in while the program ran";

    ::kill(r.child.pid, sig);
    // finish() reports death by a signal as -1000 minus its number: SIGABRT, 6, gives -1006. A
    // handler that cleaned up and then called exit would fail here.
    EXPECT_EQ(r.finish(3000), -1000 - sig) << "did not end by the signal " << sig << ": " << r.text;
    ASSERT_EQ(::ioctl(r.wire.slave, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0) << "the exclusive mode was left on";
    EXPECT_EQ(open_by_another(r.wire.path), 0) << "a second open of the port fails";
    // A lock is tied to the open that took it, so a fresh open conflicts with one that is still
    // held; LOCK_NB makes that an error instead of a hang.
    int fd = ::open(r.wire.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the port's lock is still held";
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Signals, DeadlySignal, ::testing::Values(SIGUSR1, SIGSEGV, SIGABRT),
                         [](const ::testing::TestParamInfo<int>& i) {
                             // The last branch catches everything else: a signal added to the list
                             // above needs its own name here, or it becomes a second "Sigabrt",
                             // and GoogleTest does not accept duplicate names.
                             return std::string(i.param == SIGUSR1 ? "Sigusr1" : i.param == SIGSEGV ? "Sigsegv" : "Sigabrt");
                         });

// ---- bad data files ------------------------------------------------------

std::string all_bytes() {
    // 0x1A ends the data and '#' ends a block, so both are left out to keep this a single block.
    // That leaves 254 values, among them NUL and the carriage return.
    std::string s;
    for (int b = 0; b < 256; ++b)
        if (b != 0x1A && b != '#') s += char(b);
    return s;
}

// drop is a set of single characters, not a substring to look for.
std::string without(std::string s, const std::string& drop) {
    std::string out;
    for (char c : s)
        if (drop.find(c) == std::string::npos) out += c;
    return out;
}

std::string ten_megabytes() {
    std::string s;
    s.reserve(10u << 20);
    // The running number makes each line different, so a block that is skipped, repeated or
    // shifted cannot look like the right one. The last line may run a little past the ten
    // megabytes.
    for (size_t i = 0; s.size() < (10u << 20); ++i) s += "$GPTXT,01,01,02,line " + std::to_string(i) + "*00\r\n";
    return s;
}

// The test body calls these in the order setup, during, ready_to_stop, check.
struct DataCase {
    const char* name;
    std::function<void(ReplayRun&)> setup;                // make the file
    // Polled again and again, so it may also act, as the Fifo case does. One that stays false
    // suits a program that ends by itself.
    std::function<bool(ReplayRun&)> ready_to_stop;        // then a key is pressed
    std::function<void(ReplayRun&)> check;                // what must hold after the exit
    std::function<void(ReplayRun&)> during = nullptr;     // done once the first mark is seen
    // Runs the program without root's rights, which would override file permissions. It also turns
    // off the common checks of status and closing line, so check has to look at the exit code
    // itself.
    bool as_nobody = false;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

bool passes(ReplayRun& r, size_t n) { return passes_in(r.text) >= n; }

// The leading newline ties the 0 to the start of its line, so "10 bytes" does not match. There is
// no newline at the end because the next pass's mark follows directly.
const std::string kEmptyStats = "\n0 bytes transmitted from 0\n0 times failed";

auto empty_passes = [](ReplayRun& r) {
    EXPECT_EQ(r.text.substr(0, kOpened.size()), kOpened);
    EXPECT_GE(count_of(r.text, kEmptyStats), 3u) << r.text;
    EXPECT_TRUE(r.chunks.empty());
};

class DataFiles : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataFiles, GiveAPacedStoppableReplay) {
    const DataCase& c = GetParam();
    ReplayRun r;
    std::string program = kProgram;
    if (c.as_nobody) {
        // nobody may not reach the build tree (a clone below a private
        // directory): run a copy from the scratch directory
        ::chmod(r.dir.path.c_str(), 0755);
        ::fchmod(r.wire.slave, 0666);
        program = r.dir.file("nmea-replay");
        ASSERT_EQ(std::system(("cp '" + kProgram + "' '" + program + "' && chmod 755 '" + program + "'").c_str()), 0);
    }
    // The file has to exist before the start, as the program opens it then.
    c.setup(r);
    auto t0 = Clock::now();
    r.start(program, {}, {}, c.as_nobody ? Spawn().nobody() : Spawn());
    // The first mark shows that the replay is under way, so the change to the file hits a running
    // pass and not the start.
    if (c.during) {
        ASSERT_TRUE(r.until([&] { return r.text.find_first_of("+-") != std::string::npos; }, 20000)) << r.text;
        c.during(r);
    }
    // An exit ends the wait as well, so a program that stops by itself does not cost the full 30
    // seconds.
    bool stoppable = r.until([&] { return c.ready_to_stop(r) || r.child.wait_exit(std::chrono::milliseconds(0)); }, 30000);
    ASSERT_TRUE(stoppable) << r.text.substr(0, 2000);
    if (r.child.pid > 0) r.key();
    int status = r.finish();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_NE(status, -1) << "did not end after the key";
    // A run of 4 s may use 1.3 s of processor time; a loop without pauses would use nearly all 4.
    // The fixed 0.3 s covers the cost of starting in short runs.
    EXPECT_LT(r.child.cpu_seconds, 0.25 * wall + 0.3) << "spins instead of pausing";
    c.check(r);
    if (c.as_nobody == false) {
        EXPECT_EQ(status, 0) << r.text.substr(0, 2000);
        EXPECT_EQ(r.text.substr(r.text.size() - kClosedOnTerminal.size()), kClosedOnTerminal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bad, DataFiles,
    ::testing::Values(
        DataCase{"EmptyFile", [](ReplayRun& r) { r.dir.write("Valtorix.dat", ""); },
                 [](ReplayRun& r) { return passes(r, 3); }, empty_passes},
        DataCase{"OnlyCarriageReturns", [](ReplayRun& r) { r.dir.write("Valtorix.dat", "\r\r\r\r"); },
                 [](ReplayRun& r) { return passes(r, 3); }, empty_passes},
        DataCase{"CtrlZFirst", [](ReplayRun& r) { r.dir.write("Valtorix.dat", "\x1A" "abc#"); },
                 [](ReplayRun& r) { return passes(r, 3); }, empty_passes},
        DataCase{"OnlyHash", [](ReplayRun& r) { r.dir.write("Valtorix.dat", "#"); },
                 [](ReplayRun& r) { return passes(r, 2); },
                 [](ReplayRun& r) {
                     // A lone hash makes one empty block per pass. It gets "-" and counts as
                     // failed, and the count runs on over the passes: 1, then 2.
                     EXPECT_NE(r.text.find("-\n0 bytes transmitted from 0\n1 times failed-\n0 bytes transmitted from 0\n2 times failed"),
                               std::string::npos) << r.text;
                     EXPECT_TRUE(r.chunks.empty());
                 }},
        DataCase{"NulAndAllOtherByteValues",
                 [](ReplayRun& r) { r.dir.write("Valtorix.dat", all_bytes() + "#\x1A" "after the end#"); },
                 [](ReplayRun& r) { return passes(r, 2); },
                 [](ReplayRun& r) {
                     // The second block must equal the first: reading stopped at 0x1A and began
                     // again at the top, so "after the end" is never sent. Of the 254 bytes the
                     // carriage return is dropped, which gives the 253 in the statistics.
                     std::string block = without(all_bytes(), "\r");
                     auto b = r.blocks();
                     ASSERT_GE(b.size(), 2u);
                     EXPECT_EQ(b[0], block);
                     EXPECT_EQ(b[1], block);
                     EXPECT_NE(r.text.find("\n253 bytes transmitted from 253\n0 times failed"), std::string::npos);
                     // the UTF-8 terminal decodes no control of C0, DEL or C1 out of it
                     EXPECT_EQ(utf8check::first_control(r.text), "");
                 }},
        DataCase{"TenMegabytesWithoutAnyHash", [](ReplayRun& r) { r.dir.write("Valtorix.dat", ten_megabytes()); },
                 [](ReplayRun& r) { return r.blocks().size() >= 2; },
                 [](ReplayRun& r) {
                     // Without a hash, blocks are cut at 1024 bytes, counted after the carriage
                     // returns are gone. The first 4096 bytes of the file lose one byte per line
                     // of at least 27, which leaves more than the 2048 compared here.
                     std::string want = without(ten_megabytes().substr(0, 4096), "\r");
                     auto b = r.blocks();
                     ASSERT_GE(b.size(), 2u);
                     EXPECT_EQ(b[0], want.substr(0, 1024));
                     EXPECT_EQ(b[1], want.substr(1024, 1024));
                 }},
        DataCase{"LineOf5000Characters",
                 [](ReplayRun& r) {
                     std::string line;
                     for (int i = 0; i < 5000; ++i) line += char('A' + i % 26);
                     r.dir.write("Valtorix.dat", line + "\r\n#\r\n");
                 },
                 [](ReplayRun& r) { return r.blocks().size() >= 5; },
                 [](ReplayRun& r) {
                     std::string line;
                     for (int i = 0; i < 5000; ++i) line += char('A' + i % 26);
                     auto b = r.blocks();
                     ASSERT_GE(b.size(), 5u);
                     for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i].size(), 1024u) << i;
                     // The 5000 letters and the newline make 5001 bytes: four blocks of 1024 are
                     // 4096, and the hash ends the fifth after the remaining 905.
                     EXPECT_EQ(b[0] + b[1] + b[2] + b[3] + b[4], line + "\n");
                 }},
        // No pass while no writer has come; its one pass is the last.
        DataCase{"Fifo", [](ReplayRun& r) { ::mkfifo(r.dir.file("Valtorix.dat").c_str(), 0644); },
                 [](ReplayRun& r) {
                     // This is polled, so stage keeps the writer from coming twice.
                     if (r.stage == 0 && r.text == kOpened) { // a writer comes a while later, writes a block, goes
                         r.until([] { return false; }, 1500);
                         EXPECT_EQ(r.text, kOpened) << "passes without a writer";
                         // With O_NONBLOCK this open fails at once if nobody has the fifo open for
                         // reading. stage then stays 0 and the next poll tries again, where a
                         // blocking open would hang the test.
                         int w = ::open(r.dir.file("Valtorix.dat").c_str(), O_WRONLY | O_NONBLOCK);
                         if (w >= 0) {
                             ssize_t n = ::write(w, "abc#", 4);
                             (void)n;
                             ::close(w);
                             r.stage = 1;
                         }
                     }
                     return false; // it ends by itself
                 },
                 [](ReplayRun& r) {
                     // Closing the writer's end is the end of the file, so the program finishes
                     // after one pass with no key pressed. Comparing the whole text rules out any
                     // further pass.
                     EXPECT_EQ(r.text, kOpened + "abc+\n3 bytes transmitted from 3\n0 times failed" + kClosedOnTerminal);
                     EXPECT_EQ(r.wire_bytes(), "abc");
                 }},
        DataCase{"NoReadPermission",
                 [](ReplayRun& r) {
                     r.dir.write("Valtorix.dat", "abc#");
                     ::chmod(r.dir.file("Valtorix.dat").c_str(), 0);
                 },
                 [](ReplayRun&) { return false; },
                 [](ReplayRun& r) {
                     EXPECT_EQ(r.child.exit_code(), 1);
                     // the German line stays whole; the English reason follows its end
                     const std::string why = "nmea-replay: data file " + r.dir.file("Valtorix.dat") + ": Permission denied\n";
                     EXPECT_EQ(r.text, kNoDataFileUtf8 + kOpened + why + kClosedOnTerminal);
                 },
                 nullptr, true},
        DataCase{"TruncatedWhileRunning", [](ReplayRun& r) { r.dir.write("Valtorix.dat", "one\n#two\n#three\n#"); },
                 [](ReplayRun& r) { return count_of(r.text, kEmptyStats) >= 2; },
                 [](ReplayRun& r) { EXPECT_EQ(r.wire_bytes().rfind("one\n", 0), 0u); },
                 [](ReplayRun& r) { EXPECT_EQ(::truncate(r.dir.file("Valtorix.dat").c_str(), 0), 0); }},
        DataCase{"ReplacedWhileRunning", [](ReplayRun& r) { r.dir.write("Valtorix.dat", "old1\n#old2\n#"); },
                 [](ReplayRun& r) { return passes(r, 2); },
                 [](ReplayRun& r) {
                     // The program keeps reading the file it opened: a rename changes what the
                     // name points to, not the open file. Two passes of two 5-byte blocks make the
                     // 20 bytes.
                     EXPECT_EQ(r.wire_bytes().substr(0, 20), "old1\nold2\nold1\nold2\n");
                     EXPECT_EQ(count_of(r.text, "\n10 bytes transmitted from 10\n0 times failed"), 2u) << r.text;
                 },
                 [](ReplayRun& r) {
                     // Written under another name and then renamed, the new file appears whole in
                     // one step; writing to the old name would change the very file being read.
                     r.dir.write("new", "new\n#");
                     EXPECT_EQ(::rename(r.dir.file("new").c_str(), r.dir.file("Valtorix.dat").c_str()), 0);
                 }},
        DataCase{"DeletedWhileRunning", [](ReplayRun& r) { r.dir.write("Valtorix.dat", "old1\n#old2\n#"); },
                 [](ReplayRun& r) { return passes(r, 2); },
                 [](ReplayRun& r) { EXPECT_EQ(r.wire_bytes().substr(0, 20), "old1\nold2\nold1\nold2\n"); },
                 [](ReplayRun& r) { EXPECT_EQ(::unlink(r.dir.file("Valtorix.dat").c_str()), 0); }}),
    ByName());

} // namespace

// The line as users meet it, against the real program on pseudo-terminals:
// a listener that stops reading, a COM1 set but empty, a device that goes
// and whose name then leads somewhere else, another program after the port.
#include <gtest/gtest.h>

#include <cstring>

#include <functional>
#include <memory>

#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "tests/named.h"
#include "tests/replay_run.h"
#include "tests/vocabulary.h"

using namespace testpty;
using namespace vocab;

namespace {

const std::string kProgram = NMEA_REPLAY;

// ---- a listener that stops reading ----------------------------------------

std::string block_of(char c) { return std::string(999, c) + "\n"; }

// True when wire is whole blocks A, B, C, A, ... from the start; a last
// block may be cut only when allow_cut_tail. *whole counts the whole ones.
bool whole_blocks_in_order(const std::string& wire, bool allow_cut_tail, size_t* whole) {
    const char order[] = {'A', 'B', 'C'};
    size_t at = 0;
    *whole = 0;
    for (; at + 1000 <= wire.size(); at += 1000, ++*whole)
        if (wire.compare(at, 1000, block_of(order[*whole % 3])) != 0) return false;
    if (at == wire.size()) return true;
    std::string tail = wire.substr(at);
    return allow_cut_tail && block_of(order[*whole % 3]).compare(0, tail.size(), tail) == 0;
}

struct StallCase {
    const char* name;
    bool key_in_stall; // else the listener reads again
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StoppedListener : public ::testing::TestWithParam<StallCase> {};

TEST_P(StoppedListener, DelaysTheReplayButNeverCutsABlockOrLosesOne) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", block_of('A') + "#" + block_of('B') + "#" + block_of('C') + "#");
    // A short pause fills the pty's buffer (about 18 blocks) in seconds.
    r.start(kProgram, {"--pause=100"});
    ASSERT_TRUE(r.see("+", 2)) << r.text.substr(0, 300);
    const int listener = r.wire_fd;
    r.wire_fd = -1; // it stops reading for 6 s
    r.until([] { return false; }, 6000);
    ASSERT_GE(count_of(r.text, "+"), 10u) << "the line did not fill";
    const size_t plus_in_stall = count_of(r.text, "+");
    EXPECT_EQ(count_of(r.text, "-"), 0u) << "a block failed although the line was only slow";
    r.until([] { return false; }, 1500);
    EXPECT_EQ(count_of(r.text, "+"), plus_in_stall) << "blocks were marked sent into a full line";
    EXPECT_TRUE(r.child.running());

    if (GetParam().key_in_stall) {
        auto t0 = Clock::now();
        r.key();
        r.wire_fd = -1;
        int status = r.finish(10000);
        EXPECT_EQ(status, 0) << r.text.substr(r.text.size() > 300 ? r.text.size() - 300 : 0);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the key did not end the stalled wait";
        // The block waiting for the line counts as failed; after the close's
        // message at most the line of what the close gave up.
        const size_t end = r.text.rfind("-" + kClosedOnTerminal);
        ASSERT_NE(end, std::string::npos) << "the block waiting for the line must count as failed: " << r.text;
        const std::string after = r.text.substr(end + 1 + kClosedOnTerminal.size());
        if (!after.empty()) {
            EXPECT_EQ(after.rfind("nmea-replay: COM1: ", 0), 0u) << after;
            EXPECT_EQ(after.find(" bytes taken were given up at the close: the line took no more\n"),
                      after.size() - std::strlen(" bytes taken were given up at the close: the line took no more\n"))
                << after;
        }
    } else {
        r.wire_fd = listener; // it reads again: the replay goes on
        ASSERT_TRUE(r.until([&] { return count_of(r.text, "+") >= plus_in_stall + 3; }, 20000)) << "no recovery";
        r.key();
        EXPECT_EQ(r.finish(10000), 0);
    }
    std::string wire = r.wire_bytes();
    drain(listener, wire);
    size_t whole = 0;
    EXPECT_TRUE(whole_blocks_in_order(wire, GetParam().key_in_stall, &whole))
        << "a block was cut or lost; " << whole << " whole blocks came first";
    // Every block marked + arrives whole; only one that the line had begun
    // to take when the key ended the program may stay cut.
    size_t plus = count_of(r.text, "+");
    if (GetParam().key_in_stall && wire.size() % 1000 != 0) EXPECT_EQ(whole + 1, plus);
    else EXPECT_EQ(whole, plus) << "every block marked + must arrive whole";
}

INSTANTIATE_TEST_SUITE_P(Listener, StoppedListener,
                         ::testing::Values(StallCase{"ReadsAgain", false}, StallCase{"KeyEndsTheStall", true}),
                         ByName());

// ---- COM1 set but empty ---------------------------------------------------

struct DefaultCase {
    const char* name;
    const char* com1; // "\x01": unset
    bool default_used;
    bool missing = false; // no /dev/ttyS0 at all (an empty /dev)
};

void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.name; }

class DefaultDevice : public ::testing::TestWithParam<DefaultCase> {};

// What stderr says when the default device is not there: that it was the
// default, and how to name another.
const std::string kNoSuchDefault =
    "nmea-replay: COM1 is /dev/ttyS0 (the default: COM1 is not set): No such file or directory; waiting for it to "
    "appear\nnmea-replay: hint: set COM1 to your device, for example COM1=/dev/ttyUSB0\n";

// /dev/ttyS0 is the machine's own console here: the run gets a mount
// namespace of its own in which /dev/ttyS0 is a pseudo-terminal of the test.
TEST_P(DefaultDevice, OnlyAnUnsetVariableOpensIt) {
    struct stat st{};
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    if (::stat("/dev/ttyS0", &st) != 0) GTEST_SKIP() << "no /dev/ttyS0 to stand in for";
    const DefaultCase& c = GetParam();
    ReplayRun r;
    Pty stand_in;
    struct termios before{};
    ::tcgetattr(stand_in.slave, &before);
    r.dir.write("Valtorix.dat", "abc#");
    r.wire_fd = stand_in.master;
    const char* mount = c.missing ? "mount -t tmpfs none /dev || exit 99; exec \"$@\""
                                  : "mount --bind \"$0\" /dev/ttyS0 || exit 99; exec \"$@\"";
    r.start("/usr/bin/unshare", {"-m", "sh", "-c", mount, stand_in.path, kProgram}, {{"COM1", c.com1}});
    ASSERT_TRUE(r.see("times failed", 2)) << r.text;
    r.key();
    int status = r.finish();
    if (c.missing) {
        // stderr shares the terminal: the English lines follow the end of the open line
        EXPECT_EQ(status, 247) << r.text;
        EXPECT_EQ(r.text.rfind(kCannotOpenUtf8 + "abc-\n" + kNoSuchDefault, 0), 0u) << r.text;
    } else if (c.default_used) {
        EXPECT_EQ(status, 0) << r.text;
        EXPECT_EQ(r.text.rfind(kOpened, 0), 0u) << r.text;
        EXPECT_EQ(r.wire_bytes().substr(0, 6), "abcabc");
    } else {
        EXPECT_EQ(status, 247) << r.text;
        EXPECT_EQ(r.text.rfind(kCannotOpenUtf8, 0), 0u) << r.text;
        EXPECT_EQ(r.wire_bytes(), "") << "an empty COM1 sent to the default device";
        struct termios after{};
        ::tcgetattr(stand_in.slave, &after);
        EXPECT_EQ(after.c_oflag, before.c_oflag) << "an empty COM1 changed the default device's settings";
        EXPECT_EQ(after.c_lflag, before.c_lflag);
    }
}

INSTANTIATE_TEST_SUITE_P(Com1, DefaultDevice,
                         ::testing::Values(DefaultCase{"Unset", "\x01", true}, DefaultCase{"SetButEmpty", "", false},
                                           DefaultCase{"UnsetAndMissing", "\x01", true, true}),
                         ByName());

// ---- the device goes, and its name leads elsewhere ------------------------

// Another terminal: nothing may reach it, nothing of it may change.
struct Bystander {
    Pty pty;
    struct termios before{};
    Bystander() { ::tcgetattr(pty.slave, &before); }
    void expect_untouched() {
        std::string got;
        drain(pty.master, got);
        EXPECT_EQ(got, "") << "the program wrote into another terminal";
        struct termios now{};
        ::tcgetattr(pty.slave, &now);
        EXPECT_EQ(now.c_oflag, before.c_oflag) << "the program changed another terminal's settings";
        EXPECT_EQ(now.c_lflag, before.c_lflag);
        EXPECT_EQ(now.c_iflag, before.c_iflag);
    }
};

// Runs the program on COM1=com1 (leading to r.wire), lets the device go,
// calls redirect, and waits for three more blocks to fail.
void lose_the_device(ReplayRun& r, const std::string& com1, const std::function<void()>& redirect) {
    r.dir.write("Valtorix.dat", "abc#");
    r.start(kProgram, {}, {{"COM1", com1}});
    ASSERT_TRUE(r.see("+", 2)) << r.text;
    r.wire_fd = -1;
    r.wire.close_master();
    r.wire.close_slave();
    ASSERT_TRUE(r.see("-", 1)) << r.text;
    redirect();
    size_t minus = count_of(r.text, "-");
    ASSERT_TRUE(r.until([&] { return count_of(r.text, "-") >= minus + 3; }, 15000)) << r.text;
    r.key();
    EXPECT_EQ(r.finish(), 0) << r.text;
}

TEST(DeviceGone, ABarePtsNumberIsNeverReopenedWhenTheNextTerminalGetsIt) {
    ReplayRun r;
    const std::string path = r.wire.path;
    std::vector<std::unique_ptr<Bystander>> others;
    Bystander* reuser = nullptr;
    lose_the_device(r, path, [&] {
        // The freed number goes to the next terminal anybody opens. Lower
        // free numbers come first, so those are held; while another test
        // holds ours, a higher one is given back and asked again.
        auto number = [](const std::string& p) { return std::atoi(p.c_str() + p.rfind('/') + 1); };
        auto end = Clock::now() + std::chrono::seconds(20);
        while (reuser == nullptr && Clock::now() < end) {
            others.push_back(std::make_unique<Bystander>());
            if (others.back()->pty.path == path) {
                reuser = others.back().get();
            } else if (number(others.back()->pty.path) > number(path)) {
                others.pop_back();
                ::usleep(20000);
            }
        }
    });
    ASSERT_NE(reuser, nullptr) << "could not get " << path << " again";
    reuser->expect_untouched();
}

TEST(DeviceGone, ALinkRepointedAtASessionsTerminalIsNotFollowed) {
    ReplayRun r;
    const std::string link = r.dir.file("gps");
    ASSERT_EQ(::symlink(r.wire.path.c_str(), link.c_str()), 0);
    Bystander session;
    Child shell; // a session whose controlling terminal it is
    lose_the_device(r, link, [&] {
        spawn(shell, session.pty, {"/bin/sleep", "60"}, {});
        pid_t sid = 0; // the master side tells which session owns the terminal
        for (int i = 0; i < 200 && !(::ioctl(session.pty.master, TIOCGSID, &sid) == 0 && sid == shell.pid); ++i)
            ::usleep(5000);
        ASSERT_EQ(sid, shell.pid) << "the session did not take its terminal";
        ASSERT_EQ(::symlink(session.pty.path.c_str(), (link + ".new").c_str()), 0);
        ASSERT_EQ(::rename((link + ".new").c_str(), link.c_str()), 0);
    });
    session.expect_untouched();
}

// Runs fn as nobody in a child; its exit status.
int as_nobody(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(DeviceGone, ALinkRemadeByAnotherUserIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    ReplayRun r;
    const std::string dir = r.dir.file("shared");
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0); // world-writable, no sticky bit
    ASSERT_EQ(::chmod(r.dir.path.c_str(), 0755), 0);
    const std::string link = dir + "/gps";
    ASSERT_EQ(::symlink(r.wire.path.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 1000, 1000), 0); // the user who runs the link's socat
    Bystander target;
    lose_the_device(r, link, [&] {
        int rc = as_nobody([&] {
            ::unlink(link.c_str());
            return ::symlink(target.pty.path.c_str(), link.c_str()) == 0 ? 0 : 1;
        });
        ASSERT_EQ(rc, 0) << "nobody could not re-make the link";
    });
    target.expect_untouched();
}

TEST(HeldPort, AProgramThatTakesNoLockCannotOpenItEither) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to open as an unprivileged user";
    ReplayRun r;
    ASSERT_EQ(::fchmod(r.wire.slave, 0666), 0);
    auto try_open = [&] {
        return as_nobody([&] {
            int fd = ::open(r.wire.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            return fd >= 0 ? 0 : errno == EBUSY ? 16 : 1;
        });
    };
    r.dir.write("Valtorix.dat", "abc#");
    r.start(kProgram);
    ASSERT_TRUE(r.see("+", 1)) << r.text;
    EXPECT_EQ(try_open(), 16) << "another program could open the port beside us";
    r.key();
    EXPECT_EQ(r.finish(), 0) << r.text;
    EXPECT_EQ(try_open(), 0) << "the port stayed exclusive after the close";
}

// COM1 as a link to the wire, as udev's by-id links and socat's link= are.
std::string link_to_wire(ReplayRun& r) {
    const std::string link = r.dir.file("ttyUSB0");
    EXPECT_EQ(::symlink(r.wire.path.c_str(), link.c_str()), 0);
    return link;
}

// The adapter unplugged: its device is gone, and blocks fail.
void unplug(ReplayRun& r) {
    r.wire_fd = -1;
    r.wire.close_master();
    r.wire.close_slave();
    ASSERT_TRUE(r.see("-", 1)) << r.text;
}

// And plugged in again, as the new device back, under the same link.
void plug_in_again(ReplayRun& r, const std::string& link, const Pty& back) {
    ASSERT_EQ(::symlink(back.path.c_str(), (link + ".new").c_str()), 0);
    ASSERT_EQ(::rename((link + ".new").c_str(), link.c_str()), 0);
    r.wire_fd = back.master;
}

// A port held by another program, or not ours to open, at the start: told
// once, tried again, and sending begins within the retry interval of its
// release. The program runs as nobody (root passes TIOCEXCL and every mode),
// on a link to the pty as udev makes them (a bare pts number is never waited for).
struct HeldCase {
    const char* name;
    const char* told;                    // the cause on stderr
    std::function<int(ReplayRun&)> hold; // returns what release needs
    std::function<void(ReplayRun&, int)> release;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldAtStart : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldAtStart, IsToldOnceTriedAgainAndUsedOnceFree) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as nobody";
    const HeldCase& c = GetParam();
    ReplayRun r;
    ASSERT_EQ(::chmod(r.dir.path.c_str(), 0755), 0);
    const std::string program = r.dir.file("nmea-replay");
    ASSERT_EQ(std::system(("cp '" + kProgram + "' '" + program + "' && chmod 755 '" + program + "'").c_str()), 0);
    const std::string link = link_to_wire(r);
    ASSERT_EQ(::fchmod(r.wire.slave, 0666), 0);
    r.dir.write("Valtorix.dat", "abc#");
    const int held = c.hold(r);
    r.start(program, {"--pause=200"}, {{"COM1", link}}, Spawn().with(Stdin::DevNull).stderr_pipe().nobody());
    ASSERT_TRUE(r.until([&] { return r.errors.find(c.told) != std::string::npos; }, 10000)) << r.errors;
    ASSERT_TRUE(r.see("-", 5)) << r.text;
    EXPECT_EQ(count_of(r.errors, "trying again"), 1u) << "the same cause told twice:\n" << r.errors;
    EXPECT_EQ(r.wire_bytes(), "");
    c.release(r, held);
    const auto freed = Clock::now();
    ASSERT_TRUE(r.until([&] { return r.wire_bytes().size() >= 3; }, 8000)) << "never used once free: " << r.errors;
    EXPECT_LT(Clock::now() - freed, std::chrono::milliseconds(3000 + 2000)) << "later than the retry interval";
    EXPECT_EQ(r.wire_bytes().substr(0, 3), "abc");
    ASSERT_TRUE(r.until([&] { return r.errors.find("opened at 4800,n,8,1\n") != std::string::npos; }, 2000))
        << r.errors;
    ::kill(r.child.pid, SIGTERM);
    EXPECT_EQ(r.finish(), 255) << r.text;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, HeldAtStart,
    ::testing::Values(
        HeldCase{"Locked", "holds its lock; trying again every 3 s\n",
                 [](ReplayRun& r) {
                     int fd = ::open(r.wire.path.c_str(), O_RDWR | O_NOCTTY);
                     EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
                     return fd;
                 },
                 [](ReplayRun&, int fd) { ::close(fd); }},
        HeldCase{"Exclusive", "has it in exclusive mode; trying again every 3 s\n",
                 [](ReplayRun& r) {
                     EXPECT_EQ(::ioctl(r.wire.slave, TIOCEXCL), 0);
                     return 0;
                 },
                 [](ReplayRun& r, int) { EXPECT_EQ(::ioctl(r.wire.slave, TIOCNXCL), 0); }},
        HeldCase{"PermissionDenied", "Permission denied; trying again at each block\n",
                 [](ReplayRun& r) {
                     EXPECT_EQ(::fchmod(r.wire.slave, 0600), 0);
                     return 0;
                 },
                 [](ReplayRun& r, int) { EXPECT_EQ(::fchmod(r.wire.slave, 0666), 0); }}),
    ByName());

// A device lost while running, and its return: one line each, however many
// blocks fail between.
TEST(LostAndBack, IsOneLineEach) {
    ReplayRun r;
    const std::string link = link_to_wire(r);
    r.dir.write("Valtorix.dat", "abc#");
    r.start(kProgram, {"--pause=100"}, {{"COM1", link}}, Spawn().with(Stdin::DevNull).stderr_pipe());
    ASSERT_TRUE(r.see("+", 2)) << r.text;
    EXPECT_EQ(r.errors, "");
    // Its link goes with it, as udev's does: the freed pty number may go to
    // another test's terminal at once, which a link left behind would lead to.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    unplug(r);
    ASSERT_TRUE(r.see("-", 5)) << r.text;
    EXPECT_EQ(count_of(r.errors, ": gone"), 1u) << r.errors;
    EXPECT_NE(r.errors.find("nmea-replay: COM1 is " + link + ": gone"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("waiting for it to come back\n"), std::string::npos) << r.errors;
    Pty back;
    plug_in_again(r, link, back);
    ASSERT_TRUE(r.until([&] { return r.wire_bytes().size() >= 3; }, 10000)) << r.errors;
    ASSERT_TRUE(r.until([&] { return r.errors.find("opened at") != std::string::npos; }, 2000)) << r.errors;
    r.until([] { return false; }, 500);
    EXPECT_EQ(count_of(r.errors, ": gone"), 1u) << r.errors;
    EXPECT_EQ(count_of(r.errors, "opened at 4800,n,8,1\n"), 1u) << r.errors;
    EXPECT_EQ(count_of(r.errors, "\n"), 2u) << "more than a line each:\n" << r.errors;
    ::kill(r.child.pid, SIGTERM);
    EXPECT_EQ(r.finish(), 255);
}

} // namespace

// ---- what the line itself does to the stream ---------------------------------

namespace {

// A listener that sends a stray XOFF (a receiver's reply, line noise): the
// line is a raw byte channel, so the wire goes on as before.
TEST(StrayXoff, DoesNotFreezeTheWire) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", "abc\n#");
    r.start(kProgram, {"--pause=100"}, {}, Spawn().with(Stdin::DevNull));
    ASSERT_TRUE(r.until([&] { return r.wire_bytes().size() >= 8; }, 10000)) << r.text;
    ASSERT_EQ(::write(r.wire.master, "\x13", 1), 1);
    const size_t at_xoff = r.wire_bytes().size();
    EXPECT_TRUE(r.until([&] { return r.wire_bytes().size() >= at_xoff + 5 * 4; }, 5000))
        << "the wire froze after an XOFF; the console shows " << count_of(r.text, "+") << " +";
    ::kill(r.child.pid, SIGTERM);
    EXPECT_EQ(r.finish(), 255);
}

// A UART whose output the OS still holds (RTS/CTS with the receiver not
// ready): only TIOCOUTQ tells, and a pseudo-terminal never does, so a
// preloaded stand-in answers it. The next block waits for the first to
// leave, a key ends that wait with the block counted as failed, and the
// close gives up on the held line instead of hanging.
TEST(HeldByTheOs, TheNextBlockWaitsAndAKeyEndsTheWait) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", "abc\n#def\n#");
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    r.start(kProgram, {"--pause=0"},
            {{"LD_PRELOAD", OUTQ_HELD}, {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}});
    ASSERT_TRUE(r.see("abc\n+def\n", 1, 10000)) << r.text;
    r.until([] { return false; }, 1500);
    EXPECT_EQ(r.wire_bytes(), "abc\n") << "a block was handed over while the OS still held the one before";
    EXPECT_EQ(count_of(r.text, "+"), 1u) << r.text;
    r.key();
    auto t0 = Clock::now();
    EXPECT_EQ(r.finish(5000), 0) << r.text;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3)) << "the close hung on the held line";
    EXPECT_NE(r.text.find("def\n-" + kClosedOnTerminal), std::string::npos) << r.text;
    // "abc\n" was taken (+) but the held line never sent it: said, with its count.
    EXPECT_NE(r.text.find("nmea-replay: COM1: 4 bytes taken were given up at the close: the line took no more"),
              std::string::npos)
        << r.text;
}

// ---- a stop during the close's drain ----------------------------------------

// One fix of 64 KiB on the wire: 1024 sentences of one time, 64 bytes each
// with their CR LF, checksums right.
std::string fix_of_64_kib() {
    std::string log;
    for (int i = 0; i < 1024; ++i) {
        char body[80];
        std::snprintf(body, sizeof body, "GPGGA,120000.00,%04d,%s", i, std::string(37, '0').c_str());
        unsigned char sum = 0;
        for (const char* c = body; *c != '\0'; ++c) sum ^= static_cast<unsigned char>(*c);
        char line[96];
        std::snprintf(line, sizeof line, "$%s*%02X\n", body, sum);
        log += line;
    }
    return log;
}

struct DrainStopCase {
    const char* name;
    const char* key; // typed on the console; nullptr: sig is sent
    int sig;
};

void PrintTo(const DrainStopCase& c, std::ostream* os) { *os << c.name; }

class StopInTheDrain : public ::testing::TestWithParam<DrainStopCase> {};

// The close waits for the last block to leave: 64 KiB at 4800 baud is 136 s
// (a stand-in drains the pty as such a UART would). A stop there ends the
// program at once with 255, and the next unprivileged program locks and
// opens the port at once (root passes TIOCEXCL).
TEST_P(StopInTheDrain, EndsAtOnceAndLetsGoOfThePort) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to open the port as nobody";
    const DrainStopCase& c = GetParam();
    ReplayRun r;
    ASSERT_EQ(::fchmod(r.wire.slave, 0666), 0);
    r.dir.write("fix.log", fix_of_64_kib());
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    r.start(kProgram, {"--by-fix", "fix.log"},
            {{"LD_PRELOAD", OUTQ_HELD}, {"OUTQ_BYTES_PER_S", "480"},
             {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}});
    ASSERT_TRUE(r.see("+", 1, 10000)) << r.text.substr(0, 300);
    // More than the OS's buffer takes at once: the rest follows as it has
    // room, while the replay sleeps.
    ASSERT_TRUE(r.until([&] { return r.wire_bytes().size() >= 65536; }, 10000))
        << r.wire_bytes().size() << " bytes on the wire";
    EXPECT_EQ(r.wire_bytes().size(), 65536u) << "not the one fix of 64 KiB";
    r.key(); // ends the replay: the close waits for the line
    r.until([] { return false; }, 500);
    ASSERT_TRUE(r.child.running()) << "the close did not wait for the line: " << r.text.substr(r.text.size() - 100);
    EXPECT_EQ(r.text.find(kClosed), std::string::npos) << "closed before the line had drained";
    const auto t0 = Clock::now();
    if (c.key != nullptr) r.key(c.key);
    else ::kill(r.child.pid, c.sig);
    EXPECT_EQ(r.finish(5000), 255) << r.text;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1)) << "the stop did not end the drain at once";
    EXPECT_EQ(r.text.find(kClosed), std::string::npos) << "a stop is no close";
    int rc = as_nobody([&] {
        int fd = ::open(r.wire.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return errno == EBUSY ? 16 : 1;
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0) << "16: still in exclusive mode; 2: still locked; 1: not opened";
}

INSTANTIATE_TEST_SUITE_P(Stops, StopInTheDrain,
                         ::testing::Values(DrainStopCase{"CtrlC", "\x03", 0},
                                           DrainStopCase{"CtrlBackslash", "\x1c", 0},
                                           DrainStopCase{"Sigterm", nullptr, SIGTERM},
                                           DrainStopCase{"Sighup", nullptr, SIGHUP}),
                         ByName());

// A device that goes and comes back (a USB adapter replugged) is a new
// device with its own settings, 9600 baud and cooked: it gets the line the
// program runs again, or the receiver reads garbage.
TEST(Replug, TheDeviceThatComesBackGetsTheLineAgain) {
    ReplayRun r;
    const std::string link = link_to_wire(r);
    r.dir.write("Valtorix.dat", "abc\n#");
    r.start(kProgram, {}, {{"COM1", link}}, Spawn().with(Stdin::DevNull));
    ASSERT_TRUE(r.see("+", 2)) << r.text;
    unplug(r);

    Pty back; // plugged in again: a new device with the kernel's defaults
    struct termios cooked{};
    ASSERT_EQ(::tcgetattr(back.slave, &cooked), 0);
    cfsetospeed(&cooked, B9600);
    cfsetispeed(&cooked, B9600);
    cooked.c_lflag |= ICANON | ECHO;
    cooked.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(::tcsetattr(back.slave, TCSANOW, &cooked), 0);
    plug_in_again(r, link, back);
    r.chunks.clear();
    ASSERT_TRUE(r.until([&] { return r.wire_bytes().size() >= 8; }, 10000)) << "not taken when it came back";
    struct termios t{};
    ASSERT_EQ(::tcgetattr(back.slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B4800)) << "the device that came back runs at its own speed";
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), tcflag_t(0)) << "not raw";
    EXPECT_EQ(t.c_oflag & OPOST, tcflag_t(0)) << "not raw";
    EXPECT_EQ(r.wire_bytes().substr(0, 8), "abc\nabc\n") << "line feeds were translated";
    ::kill(r.child.pid, SIGTERM);
    EXPECT_EQ(r.finish(), 255);
}

// ---- a stop lets go of the port ----------------------------------------------

struct StopCase {
    const char* name;
    int sig;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class AStop : public ::testing::TestWithParam<StopCase> {};

// Ctrl+C, systemctl stop, a closed terminal: status 255 without the close,
// and the next unprivileged program (root passes TIOCEXCL) opens the port at
// once. The line stays raw, and without HUPCL, so that the exit's last
// close of the device does not drop DTR and reset the receiver.
TEST_P(AStop, LetsGoOfThePortForAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to open the port as nobody";
    ReplayRun r;
    ASSERT_EQ(::fchmod(r.wire.slave, 0666), 0);
    struct termios hupcl{};
    ASSERT_EQ(::tcgetattr(r.wire.slave, &hupcl), 0);
    hupcl.c_cflag |= HUPCL;
    ASSERT_EQ(::tcsetattr(r.wire.slave, TCSANOW, &hupcl), 0);
    r.dir.write("Valtorix.dat", "abc#");
    r.start(kProgram, {}, {}, Spawn().with(Stdin::DevNull));
    ASSERT_TRUE(r.see("+", 1)) << r.text;
    ::kill(r.child.pid, GetParam().sig);
    EXPECT_EQ(r.finish(), 255) << r.text;
    int rc = as_nobody([&] {
        int fd = ::open(r.wire.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return errno == EBUSY ? 16 : 1;
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0) << "16: still in exclusive mode; 2: still locked; 1: not opened";
    struct termios t{};
    ASSERT_EQ(::tcgetattr(r.wire.slave, &t), 0);
    EXPECT_EQ(t.c_cflag & HUPCL, tcflag_t(0)) << "DTR drops when the exit closes the port";
    EXPECT_EQ(t.c_oflag & OPOST, tcflag_t(0)) << "a stop leaves the line as it is";
}

INSTANTIATE_TEST_SUITE_P(Signals, AStop,
                         ::testing::Values(StopCase{"Sigterm", SIGTERM}, StopCase{"Sigint", SIGINT},
                                           StopCase{"Sighup", SIGHUP}),
                         ByName());

} // namespace

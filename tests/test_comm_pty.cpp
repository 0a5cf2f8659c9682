// The comm layer and the channel against real pseudo-terminals: the line
// they set, whose terminal they refuse, a device that comes later, a link
// swapped under a reconnect, and the port let go at every end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "app/settings.h"
#include "output/ends.h"
#include "output/serial_output.h"
#include "serial/comm.h"
#include "serial/tty_use_linux.h"
#include "tests/named.h"
#include "tests/pty_util.h"

using testpty::Pty;

namespace {

// Waits until at least `want` bytes have come from the master or `ms` has run out, and returns
// whatever came. A shortfall therefore shows in the caller's comparison, and a call with a short
// time that expects "" proves silence.
std::string read_master(int master, size_t want, int ms = 3000) {
    std::string got;
    testpty::collect_until({{master, &got}}, [&] { return got.size() >= want; }, std::chrono::milliseconds(ms));
    return got;
}

// Settings belong to the terminal and not to a descriptor, so the test's own slave descriptor
// shows what the layer set through another one. The struct starts zeroed, so a read that fails
// gives all-zero flags.
struct termios line_of(int fd) {
    struct termios t{};
    ::tcgetattr(fd, &t);
    return t;
}

// Compares the four flag words only; the control characters in c_cc are not looked at.
bool same_termios(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag;
}

// The port as the classic settings ask for it, at another name and speed.
SerialOptions on(const std::string& port, uint32_t baud = 4800) {
    // Data bits, parity, stop bits and queue size come from default-constructed Settings. The
    // tests that expect ",n,8,1" in describe() lean on those defaults.
    const Settings s;
    return SerialOptions{port, baud, s.data_bits, s.parity, s.stop_bits, s.out_queue()};
}

// Joins the lines so that one find() can search the whole explanation, whichever line holds the
// phrase.
std::string all_of(const std::vector<std::string>& lines) {
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
}

// 1 when the terminal is in exclusive mode, 0 when it is not, -1 when the ioctl fails. A check
// against 0 thus also fails when the terminal could not be asked.
int exclusive(int fd) {
    int on = -1;
    return ::ioctl(fd, TIOCGEXCL, &on) == 0 ? on : -1;
}

// Runs fn in a child, as nobody when asked (root passes TIOCEXCL and every
// permission); its exit status, 125 when it could not become nobody.
int in_child(const std::function<int()>& fn, bool as_nobody = false) {
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes stdio buffers copied by the fork. Only the low 8 bits of fn's result reach the
    // parent, so codes must stay below 256.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The user is changed last: once setuid has given up root, the process may no longer
        // change its groups.
        if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(125);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus its number, so SIGKILL (9) is seen as 137 and not
    // mistaken for one of the small codes the children return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives each test a fresh pty and names it through COM1. The variable is process-wide and
// inherited over fork, so children can open "COM1" too, and TearDown must remove it before the
// next test.
struct ChannelOnPty : ::testing::Test {
    Pty pty;
    void SetUp() override {
        ASSERT_FALSE(pty.path.empty());
        ::setenv("COM1", pty.path.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("COM1"); }
};

// The termios constant is listed beside the number because the two need not be equal: cfgetospeed
// returns the constant, while describe() prints the number.
struct LineCase {
    const char* port; // "<pty>": the pty's own path
    uint32_t baud;
    speed_t speed;
};

class LineOnPty : public ChannelOnPty, public ::testing::WithParamInterface<LineCase> {};

// Puts flags on the line that differ from the wanted result, opens the port, and reads the
// settings back through the test's own descriptor. Without that preparation, a HUPCL that is clear
// or a CRTSCTS that is set would say nothing about the open.
TEST_P(LineOnPty, OpenSetsARawLineAtTheSpeedAndKeepsFlowControl) {
    const LineCase& c = GetParam();
    struct termios before = line_of(pty.slave);
    before.c_cflag |= CRTSCTS | HUPCL; // a pty starts without HUPCL, a UART with it
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &before), 0);
    // The pty's path is known only at run time, so the table carries a marker that is replaced
    // here.
    const std::string port = std::string(c.port) == "<pty>" ? pty.path : c.port;

    auto out = make_serial_output(on(port, c.baud));
    ASSERT_EQ(out->open(), OutStep::NONE) << all_of(out->explain());
    EXPECT_EQ(out->describe(), port + ":" + std::to_string(c.baud) + ",n,8,1");
    struct termios t = line_of(pty.slave);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), tcflag_t(0));
    // With output processing on, each LF would leave as CR LF and the block would no longer arrive
    // as handed over.
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), tcflag_t(0));
    // Echo would send received bytes back out on the line, and ISIG would let a received control
    // character raise a signal.
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), tcflag_t(0));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(0)) << "a stray XOFF would freeze the line";
    // CLOCAL makes the line ignore the modem's carrier signal, and CREAD enables its receiver.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & HUPCL, tcflag_t(0)) << "an end without a close would drop DTR";
    EXPECT_NE(t.c_cflag & CRTSCTS, tcflag_t(0)) << "flow control set before the open was dropped";
    EXPECT_TRUE(out->close());
}

INSTANTIATE_TEST_SUITE_P(Ports, LineOnPty,
                         ::testing::Values(LineCase{"COM1", 4800, B4800}, LineCase{"<pty>", 38400, B38400},
                                           LineCase{"<pty>", 115200, B115200}),
                         [](const ::testing::TestParamInfo<LineCase>& i) {
                             // Test names may hold only letters, digits and underscores, so the
                             // path itself cannot be used. "COM1" at 4800 becomes Com1At4800, and
                             // the marker at 38400 becomes PathAt38400.
                             return std::string(i.param.port[0] == 'C' ? "Com1At" : "PathAt") +
                                    std::to_string(i.param.baud);
                         });

TEST_F(ChannelOnPty, BlockArrivesByteForByteWithLineFeedsAlone) {
    auto out = make_serial_output(on("COM1"));
    ASSERT_EQ(out->open(), OutStep::NONE);
    std::string block = "$GPGGA,1*00\n$GPRMC,2*00\n";
    // Two sentences of 12 bytes and 256 single values make 280 bytes. The length has to be passed
    // along, because the NUL among them would end a C string.
    for (int b = 0; b < 256; ++b) block += char(b); // every byte value, CR and NUL among them
    EXPECT_EQ(out->hand_over(block.data(), int32_t(block.size())), int32_t(block.size()));
    // Reading stops once 280 bytes are there, yet an inserted CR is still caught: it shifts what
    // follows, so the strings differ.
    EXPECT_EQ(read_master(pty.master, block.size()), block);
}

// Both outputs live in one process, so the second open must be refused even though the holder is
// the same program. The last read shows that the first still works and that "xyz" never came ahead
// of "abc".
TEST_F(ChannelOnPty, SecondOpenOfAHeldPortFailsAndLeavesTheFirstUntouched) {
    auto first = make_serial_output(on("COM1"));
    ASSERT_EQ(first->open(), OutStep::NONE);
    auto second = make_serial_output(on("COM1"));
    EXPECT_EQ(second->open(), OutStep::OPEN);
    EXPECT_NE(all_of(second->explain()).find("in use"), std::string::npos) << all_of(second->explain());
    EXPECT_LE(second->hand_over("xyz", 3), 0) << "a port held by another is not waited for";
    EXPECT_EQ(first->hand_over("abc", 3), 3);
    EXPECT_EQ(read_master(pty.master, 3), "abc");
}

TEST_F(ChannelOnPty, PortLockedByAnotherProgramCannotBeOpened) {
    // O_NOCTTY keeps this open from making the pty the test program's controlling terminal.
    int other = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0); // as picocom or tio hold a port
    EXPECT_EQ(OpenComm("COM1", 2000), IE_HARDWARE);
    EXPECT_EQ(comm_last_failure().cause, CommCause::HELD_LOCK);
    // A flock belongs to the open file description, not to the process. It therefore conflicts
    // with a second open in this same process, and the holder reported is the test itself.
    EXPECT_EQ(comm_last_failure().holder_pid, int(::getpid()));
    ::close(other);
    // Closing the only descriptor of that open dropped its lock, so the same name must open now.
    // This also shows that the refused attempt left nothing held behind.
    int16_t id = OpenComm("COM1", 2000);
    EXPECT_GE(id, 0) << "the lock was not given back";
    CloseComm(id);
}

TEST_F(ChannelOnPty, WriteAfterTheListenerWentAwayFailsWithoutASignal) {
    auto out = make_serial_output(on("COM1"));
    ASSERT_EQ(out->open(), OutStep::NONE);
    // Only the master goes; the test keeps its slave descriptor. The first write meets the loss,
    // and the second comes when the layer has already been told of it, so neither may report
    // success.
    pty.close_master();
    EXPECT_LE(out->hand_over("abc", 3), 0);
    EXPECT_LE(out->hand_over("abc", 3), 0);
    uint32_t n = 77;
    EXPECT_FALSE(out->queued(&n));
}

TEST_F(ChannelOnPty, CloseRestoresThePortsOwnSettings) {
    struct termios before = line_of(pty.slave);
    // This precondition gives the test its meaning: had the pty been raw from the start, restored
    // settings could not be told from settings left raw.
    ASSERT_NE(before.c_oflag & OPOST, tcflag_t(0)); // a fresh pty post-processes output
    auto out = make_serial_output(on("COM1"));
    ASSERT_EQ(out->open(), OutStep::NONE);
    EXPECT_TRUE(out->close());
    EXPECT_TRUE(same_termios(line_of(pty.slave), before));
    EXPECT_FALSE(out->close()) << "a closed port must not close again";
}

// SetCommState gets only the DCB, so GetCommState has to fill in which port it is for.
// BuildCommDCB then changes just the line fields. It accepts the 7E1 string, so the refusal comes
// from the device's side.
TEST_F(ChannelOnPty, SettingThatDoesNotTakeIsRefused) {
    // A pseudo-terminal always runs 8 bits without parity: asking for 7E1
    // must be caught by the read-back, not reported as done.
    int16_t id = OpenComm("COM1", 2000);
    ASSERT_GE(id, 0);
    DCB dcb;
    ASSERT_EQ(GetCommState(id, &dcb), 0);
    ASSERT_EQ(BuildCommDCB("COM1:9600,e,7,1", &dcb), 0);
    EXPECT_LT(SetCommState(&dcb), 0);
    CloseComm(id);
}

struct Unopenable {
    const char* port;
    const char* says; // in explain()
};

void PrintTo(const Unopenable& u, std::ostream* os) { *os << u.port; }

class UnopenablePort : public ::testing::TestWithParam<Unopenable> {};

// Whatever the reason for the failed open, the object stays usable: each block fails, and close()
// returns false because there was no open port to close. That holds as well for the missing
// device, which is still being waited for.
TEST_P(UnopenablePort, OpenFailsThenEveryBlockFailsAndTheCloseToo) {
    const Unopenable& u = GetParam();
    auto out = make_serial_output(on(u.port));
    EXPECT_EQ(out->open(), OutStep::OPEN);
    EXPECT_NE(all_of(out->explain()).find(u.says), std::string::npos) << all_of(out->explain());
    EXPECT_LE(out->hand_over("abc", 3), 0);
    EXPECT_FALSE(out->close());
}

// The names fail in different ways: a path that does not exist, a character device that is no
// terminal, a directory, the pty multiplexer, and a COM name outside the range. Without a name
// generator the cases are numbered, and PrintTo shows the port.
INSTANTIATE_TEST_SUITE_P(Devices, UnopenablePort,
                         ::testing::Values(Unopenable{"/nonexistent/ttyUSB7", "waiting for it to appear"},
                                           Unopenable{"/dev/null", "not a serial line"},
                                           Unopenable{"/tmp", "Is a directory"},
                                           Unopenable{"/dev/ptmx", "master side"},
                                           Unopenable{"COM12", "not a port name"}));

TEST(CommLayer, QueryOnAnIdNeverOpenedReportsAnEmptyQueueAndFails) {
    // One id is negative and one is large; 0 and 7 could be ids of ports but are not open here. Id
    // 0 counts on earlier tests having closed what they opened.
    for (int16_t id : {int16_t(-1), int16_t(0), int16_t(7), int16_t(500)}) {
        COMSTAT st;
        // Starts at a value that is not zero, so the check below passes only if the failing call
        // itself clears the count.
        st.cbOutQue = 99;
        EXPECT_LT(GetCommError(id, &st), 0) << id;
        EXPECT_EQ(st.cbOutQue, 0) << id;
        EXPECT_LT(WriteComm(id, "x", 1), 0) << id;
        EXPECT_LT(CloseComm(id), 0) << id;
    }
}

// The ports are written in the opposite order to their opening, so bytes sent by order of use
// instead of by port would end up on the wrong master.
TEST(CommLayer, TwoPortsAtOnceEachGetTheirOwnBytes) {
    Pty a, b;
    auto one = make_serial_output(on(a.path));
    auto two = make_serial_output(on(b.path));
    ASSERT_EQ(one->open(), OutStep::NONE);
    ASSERT_EQ(two->open(), OutStep::NONE);
    EXPECT_EQ(two->hand_over("2", 1), 1);
    EXPECT_EQ(one->hand_over("1", 1), 1);
    EXPECT_EQ(read_master(b.master, 1), "2");
    EXPECT_EQ(read_master(a.master, 1), "1");
}

TEST(CommLayer, SpeedsAreTheTermiosOnes) {
    for (uint32_t b : {50u, 4800u, 38400u, 115200u, 460800u, 4000000u}) EXPECT_TRUE(comm_baud_supported(b)) << b;
    // 0 is refused although termios has a B0, which asks for a hang-up and is no speed. 4000001
    // lies one above the highest speed accepted here, so a nearby value is not rounded to a known
    // one.
    for (uint32_t b : {0u, 12345u, 4800000u, 4000001u}) EXPECT_FALSE(comm_baud_supported(b)) << b;
}

// ---- whose terminal ------------------------------------------------------

// A session whose controlling terminal the pty is, led by sleep.
struct Session {
    pid_t pid = -1;
    // The child starts a session without a terminal, takes the pty as its controlling terminal
    // through the inherited slave descriptor, and becomes sleep, which keeps the session. The
    // constructor returns only when the kernel names that session or after 400 looks 5 ms apart,
    // about 2 seconds. Without the wait, a test could open the pty while it was still free.
    explicit Session(Pty& pty) {
        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::ioctl(pty.slave, TIOCSCTTY, 0);
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pid_t sid = 0; // the master side tells which session owns the terminal
        for (int i = 0; i < 400 && !(::ioctl(pty.master, TIOCGSID, &sid) == 0 && sid == pid); ++i) ::usleep(5000);
    }
    ~Session() { end(); }
    // Killing the leader ends the session and frees the pty; waiting for it makes sure this has
    // happened on return. May be called more than once, as the destructor calls it again after an
    // explicit end().
    void end() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // Must be reset for the second call. The test for a positive pid also matters after a
        // failed fork: kill(-1, SIGKILL) would go to every process this one may signal.
        pid = -1;
    }
};

TEST_F(ChannelOnPty, ASessionsTerminalIsRefusedAtTheFirstOpenAndAPlainPtyTaken) {
    struct termios before = line_of(pty.slave);
    Session session(pty);
    pid_t sid = 0;
    ASSERT_EQ(::ioctl(pty.master, TIOCGSID, &sid), 0);
    ASSERT_EQ(sid, session.pid);
    auto out = make_serial_output(on("COM1"));
    EXPECT_EQ(out->open(), OutStep::OPEN);
    EXPECT_EQ(out->explain(), std::vector<std::string>{"nmea-replay: COM1 is " + pty.path +
                                                       ": it is the terminal of session " +
                                                       std::to_string(session.pid) + " (sleep); not opened"});
    EXPECT_LE(out->hand_over("abc", 3), 0);
    // Allows 200 ms for a stray byte. The block handed over after the refusal must not reach the
    // session's screen.
    EXPECT_EQ(read_master(pty.master, 1, 200), "");
    EXPECT_TRUE(same_termios(line_of(pty.slave), before)) << "the session's terminal was changed";
    // The refusal has to come before the port is claimed: exclusive mode left on would keep others
    // from opening the session's terminal.
    EXPECT_EQ(exclusive(pty.slave), 0);

    session.end(); // now it is a plain pty again
    auto again = make_serial_output(on("COM1"));
    EXPECT_EQ(again->open(), OutStep::NONE) << all_of(again->explain());
}

// Opens each name as the port in a child whose terminal the pty is (its
// controlling terminal, or with no_ctty only its stdin, stdout and stderr);
// for each: 0 refused as our own terminal, 1 opened, 2 refused otherwise.
std::string own_terminal_verdicts(Pty& pty, const std::vector<std::string>& names, bool no_ctty) {
    // The verdicts travel through a pipe because the child's stdin, stdout and stderr become the
    // pty under test.
    int p[2];
    if (::pipe(p) != 0) return "";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        ::setsid();
        // After setsid the child has no controlling terminal. With no_ctty it stays so, and the
        // pty can be known as its own only by the three standard descriptors.
        if (!no_ctty) ::ioctl(pty.slave, TIOCSCTTY, 0);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(pty.slave, fd);
        for (const std::string& name : names) {
            auto out = make_serial_output(on(name));
            char v = '1';
            // '1' stands if the open succeeds. A failed open becomes '0' only when the explanation
            // gives the expected reason, so a refusal for another cause cannot pass as the right
            // one.
            if (out->open() != OutStep::NONE)
                v = all_of(out->explain()).find("this program's own terminal; not opened") != std::string::npos ? '0'
                                                                                                            : '2';
            if (::write(p[1], &v, 1) != 1) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(p[1]);
    // Reading goes on until end of file, which comes when the child exits. The parent had to close
    // its own write end first, or the loop would never finish.
    std::string got;
    char c;
    while (::read(p[0], &c, 1) == 1) got += c;
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    return got;
}

TEST_F(ChannelOnPty, OurOwnTerminalIsRefusedThroughEachOfItsNames) {
    struct termios before = line_of(pty.slave);
    const std::vector<std::string> names = {"/dev/tty", pty.path, "/proc/self/fd/0", "/dev/stdout", "/dev/stderr"};
    EXPECT_EQ(own_terminal_verdicts(pty, names, false), "00000");
    // /dev/tty is left out, as it names the controlling terminal and this child has none.
    const std::vector<std::string> without_ctty = {pty.path, "/proc/self/fd/0", "/dev/stdout"};
    EXPECT_EQ(own_terminal_verdicts(pty, without_ctty, true), "000");
    EXPECT_TRUE(same_termios(line_of(pty.slave), before)) << "our own terminal was changed";
    // The counter-check: a rule that refused every pty would also give the zeros above.
    Pty other;
    EXPECT_EQ(own_terminal_verdicts(pty, {other.path}, false), "1") << "another plain pty must be taken";
}

// Under hidepid=2 an ordinary user sees no other user's process: whether a
// device is some session's terminal is then the kernel's answer, not /proc's.
struct HiddenCase {
    const char* name;
    uid_t owner;   // of the pty
    mode_t mode;
    int held_by;   // -1: nobody's terminal; else the uid of a session that has it as its terminal
    bool taken;
    OsTtyUse by_proc; // what /proc alone says, where the kernel cannot be asked
};

void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }

class UnderHidepid : public ChannelOnPty, public ::testing::WithParamInterface<HiddenCase> {};

TEST_P(UnderHidepid, AFreeDeviceIsTakenAndASessionsTerminalIsNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a /proc with hidepid";
    const HiddenCase& c = GetParam();
    // The owner and mode decide whether the child, running as user 65534, may open the device, and
    // with that how much /proc alone can tell it.
    ASSERT_EQ(::fchown(pty.slave, c.owner, 0), 0);
    ASSERT_EQ(::fchmod(pty.slave, c.mode), 0);
    pid_t holder = -1; // a session of its own whose controlling terminal the pty is
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    if (c.held_by >= 0) {
        holder = ::fork();
        if (holder == 0) {
            // The session is made first and the user changed before the terminal is opened, so
            // both the session and its open belong to held_by. For held_by 0 the process simply
            // stays root.
            if (::setsid() < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(gid_t(c.held_by)) != 0 ||
                ::setuid(uid_t(c.held_by)) != 0)
                ::_exit(1);
            int t = ::open(pty.path.c_str(), O_RDWR); // a session leader's first terminal becomes its own
            if (t < 0 || ::write(ready[1], "r", 1) != 1) ::_exit(1);
            // A program, as a login shell is: the exec makes it readable to
            // its user again after the change of user.
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(1);
        }
        char r = 0;
        ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the session did not take its terminal";
        ::usleep(100000); // and has become the program
    }
    // Started as root, because the mount needs it; the child drops to nobody by itself afterwards.
    int rc = in_child([&] {
        // A mount namespace of its own, made private throughout, keeps the hidepid mount from
        // spreading to the system's /proc. 77 means it could not be set up, which skips the test
        // and does not fail it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", 0, "hidepid=2") != 0)
            return 77;
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 125;
        const int fd = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        int sid = 0;
        std::string leader;
        // If the device cannot be opened here, the expected verdict is put in, so this step passes
        // and the real open below decides.
        const OsTtyUse judged = fd >= 0 ? linux_tty_use_by_proc(fd, &sid, &leader) : c.by_proc;
        // Tells the parent which verdict came instead, as 40 plus the enum's value, clear of the
        // other exit codes.
        if (judged != c.by_proc) return 40 + int(judged);
        if (fd >= 0) ::close(fd);
        auto out = make_serial_output(on("COM1"));
        const OutStep step = out->open();
        if (step == OutStep::NONE) return 10;
        const std::string said = all_of(out->explain());
        return step == OutStep::OPEN && said.find("it is the terminal of") != std::string::npos ? 20 : 30;
    });
    if (holder > 0) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
    ::close(ready[0]);
    ::close(ready[1]);
    if (rc == 77) GTEST_SKIP() << "could not mount /proc with hidepid here";
    EXPECT_EQ(rc, c.taken ? 10 : 20)
        << "10: taken; 20: refused as a session's terminal; 30: refused otherwise; 40 + n: /proc alone judged it OsTtyUse n";
}

// The second and fourth cases have the same owner and mode, and /proc alone says HIDDEN for both.
// Yet the free pty must be taken (10) and root's terminal refused (20), so the difference has to
// come from the kernel's answer.
INSTANTIATE_TEST_SUITE_P(
    Devices, UnderHidepid,
    // /proc alone: a device only the user may open is judged by the user's
    // own processes, which hidepid shows; any other is not taken for free.
    ::testing::Values(HiddenCase{"OwnPtyOnlyTheUserMayOpen", 65534, 0600, -1, true, OsTtyUse::FREE},
                      HiddenCase{"AFreePtyOthersMayOpenToo", 0, 0666, -1, true, OsTtyUse::HIDDEN},
                      HiddenCase{"TheTerminalOfAnotherSessionOfTheUser", 65534, 0600, 65534, false, OsTtyUse::SESSION},
                      HiddenCase{"TheTerminalOfARootSessionItCannotSee", 0, 0666, 0, false, OsTtyUse::HIDDEN}),
    ByName());

// ---- a device that comes later ---------------------------------------------

TEST(DeviceThatComesLater, BlocksFailUntilItAppearsThenItRunsWithTheLineAsked) {
    testpty::TempDir dir;
    const std::string link = dir.file("gps");
    auto out = make_serial_output(on(link, 4800));
    EXPECT_EQ(out->open(), OutStep::OPEN);
    EXPECT_EQ(out->explain().at(0),
              "nmea-replay: " + link + ": No such file or directory; waiting for it to appear");
    // Three seconds at a try every 250 ms make about 12 tries; asking for 10 below leaves room for
    // a slow machine. None of these blocks may turn up later, which the exact read from the master
    // confirms.
    auto made = testpty::Clock::now() + std::chrono::seconds(3);
    int failed = 0;
    while (testpty::Clock::now() < made) {
        EXPECT_LE(out->hand_over("x", 1), 0);
        ++failed;
        ::usleep(250000);
    }
    EXPECT_GE(failed, 10);

    Pty later;
    struct termios t = line_of(later.slave);
    // A speed other than the 4800 asked for, so that the check afterwards shows the layer set the
    // line and did not just find it so.
    cfsetospeed(&t, B9600);
    cfsetispeed(&t, B9600);
    t.c_cflag |= CRTSCTS;
    ASSERT_EQ(::tcsetattr(later.slave, TCSANOW, &t), 0);
    ASSERT_EQ(::symlink(later.path.c_str(), link.c_str()), 0);
    int32_t rc = -1;
    // Up to 20 tries 50 ms apart, about a second. A block is offered only when the port reports an
    // empty queue, and the loop ends with the first one accepted, so the sentence is sent once.
    for (int i = 0; i < 20 && rc <= 0; ++i) {
        uint32_t n = 0;
        if (out->queued(&n) && n == 0) rc = out->hand_over("$GPGGA\n", 7);
        if (rc <= 0) ::usleep(50000);
    }
    EXPECT_EQ(rc, 7) << "the device was not taken once it appeared";
    EXPECT_EQ(read_master(later.master, 7), "$GPGGA\n");
    struct termios now = line_of(later.slave);
    EXPECT_EQ(cfgetospeed(&now), B4800);
    // One masked comparison covers three things: 8 data bits, no parity and one stop bit.
    EXPECT_EQ(now.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
    EXPECT_NE(now.c_cflag & CRTSCTS, tcflag_t(0)) << "flow control must stay as the device has it";
    EXPECT_EQ(now.c_oflag & OPOST, tcflag_t(0)) << "the device that came was not made raw";
    EXPECT_EQ(exclusive(later.slave), 1);
    EXPECT_EQ(out->describe(), link + ":4800,n,8,1");
    EXPECT_TRUE(out->close());
}

TEST_F(ChannelOnPty, ADeviceRefusedForPermissionIsTriedAgainAndTakenOnceItMayBeOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user the device refuses";
    // Owned by root with mode 0600, the device refuses the child, which runs as user 65534, until
    // the mode is opened up below.
    ASSERT_EQ(::fchown(pty.slave, 0, 0), 0);
    ASSERT_EQ(::fchmod(pty.slave, 0600), 0);
    testpty::TempDir dir; // root's link to it, as udev's by-id links are (a bare pts number is never waited for)
    // The child must be able to pass through the directory as another user; otherwise the link
    // itself would be out of its reach, whatever the device's mode.
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const std::string link = dir.file("ttyUSB0");
    ASSERT_EQ(::symlink(pty.path.c_str(), link.c_str()), 0);
    ::setenv("COM1", link.c_str(), 1);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(go[1]);
        // The user is changed before the output is made and opened, so the open is judged by
        // nobody's permissions. Each later step has its own exit code, which the parent's last
        // message explains.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
        auto out = make_serial_output(on("COM1"));
        if (out->open() != OutStep::OPEN) ::_exit(1);
        std::string said = all_of(out->explain());
        if (said.find("Permission denied; trying again at each block") == std::string::npos) ::_exit(2);
        if (out->hand_over("abc", 3) > 0) ::_exit(3); // still refused
        char c;
        // Holds the child until the parent has changed the mode; end of file without the byte
        // gives 4. The loop then tries for up to 100 times 50 ms, about 5 seconds, which the
        // parent's 8-second read outlasts.
        if (::read(go[0], &c, 1) != 1) ::_exit(4); // the device is opened up now
        for (int i = 0; i < 100; ++i, ::usleep(50000))
            if (out->hand_over("abc", 3) == 3) ::_exit(all_of(out->take_notes()).find("opened at") == std::string::npos ? 6 : 0);
        ::_exit(5);
    }
    ::close(go[0]);
    ::usleep(300000);
    // The mode is changed before the byte is sent, so the child's loop never starts while the
    // device still refuses it.
    ASSERT_EQ(::fchmod(pty.slave, 0666), 0);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    EXPECT_EQ(read_master(pty.master, 3, 8000), "abc") << "the device was not taken once it could be opened";
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which no exit code can equal.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
        << "1: opened; 2: explained wrongly; 3: taken while refused; 5: never taken; 6: not told";
}

// ---- a link swapped during the reconnects ----------------------------------

TEST(LinkSwappedInALoop, NeverLeadsAReconnectToAnotherPty) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of two other users";
    testpty::TempDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0); // anyone may swap links here
    const std::string link = dir.file("gps");
    Pty wrong; // another user's pty: nothing may ever reach it
    // The link is made under a temporary name, given its owner, and only then renamed into place.
    // The rename replaces the old link in one step, so the name is never missing and never seen
    // owned by root. Root's links are followed, so a wrong link seen before its lchown would break
    // the test's premise. lchown changes the link itself, not the pty it points to.
    auto make_link = [&](const std::string& target, uid_t owner, const char* tmp) {
        const std::string t = dir.file(tmp);
        ::unlink(t.c_str());
        return ::symlink(target.c_str(), t.c_str()) == 0 && ::lchown(t.c_str(), owner, owner) == 0 &&
               ::rename(t.c_str(), link.c_str()) == 0;
    };
    auto right = std::make_unique<Pty>();
    std::mutex m;
    std::string right_path = right->path;
    ASSERT_TRUE(make_link(right_path, 1000, "right.tmp"));
    auto out = make_serial_output(on(link));
    ASSERT_EQ(out->open(), OutStep::NONE) << all_of(out->explain());

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) {
            make_link(wrong.path, 65534, "wrong.tmp");
            std::string target;
            {
                std::lock_guard<std::mutex> l(m);
                target = right_path;
            }
            make_link(target, 1000, "right.tmp");
        }
    });
    int reconnects = 0, attempts = 0;
    bool connected = true;
    std::string leaked;
    // Between the thread's start and its join only EXPECT checks are used. An ASSERT would return
    // from the test with the thread still joinable, and its destructor would then end the whole
    // program.
    for (int cycle = 0; cycle < 40; ++cycle) {
        // The line goes away and comes back under the same name: a hang-up
        // keeps the pty's number ours, so no other test's pty can take it.
        EXPECT_EQ(::ioctl(right->slave, TIOCVHANGUP), 0);
        // A layer still on the line finds it gone (one that lost it in the
        // last cycle may reopen it here, which is right).
        if (connected) {
            EXPECT_LE(out->hand_over("-", 1), 0);
        }
        right->close_slave(); // ours is hung up too: open it anew
        right->slave = ::open(right->path.c_str(), O_RDWR | O_NOCTTY);
        connected = false;
        // A try that finds the wrong link is refused and the next one looks again; after 400 tries
        // the cycle counts as not reconnected.
        for (int i = 0; i < 400 && !connected; ++i) {
            ++attempts;
            connected = out->hand_over("ok", 2) == 2;
        }
        reconnects += connected ? 1 : 0;
        testpty::drain(wrong.master, leaked);
    }
    // The swapper uses locals of this test by reference, so it must have ended before they go out
    // of scope.
    stop = true;
    swapper.join();
    // Once more after the last cycle, for bytes that came since the loop's final look.
    testpty::drain(wrong.master, leaked);
    EXPECT_EQ(leaked, "") << "a reconnect followed the swapped link";
    // Half of the 40 cycles is enough, as the swapping decides how many tries meet the right link.
    // The floor keeps the leak check from passing merely because nothing ever reconnected.
    EXPECT_GE(reconnects, 20) << "the right line came back " << reconnects << " times in " << attempts << " tries";
}

// ---- every end lets go of the port -----------------------------------------

enum class End { RELEASE, SIGNAL_PATH, CLOSE };

class EveryEnd : public ChannelOnPty, public ::testing::WithParamInterface<End> {};

TEST_P(EveryEnd, LeavesNoExclusiveModeAndNoLock) {
    auto out = make_serial_output(on("COM1"));
    ASSERT_EQ(out->open(), OutStep::NONE);
    ASSERT_EQ(exclusive(pty.slave), 1) << "the port was not held exclusively";
    // Opened while the port is in exclusive mode, which the kernel allows only to a privileged
    // process. The same descriptor then tries the lock before and after the end.
    int other = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the port was not locked";
    // Taken while the port is open and raw, as the state that release and the signal path must
    // leave behind.
    struct termios raw = line_of(pty.slave);
    switch (GetParam()) {
    case End::RELEASE: out->release(); break;
    case End::SIGNAL_PATH: output_ends_at_signal(); break; // what the open added
    case End::CLOSE: EXPECT_TRUE(out->close()); break;
    }
    EXPECT_EQ(exclusive(pty.slave), 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock was kept";
    ::flock(other, LOCK_UN);
    ::close(other);
    // close() is left out because it puts the port's earlier settings back, so there the line is
    // meant to differ from the raw one.
    if (GetParam() != End::CLOSE) {
        EXPECT_TRUE(same_termios(line_of(pty.slave), raw)) << "a stop must leave the line as it is";
    }
    // Root may open even an exclusive terminal, so only a child running as nobody can show that
    // the mode is gone. The 0666 rules out a plain permission error; 16 then means still
    // exclusive, 1 another error.
    if (::geteuid() == 0) {
        ASSERT_EQ(::fchmod(pty.slave, 0666), 0);
        int rc = in_child([&] {
            int fd = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            return fd >= 0 ? 0 : errno == EBUSY ? 16 : 1;
        }, true);
        EXPECT_EQ(rc, 0) << "an unprivileged user could not open the port after the end";
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, EveryEnd, ::testing::Values(End::RELEASE, End::SIGNAL_PATH, End::CLOSE),
                         [](const ::testing::TestParamInfo<End>& i) {
                             return std::string(i.param == End::RELEASE       ? "Release"
                                                : i.param == End::SIGNAL_PATH ? "SignalPath"
                                                                              : "Close");
                         });

// ---- the mode string -------------------------------------------------------

struct ModeCase {
    const char* text;
    bool ok;
    uint32_t baud;
    uint8_t parity, bits, stop;
};

void PrintTo(const ModeCase& m, std::ostream* os) { *os << '"' << m.text << '"'; }

class BuildDcb : public ::testing::TestWithParam<ModeCase> {};

// The DCB is filled first with values that a failed parse must leave as they are. 1234 is the
// speed of no case, so a success that did not write the speed would show. Id and the flow-control
// flag must survive either way, since callers parse into a DCB that GetCommState has filled.
TEST_P(BuildDcb, ParsesTheFourFieldsOrLeavesTheDcbAlone) {
    const ModeCase& m = GetParam();
    DCB d;
    d.Id = 3;
    d.BaudRate = 1234;
    d.ByteSize = 6;
    d.Parity = SPACEPARITY;
    d.StopBits = TWOSTOPBITS;
    d.fOutxCtsFlow = true;
    int16_t rc = BuildCommDCB(m.text, &d);
    if (m.ok) {
        EXPECT_GE(rc, 0) << m.text;
        EXPECT_EQ(d.BaudRate, m.baud);
        EXPECT_EQ(d.Parity, m.parity);
        EXPECT_EQ(d.ByteSize, m.bits);
        EXPECT_EQ(d.StopBits, m.stop);
    } else {
        EXPECT_LT(rc, 0) << m.text;
        EXPECT_EQ(d.BaudRate, 1234u);
        EXPECT_EQ(d.ByteSize, 6);
        EXPECT_EQ(d.Parity, SPACEPARITY);
        EXPECT_EQ(d.StopBits, TWOSTOPBITS);
    }
    EXPECT_EQ(d.Id, 3);
    EXPECT_TRUE(d.fOutxCtsFlow);
}

// A port path may itself hold colons, so the speed starts after the last one:
// "...0:1:1.0-port0:115200,n,8,1" gives 115200, a value beyond 16 bits. The port may be missing
// and the parity letter may be a capital. Refused are an unknown parity, 9 data bits, 3 stop bits,
// an empty or zero speed, and too few or too many fields.
INSTANTIATE_TEST_SUITE_P(
    Modes, BuildDcb,
    ::testing::Values(ModeCase{"COM1:4800,n,8,1", true, 4800, NOPARITY, 8, ONESTOPBIT},
                      ModeCase{"COM2:9600,e,7,2", true, 9600, EVENPARITY, 7, TWOSTOPBITS},
                      ModeCase{"COM9:110,o,5,1.5", true, 110, ODDPARITY, 5, ONE5STOPBITS},
                      ModeCase{"COM3:19200,m,8,1", true, 19200, MARKPARITY, 8, ONESTOPBIT},
                      ModeCase{"COM4:38400,S,6,1", true, 38400, SPACEPARITY, 6, ONESTOPBIT},
                      ModeCase{"4800,n,8,1", true, 4800, NOPARITY, 8, ONESTOPBIT},
                      ModeCase{"/dev/ttyUSB0:38400,n,8,1", true, 38400, NOPARITY, 8, ONESTOPBIT},
                      ModeCase{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:115200,n,8,1", true, 115200,
                               NOPARITY, 8, ONESTOPBIT},
                      ModeCase{"\\\\.\\COM10:4800,n,8,1", true, 4800, NOPARITY, 8, ONESTOPBIT},
                      ModeCase{"COM1:4800,x,8,1", false, 0, 0, 0, 0},
                      ModeCase{"COM1:4800,n,9,1", false, 0, 0, 0, 0},
                      ModeCase{"COM1:4800,n,8,3", false, 0, 0, 0, 0},
                      ModeCase{"COM1:,n,8,1", false, 0, 0, 0, 0},
                      ModeCase{"COM1:4800,n,8", false, 0, 0, 0, 0},
                      ModeCase{"COM1:4800,n,8,1,x", false, 0, 0, 0, 0},
                      ModeCase{"COM1:0,n,8,1", false, 0, 0, 0, 0},
                      ModeCase{"", false, 0, 0, 0, 0}));

} // namespace

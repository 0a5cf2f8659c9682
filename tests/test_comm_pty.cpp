// The comm layer and the channel against real pseudo-terminals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/file.h>

#include "serial/channel.h"
#include "serial/comm.h"
#include "tests/fake_console.h"
#include "tests/pty_util.h"
#include "tests/vocabulary.h"

using testpty::Pty;

namespace {

struct ChannelOnPty : ::testing::Test {
    Pty pty;
    void SetUp() override {
        ASSERT_FALSE(pty.path.empty());
        ::setenv("COM1", pty.path.c_str(), 1);
        g_console.text.clear();
    }
    void TearDown() override {
        if (idComDev >= 0) CloseComm(idComDev); // closes whatever a test left open
        ::unsetenv("COM1");
    }
    struct termios line() {
        struct termios t{};
        ::tcgetattr(pty.slave, &t);
        return t;
    }
    std::string read_master(size_t want) {
        std::string got;
        testpty::collect_until({{pty.master, &got}}, [&] { return got.size() >= want; },
                               std::chrono::milliseconds(3000));
        return got;
    }
};

TEST_F(ChannelOnPty, OpenInitSetsA4800Baud8N1RawLineAndKeepsFlowControl) {
    struct termios before = line();
    before.c_cflag |= CRTSCTS;
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &before), 0);

    EXPECT_EQ(COM_OPENINIT(), COM_OK);
    EXPECT_EQ(g_console.text, vocab::kOpened);
    EXPECT_STREQ(ComDefinition, "COM1:4800,n,8,1");
    EXPECT_GE(idComDev, 0);

    struct termios t = line();
    EXPECT_EQ(cfgetospeed(&t), B4800);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), tcflag_t(0));
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), tcflag_t(0));
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), tcflag_t(0));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_NE(t.c_cflag & CRTSCTS, tcflag_t(0)) << "flow control set before the open was dropped";

    DCB dcb;
    ASSERT_EQ(GetCommState(idComDev, &dcb), 0);
    EXPECT_EQ(dcb.Id, idComDev);
    EXPECT_EQ(dcb.BaudRate, 4800u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.CtsTimeout, 0);
    EXPECT_TRUE(dcb.fOutxCtsFlow);
}

TEST_F(ChannelOnPty, BlockArrivesByteForByteWithLineFeedsAlone) {
    ASSERT_EQ(COM_OPENINIT(), COM_OK);
    std::string block = "$GPGGA,1*00\n$GPRMC,2*00\n";
    for (int b = 0; b < 256; ++b) block += char(b); // every byte value, CR and NUL among them
    EXPECT_EQ(COMTRANSMIT(idComDev, block.data(), int16_t(block.size())), int16_t(block.size()));
    EXPECT_EQ(read_master(block.size()), block);
}

TEST_F(ChannelOnPty, SecondOpenOfAHeldPortFailsAndLeavesTheFirstUntouched) {
    ASSERT_EQ(COM_OPENINIT(), COM_OK);
    int16_t first = idComDev;
    g_console.text.clear();

    EXPECT_EQ(COM_OPENINIT(), COM_ERR_OPEN);
    EXPECT_EQ(g_console.text, vocab::kCannotOpen);
    EXPECT_LT(idComDev, 0);

    idComDev = first; // the first holder still sends
    EXPECT_EQ(COMTRANSMIT(idComDev, "abc", 3), 3);
    EXPECT_EQ(read_master(3), "abc");
}

TEST_F(ChannelOnPty, PortLockedByAnotherProgramCannotBeOpened) {
    int other = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0); // as picocom or tio hold a port
    EXPECT_LT(OpenComm("COM1", 1024, 2000), 0);
    ::close(other);
    int16_t id = OpenComm("COM1", 1024, 2000);
    EXPECT_GE(id, 0) << "the lock was not given back";
    CloseComm(id);
}

TEST_F(ChannelOnPty, WriteAfterTheListenerWentAwayFailsWithoutASignal) {
    ASSERT_EQ(COM_OPENINIT(), COM_OK);
    pty.close_master();
    EXPECT_LE(COMTRANSMIT(idComDev, "abc", 3), 0);
    EXPECT_LE(COMTRANSMIT(idComDev, "abc", 3), 0);
    COMSTAT st;
    st.cbOutQue = 77;
    EXPECT_LT(GetCommError(idComDev, &st), 0);
    EXPECT_EQ(st.cbOutQue, 0);
}

TEST_F(ChannelOnPty, CloseRestoresThePortsOwnSettings) {
    struct termios before = line();
    ASSERT_NE(before.c_oflag & OPOST, tcflag_t(0)); // a fresh pty post-processes output
    ASSERT_EQ(COM_OPENINIT(), COM_OK);
    g_console.text.clear();
    EXPECT_EQ(COMCLOSE(), COM_OK);
    EXPECT_EQ(g_console.text, vocab::kClosed);
    struct termios after = line();
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_LT(CloseComm(idComDev), 0) << "a closed id must not close again";
    idComDev = -1;
}

TEST_F(ChannelOnPty, SettingThatDoesNotTakeIsRefused) {
    // A pseudo-terminal always runs 8 bits without parity: asking for 7E1
    // must be caught by the read-back, not reported as done.
    int16_t id = OpenComm("COM1", 1024, 2000);
    ASSERT_GE(id, 0);
    DCB dcb;
    ASSERT_EQ(GetCommState(id, &dcb), 0);
    ASSERT_EQ(BuildCommDCB("COM1:9600,e,7,1", &dcb), 0);
    EXPECT_LT(SetCommState(&dcb), 0);
    CloseComm(id);
}

struct Unopenable {
    const char* mapping; // value of COM1, nullptr for a name the layer does not know
    const char* name; // the port name the channel opens
};

void PrintTo(const Unopenable& u, std::ostream* os) { *os << u.name << "=" << (u.mapping ? u.mapping : "-"); }

class UnopenablePort : public ::testing::TestWithParam<Unopenable> {};

TEST_P(UnopenablePort, OpenFailsThenTransmitFailsAndCloseGivesMinus9) {
    const Unopenable& u = GetParam();
    char saved[5];
    std::memcpy(saved, ComSpec, sizeof saved);
    std::strcpy(ComSpec, u.name);
    if (u.mapping != nullptr) ::setenv("COM1", u.mapping, 1);
    g_console.text.clear();

    EXPECT_EQ(COM_OPENINIT(), COM_ERR_OPEN);
    EXPECT_EQ(g_console.text, vocab::kCannotOpen);
    EXPECT_LT(idComDev, 0);
    EXPECT_LE(COMTRANSMIT(idComDev, "abc", 3), 0);
    g_console.text.clear();
    EXPECT_EQ(COMCLOSE(), COM_ERR_CLOSE);
    EXPECT_EQ(g_console.text, vocab::kCannotClose);

    std::memcpy(ComSpec, saved, sizeof saved);
    ::unsetenv("COM1");
}

INSTANTIATE_TEST_SUITE_P(Devices, UnopenablePort,
                         ::testing::Values(Unopenable{"/nonexistent/ttyUSB7", "COM1"},
                                           Unopenable{"/dev/null", "COM1"},   // not a tty
                                           Unopenable{"/tmp", "COM1"},        // a directory
                                           Unopenable{nullptr, "LPT1"}));     // not a COM name

TEST(CommLayer, QueryOnAnIdNeverOpenedReportsAnEmptyQueueAndFails) {
    for (int16_t id : {int16_t(-1), int16_t(0), int16_t(7), int16_t(500)}) {
        COMSTAT st;
        st.cbOutQue = 99;
        EXPECT_LT(GetCommError(id, &st), 0) << id;
        EXPECT_EQ(st.cbOutQue, 0) << id;
        EXPECT_LT(WriteComm(id, "x", 1), 0) << id;
        EXPECT_LT(CloseComm(id), 0) << id;
    }
}

TEST(CommLayer, IdsAreTheLayersOwnNumbersStartingAtZero) {
    Pty a, b;
    ::setenv("COM1", a.path.c_str(), 1);
    ::setenv("COM2", b.path.c_str(), 1);
    int16_t i1 = OpenComm("COM1", 1024, 2000);
    int16_t i2 = OpenComm("COM2", 1024, 2000);
    EXPECT_EQ(i1, 0);
    EXPECT_EQ(i2, 1);
    EXPECT_EQ(WriteComm(i2, "2", 1), 1);
    std::string got;
    testpty::collect_until({{b.master, &got}}, [&] { return !got.empty(); }, std::chrono::milliseconds(2000));
    EXPECT_EQ(got, "2");
    CloseComm(i1);
    CloseComm(i2);
    ::unsetenv("COM1");
    ::unsetenv("COM2");
}

struct ModeCase {
    const char* text;
    bool ok;
    uint32_t baud;
    uint8_t parity, bits, stop;
};

void PrintTo(const ModeCase& m, std::ostream* os) { *os << '"' << m.text << '"'; }

class BuildDcb : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BuildDcb, ParsesTheFourFieldsOrLeavesTheDcbAlone) {
    const ModeCase& m = GetParam();
    DCB d;
    d.Id = 3;
    d.BaudRate = 1234;
    d.ByteSize = 6;
    d.Parity = SPACEPARITY;
    d.StopBits = TWOSTOPBITS;
    d.CtsTimeout = 55;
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
    EXPECT_EQ(d.CtsTimeout, 55);
    EXPECT_TRUE(d.fOutxCtsFlow);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BuildDcb,
    ::testing::Values(ModeCase{"COM1:4800,n,8,1", true, 4800, NOPARITY, 8, ONESTOPBIT},
                      ModeCase{"COM2:9600,e,7,2", true, 9600, EVENPARITY, 7, TWOSTOPBITS},
                      ModeCase{"COM9:110,o,5,1.5", true, 110, ODDPARITY, 5, ONE5STOPBITS},
                      ModeCase{"COM3:19200,m,8,1", true, 19200, MARKPARITY, 8, ONESTOPBIT},
                      ModeCase{"COM4:38400,S,6,1", true, 38400, SPACEPARITY, 6, ONESTOPBIT},
                      ModeCase{"4800,n,8,1", true, 4800, NOPARITY, 8, ONESTOPBIT},
                      ModeCase{"COM1:4800,x,8,1", false, 0, 0, 0, 0},
                      ModeCase{"COM1:4800,n,9,1", false, 0, 0, 0, 0},
                      ModeCase{"COM1:4800,n,8,3", false, 0, 0, 0, 0},
                      ModeCase{"COM1:,n,8,1", false, 0, 0, 0, 0},
                      ModeCase{"COM1:4800,n,8", false, 0, 0, 0, 0},
                      ModeCase{"COM1:4800,n,8,1,x", false, 0, 0, 0, 0},
                      ModeCase{"COM0:4800,n,8,1", false, 0, 0, 0, 0},
                      ModeCase{"", false, 0, 0, 0, 0}));

} // namespace

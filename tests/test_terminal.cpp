// The program with a terminal or pipe as people meet them: keys typed in a
// pause, an output that stops reading, and the echo written once per block.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/named.h"
#include "tests/null_modem.h"
#include "tests/replay_run.h"

using namespace testpty;
using namespace vocab;

namespace {

const std::string kProgram = NMEA_REPLAY;

struct PauseKey {
    const char* name;
    const char* key;
};

void PrintTo(const PauseKey& k, std::ostream* os) { *os << k.name; }

class KeyInAPause : public ::testing::TestWithParam<PauseKey> {};

// Typed while the first block's pause runs, the key ends the replay when that
// pause is over: no second block goes out. Esc, judged by when it came, and
// Ctrl+S and Ctrl+Q, which are no flow control here, are keys like any other.
TEST_P(KeyInAPause, EndsTheReplayAfterThatPause) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    r.start(kProgram);
    ASSERT_TRUE(r.see("+")) << r.text;
    r.key(GetParam().key);
    EXPECT_EQ(r.finish(), 0) << r.text;
    EXPECT_EQ(r.wire_bytes(), S1 + "\n") << "a block went out after the key";
    EXPECT_EQ(r.text, kOpened + S1 + "\n+" + kClosedOnTerminal);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyInAPause,
                         ::testing::Values(PauseKey{"Letter", "q"}, PauseKey{"Esc", "\x1b"},
                                           PauseKey{"CtrlS", "\x13"}, PauseKey{"CtrlQ", "\x11"}),
                         ByName());

// Blocks whose echo is four times their size (C1 bytes show as M-^X).
std::string wide_echo_blocks() {
    std::string block;
    for (int i = 0; i < 1000; ++i) block += char(0x80 + i % 32);
    return block + "#";
}

// stdout a pipe nobody reads (| less, a stopped ssh session): the wire keeps
// its pace, what did not fit is dropped with a mark, and a stop still ends it.
TEST(StalledOutput, NeverHoldsTheWire) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", wide_echo_blocks());
    // A pause of 250 ms fills the output in seconds; the pacing is the same rule.
    r.start(kProgram, {"--pause=250"}, {}, Spawn().stdout_pipe().with(Stdin::DevNull));
    ASSERT_GT(r.child.stdout_pipe, 0);
    ASSERT_GT(::fcntl(r.child.stdout_pipe, F_SETPIPE_SZ, 4096), 0);
    // 4 KiB of pipe and 64 KiB of the program's own: full after 17 blocks
    const int fd = r.child.stdout_pipe;
    r.child.stdout_pipe = -1; // not read by the run
    auto t0 = Clock::now();
    ASSERT_TRUE(r.until([&] { return r.blocks(120).size() >= 22; }, 30000)) << r.blocks(120).size() << " blocks";
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_LT(s, 22 * 0.25 + 3) << "the wire was held by the output";
    for (auto& b : r.blocks(120)) EXPECT_EQ(b, wide_echo_blocks().substr(0, 1000));
    // read again: the mark stands where the output resumes, with the next block
    std::string out;
    r.until([&] {
        drain(fd, out);
        return out.find(" bytes not shown]") != std::string::npos;
    }, 5000);
    size_t mark = out.find("[... ");
    ASSERT_NE(mark, std::string::npos) << "nothing tells that output was dropped";
    EXPECT_NE(out.find(" bytes not shown]", mark), std::string::npos);
    // stalled again, a stop ends it all the same
    ::kill(r.child.pid, SIGTERM);
    EXPECT_EQ(r.finish(5000), 255);
    ::close(fd);
}

// A regular file as stdout loses nothing.
TEST(FileOutput, KeepsEverything) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    const std::string log = r.dir.file("out.log");
    std::map<std::string, std::string> env;
    r.start("/bin/sh", {"-c", "exec \"$0\" >\"$1\"", kProgram, log}, env, Spawn().with(Stdin::DevNull));
    ASSERT_TRUE(r.until([&] { return r.blocks().size() >= 4; }, 20000));
    ::kill(r.child.pid, SIGTERM);
    EXPECT_EQ(r.finish(), 255);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind(kOpened + worked_console(true).substr(0, 40), 0), 0u) << text;
    EXPECT_EQ(text.find("not shown"), std::string::npos);
}

// The echo of a block is gathered and written at once: with the sample
// track's blocks of about 200 characters, about two writes per block (the
// console's and the port's), not one per character.
TEST(Echo, IsWrittenOncePerBlock) {
    if (!have("strace")) GTEST_SKIP() << "needs strace: install the Debian package strace";
    ReplayRun r;
    std::ifstream sample(SOURCE_DIR "/examples/Valtorix.dat");
    std::string data((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(data.empty());
    r.dir.write("Valtorix.dat", data);
    const std::string trace = r.dir.file("trace");
    r.start("/usr/bin/strace", {"-f", "-qq", "-e", "trace=write", "-o", trace, kProgram}, {},
            Spawn().with(Stdin::DevNull));
    ASSERT_TRUE(r.until([&] { return count_of(r.text, "+") >= 6; }, 30000)) << r.text;
    // Count the writes to the console and to the port, told by what they
    // carry first; others (a sanitizer's own) are none of the program's.
    std::vector<std::string> lines;
    for (const std::string& line : stop_traced(r, trace))
        if (line.find("write(") != std::string::npos) lines.push_back(line);
    ASSERT_FALSE(lines.empty()) << "no trace";
    auto fd_of = [](const std::string& l) { return l.substr(l.find("write(") + 6, l.find(',') - l.find("write(") - 6); };
    std::string console_fd, port_fd;
    for (const std::string& l : lines) {
        if (console_fd.empty() && l.find("COM device initialisiert") != std::string::npos) console_fd = fd_of(l);
        if (port_fd.empty() && l.find("\"$GPGGA") != std::string::npos) port_fd = fd_of(l);
    }
    ASSERT_FALSE(console_fd.empty());
    ASSERT_FALSE(port_fd.empty());
    size_t writes = 0;
    std::string seen;
    bool started = false; // from the first block on
    for (const std::string& l : lines)
        if ((started = started || l.find("\"$GPGGA") != std::string::npos) &&
            (fd_of(l) == console_fd || fd_of(l) == port_fd)) {
            ++writes;
            seen += l.substr(0, 60) + "\n";
        }
    const size_t blocks = count_of(r.text, "+");
    EXPECT_LE(writes, 2 * blocks + 4) << writes << " writes for " << blocks << " blocks:\n" << seen;
}

} // namespace

namespace {

// nmea-replay | head -1: once the reader has gone, the replay ends with 255
// instead of feeding the wire for nobody's console.
TEST(ReaderGone, EndsTheReplay) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    r.start(kProgram, {}, {}, Spawn().stdout_pipe().stderr_pipe().with(Stdin::DevNull));
    ASSERT_TRUE(r.see(kOpened)) << r.text;
    ::close(r.child.stdout_pipe); // head has its line and is gone
    r.child.stdout_pipe = -1;
    EXPECT_EQ(r.finish(5000), 255) << "still replaying after the reader went";
    EXPECT_LE(r.blocks().size(), 2u);
    EXPECT_EQ(r.errors, "") << "a reader that left is no failure to explain";
}

// stdout a device that takes nothing (/dev/full, a full disk): the echo is
// given up with one line, and the wire goes on.
TEST(FullOutput, KeepsTheWireGoing) {
    ReplayRun r;
    r.dir.write("Valtorix.dat", kWorked);
    r.start("/bin/sh", {"-c", "exec \"$0\" >/dev/full", kProgram}, {}, Spawn().stderr_pipe().with(Stdin::DevNull));
    ASSERT_TRUE(r.until([&] { return r.blocks().size() >= 4; }, 20000)) << r.errors;
    EXPECT_EQ(r.blocks()[3], worked_blocks()[3]);
    ::kill(r.child.pid, SIGTERM);
    EXPECT_EQ(r.finish(), 255);
    EXPECT_EQ(r.errors, "nmea-replay: cannot write the console output (No space left on device); it is given up\n");
}

} // namespace

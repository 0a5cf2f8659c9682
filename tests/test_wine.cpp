// The Windows build under Wine, one scenario a test: the worked example as
// on Linux, keys and Ctrl+C, the port's raw mode and its restore, the pace,
// a pause that sleeps, a listener or a stdout that stops reading, a port
// that goes and comes back, the diagnostics, the console's letters and title.
// COM1 of a Wine prefix made for each test is one end of a socat null-modem
// (or a bare pseudo-terminal where one pty's buffer is wanted); the console
// is a pseudo-terminal (for the key), stdout a pipe (Wine repaints a
// terminal with escape sequences of its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include <dirent.h>
#include <sys/ioctl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "tests/null_modem.h"
#include "tests/replay_run.h"

using namespace testpty;
using namespace vocab;

namespace {

std::string exe_path() {
    const char* e = std::getenv("NMEA_REPLAY_EXE");
    return e != nullptr ? e : NMEA_REPLAY_EXE;
}

// Wine maps COM ports to /dev/ttyS* by itself (and falls back to them when
// a port's link leads nowhere), and on these machines /dev/ttyS0 is the
// machine's own console: Wine runs in a mount namespace of its own where
// /dev/ttyS0 is /dev/null.
const std::string kHideConsole =
    "if [ -e /dev/ttyS0 ]; then mount --bind /dev/null /dev/ttyS0 || exit 99; fi; ";
const std::string kGuard = kHideConsole + "exec \"$@\""; // for: unshare -m sh -c kGuard sh PROGRAM ARGS

// The arguments of /usr/bin/unshare that run the .exe under Wine, behind the guard.
std::vector<std::string> under_wine(const std::vector<std::string>& args = {}, bool exe = true) {
    std::vector<std::string> v = {"-m", "sh", "-c", kGuard, "sh", "wine"};
    if (exe) v.push_back(exe_path());
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

// A shell command line run behind the same guard.
std::string guarded(const std::string& cmd) {
    std::string quoted;
    for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "unshare -m sh -c '" + kHideConsole + quoted + "'";
}

// A Wine prefix whose COM1 is the given device.
bool make_prefix(const std::string& prefix, const std::string& device, std::string& log) {
    std::string env = "WINEPREFIX='" + prefix + "' WINEDEBUG=-all ";
    std::string cmd = env + "wineboot -i >'" + prefix + ".log' 2>&1 && " + env +
                      "wine reg add 'HKLM\\Software\\Wine\\Ports' /v COM1 /d '" + device + "' /f >>'" + prefix +
                      ".log' 2>&1 && " + env + "wineserver -w && ln -sfn '" + device + "' '" + prefix +
                      "/dosdevices/com1'";
    int rc = std::system(guarded(cmd).c_str());
    FILE* f = std::fopen((prefix + ".log").c_str(), "r");
    if (f != nullptr) {
        char buf[4096];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        log.assign(buf, n);
        std::fclose(f);
    }
    return rc == 0;
}

long ms_since(Clock::time_point t0) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// One test's Wine: a prefix whose COM1 is the near end of a null-modem
// whose far end r reads, the data file, and runs of the .exe in it.
class Wine : public ::testing::Test {
protected:
    ReplayRun r;
    NullModem line{r.dir.path};
    std::string prefix;
    std::map<std::string, std::string> env;

    void SetUp() override {
        struct stat st{};
        if (!have("wine")) GTEST_SKIP() << "needs Wine: install the Debian package wine64";
        if (::stat(exe_path().c_str(), &st) != 0)
            GTEST_SKIP() << "no Windows build at " << exe_path()
                         << ": tests/run makes it with MinGW (Debian package g++-mingw-w64-x86-64-posix)";
        if (!have("socat")) GTEST_SKIP() << "needs socat: install the Debian package socat";
        if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
            GTEST_SKIP() << "needs root for a mount namespace that hides /dev/ttyS0 from Wine";
        r.wire_fd = line.start_and_open_far();
        ASSERT_GE(r.wire_fd, 0);
        std::string log;
        prefix = r.dir.path + "/wine";
        // wineboot now and then fails to load its own DLLs when many start
        // at once: a fresh prefix is tried again before the test gives up.
        bool made = false;
        for (int attempt = 0; attempt < 3 && !made; ++attempt) {
            if (attempt > 0) {
                const std::string again = guarded("WINEPREFIX='" + prefix + "' wineserver -k 2>/dev/null; rm -rf '" +
                                                  prefix + "' '" + prefix + ".log'");
                int rc = std::system(again.c_str()); // the next make_prefix tells whether it worked
                (void)rc;
            }
            made = make_prefix(prefix, line.near, log);
        }
        ASSERT_TRUE(made) << log;
        env = {{"WINEPREFIX", prefix}, {"WINEDEBUG", "-all"}};
        r.dir.write("Valtorix.dat", kWorked);
    }

    void TearDown() override {
        if (prefix.empty()) return;
        EXPECT_EQ(std::system(guarded("WINEPREFIX='" + prefix + "' wineserver -k 2>/dev/null").c_str()), 0);
    }

    // Runs the .exe in q's directory with this prefix; extra adds to or
    // overrides the environment.
    void start(ReplayRun& q, const std::vector<std::string>& args = {}, Spawn how = Spawn().stdout_pipe(),
               const std::map<std::string, std::string>& extra = {}) {
        std::map<std::string, std::string> e = env;
        for (auto& kv : extra) e[kv.first] = kv.second;
        q.start("/usr/bin/unshare", under_wine(args), e, how);
    }

    // Runs a program of Wine's own (cmd, start) with this prefix.
    void start_wine(ReplayRun& q, const std::vector<std::string>& args, Spawn how = Spawn().stdout_pipe()) {
        q.start("/usr/bin/unshare", under_wine(args, false), env, how);
    }

    // COM1 of the prefix leads to device from now on, in place of the
    // null-modem (Wine keeps the prefix's port links as its registry says).
    void point_com1_at(const std::string& device) {
        line.stop();
        r.wire_fd = -1;
        ::unlink(line.near.c_str());
        ASSERT_EQ(::symlink(device.c_str(), line.near.c_str()), 0);
    }
};

TEST_F(Wine, WorkedExampleGivesTheSameWireAndStatisticsAsOnLinux) {
    start(r);
    ASSERT_TRUE(r.see("times failed", 2, 60000)) << r.text;
    r.key();
    EXPECT_EQ(r.finish(20000), 0) << r.text;

    const std::string head = kOpened + worked_console(true);
    const std::string tail = kClosed;
    ASSERT_GE(r.text.size(), head.size() + tail.size()) << r.text;
    EXPECT_EQ(r.text.substr(0, head.size()), head);
    EXPECT_EQ(r.text.substr(r.text.size() - tail.size()), tail);

    std::vector<std::string> want = worked_blocks();
    auto got = r.blocks();
    ASSERT_GE(got.size(), 4u) << r.wire_bytes();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], want[i]) << "block " << i;
}

// Cursor keys are no keys: the replay goes on after one. A typed Ctrl+C
// ends the program at once, with 255.
TEST_F(Wine, ACursorKeyGoesOnAndATypedCtrlCEndsWithinASecondWith255) {
    start(r);
    ASSERT_TRUE(r.see("+", 1, 60000)) << r.text;
    r.key("\x1b[A");
    ASSERT_TRUE(r.see("+", 3, 20000)) << "a cursor key ended the replay: " << r.text;
    EXPECT_EQ(r.text.find("geschlossen"), std::string::npos);
    auto t0 = Clock::now();
    r.key("\x03");
    EXPECT_EQ(r.finish(10000), 255) << "Ctrl+C typed did not end it: " << r.text;
    long took = ms_since(t0);
    EXPECT_LT(took, 1000) << "Ctrl+C took " << took << " ms";
    RecordProperty("ctrl_c_ms", int(took));
}

// Steering keys in Wine's console: Space holds the wire quiet, each n sends
// one block, Space goes on, q ends with 0.
TEST_F(Wine, SpaceAndNSteerAsOnLinux) {
    r.dir.write("steps.dat", "$B0\n#$B1\n#$B2\n#$B3\n#$B4\n#$B5\n#$B6\n#$B7\n#$B8\n#$B9\n#");
    start(r, {"--keys", "-q", "--pause=200", "steps.dat"});
    auto sent = [&] { return count_of(r.wire_bytes(), "$B"); };
    auto settled = [&](int ms) {
        r.until([] { return false; }, ms);
        return sent();
    };
    ASSERT_TRUE(r.until([&] { return sent() >= 2; }, 60000)) << r.text;
    r.key(" ");
    const size_t held = settled(1000);
    EXPECT_EQ(settled(1500), held) << "a block went out while paused";
    for (size_t step = 1; step <= 2; ++step) {
        r.key("n");
        ASSERT_TRUE(r.until([&] { return sent() >= held + step; }, 10000)) << "no block for n";
        EXPECT_EQ(settled(1000), held + step) << "n sends one block, not more";
    }
    r.key("\x1b[C"); // the right arrow steps as n does
    ASSERT_TRUE(r.until([&] { return sent() >= held + 3; }, 10000)) << "no block for the right arrow";
    EXPECT_EQ(settled(1000), held + 3) << "the right arrow sends one block, not more";
    r.key(" ");
    EXPECT_TRUE(r.until([&] { return sent() >= held + 6; }, 10000)) << "Space goes on";
    r.key("q");
    EXPECT_EQ(r.finish(30000), 0) << r.text;
}

// Keys piped into stdin steer as typed ones do: with --keys a byte other
// than q ends nothing, Space holds the wire, n sends one block, q ends.
TEST_F(Wine, PipedKeysSteerAndOnlyQEnds) {
    std::string steps;
    for (int i = 0; i < 40; ++i) steps += "$B" + std::to_string(i) + "\n#";
    r.dir.write("steps.dat", steps);
    start(r, {"--keys", "-q", "--pause=200", "steps.dat"}, Spawn().stdout_pipe().with(Stdin::Pipe));
    auto sent = [&] { return count_of(r.wire_bytes(), "$B"); };
    auto settled = [&](int ms) {
        r.until([] { return false; }, ms);
        return sent();
    };
    auto pipe_in = [&](const char* k) { ASSERT_EQ(::write(r.child.stdin_pipe, k, std::strlen(k)), ssize_t(std::strlen(k))); };
    ASSERT_TRUE(r.until([&] { return sent() >= 2; }, 60000)) << r.text;
    pipe_in("x");
    const size_t at_x = sent();
    EXPECT_TRUE(r.until([&] { return sent() >= at_x + 3; }, 10000)) << "a byte that steers nothing ended the replay";
    pipe_in(" ");
    const size_t held = settled(1000);
    EXPECT_EQ(settled(1500), held) << "a block went out while paused";
    pipe_in("n");
    ASSERT_TRUE(r.until([&] { return sent() >= held + 1; }, 10000)) << "no block for n";
    EXPECT_EQ(settled(1000), held + 1) << "n sends one block, not more";
    pipe_in(" ");
    EXPECT_TRUE(r.until([&] { return sent() >= held + 4; }, 10000)) << "Space goes on";
    pipe_in("q");
    EXPECT_EQ(r.finish(30000), 0) << r.text;
}

// Started from cmd.exe, the program finds the release of the Enter that
// started it in its input, after its start: a release is no key, and the
// replay goes on until a key is pressed. A helper puts the release alone
// into the console's input (Wine's console on a terminal never does).
TEST_F(Wine, TheReleaseOfTheEnterThatStartedItIsNoKey) {
    const std::string helper = KEY_RELEASE_EXE;
    struct stat st{};
    if (::stat(helper.c_str(), &st) != 0) GTEST_SKIP() << "no " << helper << ": tests/run makes it with the Windows build";
    std::string program = "Z:" + exe_path();
    std::replace(program.begin(), program.end(), '/', '\\');
    r.start("/usr/bin/unshare", {"-m", "sh", "-c", kGuard, "sh", "wine", helper, program, "--pause", "200"}, env,
            Spawn().stdout_pipe());
    ASSERT_TRUE(r.see("Enter released", 1, 60000)) << r.text;
    const size_t plus = count_of(r.text, "+");
    ASSERT_TRUE(r.see("+", plus + 3, 20000)) << "the release ended the replay: " << r.text;
    EXPECT_EQ(r.text.find("geschlossen"), std::string::npos) << r.text;
    r.key();
    EXPECT_EQ(r.finish(20000), 0) << "a key pressed did not end it: " << r.text;
}

// An earlier program left XON/XOFF on: a raw line while we hold it (a 0x13
// from the listener must not freeze the stream), its own settings after.
TEST_F(Wine, ThePortIsARawLineWhileHeldAndGetsItsOwnSettingsBack) {
    auto flags = [&] {
        int fd = ::open(line.near.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        struct termios t{};
        bool ok = fd >= 0 && ::tcgetattr(fd, &t) == 0;
        if (fd >= 0) ::close(fd);
        return ok ? t.c_iflag & (IXON | IXOFF) : tcflag_t(~0u);
    };
    {
        int fd = ::open(line.near.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        struct termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        t.c_iflag |= IXON | IXOFF;
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
        ::close(fd);
    }
    start(r);
    ASSERT_TRUE(r.see("+", 2, 60000)) << r.text;
    EXPECT_EQ(flags(), tcflag_t(0)) << "XON/XOFF kept while the port is held";
    r.key();
    EXPECT_EQ(r.finish(20000), 0) << r.text;
    EXPECT_EQ(flags(), tcflag_t(IXON | IXOFF)) << "the port's own settings were not put back";
}

// When each block began to arrive: a chunk after more than gap_ms of quiet
// starts one.
std::vector<Clock::time_point> block_starts(const ReplayRun& q, int gap_ms = 500) {
    std::vector<Clock::time_point> at;
    Clock::time_point last{};
    for (auto& c : q.chunks) {
        if (at.empty() || c.first - last > std::chrono::milliseconds(gap_ms)) at.push_back(c.first);
        last = c.first;
    }
    return at;
}

// The intervals between the blocks that began after t0, in microseconds,
// in the order they came.
std::vector<long> intervals_us(const ReplayRun& q, Clock::time_point t0 = {}) {
    std::vector<Clock::time_point> at;
    for (auto t : block_starts(q))
        if (t > t0) at.push_back(t);
    std::vector<long> gaps;
    for (size_t i = 1; i < at.size(); ++i)
        gaps.push_back(long(std::chrono::duration_cast<std::chrono::microseconds>(at[i] - at[i - 1]).count()));
    return gaps;
}

long median_of(std::vector<long> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

std::string in_ms(const std::vector<long>& us) {
    std::string s;
    for (long u : us) s += std::to_string(u / 1000) + " ";
    return s;
}

// A block every 1200 ms, the default pause, on a line that takes a block at
// once: the median of 12 intervals on the wire is within 1 % of it. Blocks
// of 900 characters, echoed to the console window: a cost per character
// read (a key test that asks the console each time) shows in each interval
// 900 times over, where the worked example's 70 would hide it within 1 %.
// The median keeps a late wake-up of the machine from failing the test.
TEST_F(Wine, ThePaceOnTheWireIsWithinOnePercentOf1200ms) {
    r.dir.write("Valtorix.dat", std::string(899, 'x') + "\n#" + std::string(899, 'y') + "\n#");
    start(r, {}, Spawn()); // stdout the console too
    ASSERT_TRUE(r.until([&] { return intervals_us(r).size() >= 13; }, 90000)) << r.text; // 12 whole ones
    r.key();
    EXPECT_EQ(r.finish(20000), 0) << r.text;
    std::vector<long> gaps = intervals_us(r);
    gaps.resize(12); // the first 12: the pace while no key had come
    const long median_us = median_of(gaps);
    const std::string all = in_ms(gaps);
    RecordProperty("median_interval_us", int(median_us));
    RecordProperty("intervals_ms", all);
    EXPECT_NEAR(double(median_us), 1200000.0, 12000.0) << "intervals (ms): " << all;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// CPU time, in clock ticks, of every process of a Wine prefix (the .exe,
// its console host, wineserver and the prefix's services), found by the
// WINEPREFIX in their environment; and their names.
long prefix_cpu_ticks(const std::string& prefix, std::string* who = nullptr) {
    long ticks = 0;
    const std::string mark = "WINEPREFIX=" + prefix;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string at = std::string("/proc/") + e->d_name;
        std::string vars, stat;
        if (!read_file(at + "/environ", vars) || !read_file(at + "/stat", stat)) continue;
        if (('\0' + vars).find('\0' + mark + '\0') == std::string::npos) continue;
        // Fields 14 and 15 (utime, stime) follow the name in parentheses.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string f;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 13; ++i) rest >> f;
        rest >> utime >> stime;
        ticks += utime + stime;
        const size_t open = stat.find('(') + 1;
        if (who != nullptr) *who += stat.substr(open, close - open) + ":" + std::to_string(utime + stime) + " ";
    }
    ::closedir(d);
    return ticks;
}

// Waiting out a long pause the program sleeps, both while a key can come
// and once one has come and waits in the console's buffer for the pause to
// end: the whole prefix uses under 2 % of one CPU over 5 s each time (a
// wait that returns at once uses all of it).
TEST_F(Wine, APauseSleepsWithoutSpinningBeforeAndAfterAKey) {
    start(r, {"--pause", "60000"}, Spawn());
    ASSERT_TRUE(r.see("+", 1, 60000)) << r.text;
    r.until([&] { return false; }, 1000); // the start's own work done
    const long hz = ::sysconf(_SC_CLK_TCK);
    for (const char* phase : {"before_key", "key_waiting"}) {
        const long before = prefix_cpu_ticks(prefix);
        r.until([&] { return false; }, 5000);
        std::string who;
        const long ms = (prefix_cpu_ticks(prefix, &who) - before) * 1000 / hz;
        RecordProperty(std::string("cpu_ms_in_5s_") + phase, int(ms));
        EXPECT_LT(ms, 100) << phase << ": CPU ms in 5 s of a pause by process: " << who;
        r.key();
    }
    EXPECT_EQ(count_of(r.text, "+"), 1u) << "the pause ended early";
    r.key("\x03");
    EXPECT_EQ(r.finish(10000), 255) << r.text;
}

std::string block_of(char c) { return std::string(999, c) + "\n"; }

// True when wire is whole blocks A, B, C, A, ... from the start; a last one
// may be cut. *whole counts the whole ones.
bool whole_blocks_in_order(const std::string& wire, size_t* whole) {
    const char order[] = {'A', 'B', 'C'};
    size_t at = 0;
    *whole = 0;
    for (; at + 1000 <= wire.size(); at += 1000, ++*whole)
        if (wire.compare(at, 1000, block_of(order[*whole % 3])) != 0) return false;
    return block_of(order[*whole % 3]).compare(0, wire.size() - at, wire.substr(at)) == 0;
}

// For ms: reads the terminal and the wire (each chunk with its time), and
// not stdout.
void read_all_but_stdout(ReplayRun& r, long ms) {
    const auto t0 = Clock::now();
    while (ms_since(t0) < ms) {
        drain(r.console.master, r.terminal);
        std::string w;
        drain(r.wire_fd, w);
        if (!w.empty()) r.chunks.emplace_back(Clock::now(), w);
        pollfd pf = {r.wire_fd, POLLIN, 0};
        ::poll(&pf, 1, 10);
    }
}

// The listener stops reading: the pty behind COM1 fills, then Wine's write
// stays pending. A key ends the program within 2 s, and what the driver
// took still reaches the listener when it reads again: every block marked
// "+" arrives whole, but for the one the line had begun to take, whose
// unsent rest the close cancels.
TEST_F(Wine, AKeyOnAStalledLineEndsWithin2sAndLosesNothingTheDriverTook) {
    point_com1_at(r.wire.path); // one pty's buffer: it fills sooner than a null-modem's two
    // The listener (r.wire.master) reads nothing from now on.
    r.dir.write("Valtorix.dat", block_of('A') + "#" + block_of('B') + "#" + block_of('C') + "#");
    start(r);
    ASSERT_TRUE(r.see("+", 1, 60000)) << r.text;
    // Stalled: no block marked for 4 s.
    size_t plus = 0;
    auto since = Clock::now();
    ASSERT_TRUE(r.until(
        [&] {
            if (count_of(r.text, "+") != plus) {
                plus = count_of(r.text, "+");
                since = Clock::now();
            }
            return ms_since(since) > 4000;
        },
        120000))
        << "the line never stalled: " << count_of(r.text, "+") << " blocks marked";
    EXPECT_EQ(count_of(r.text, "-"), 0u) << "a block failed although the line was only slow";
    RecordProperty("blocks_before_stall", int(plus));

    auto t0 = Clock::now();
    r.key();
    int status = r.finish(10000);
    long took = ms_since(t0);
    EXPECT_EQ(status, 0) << r.text.substr(r.text.size() > 300 ? r.text.size() - 300 : 0);
    EXPECT_LT(took, 2000) << "the close on a stalled line took " << took << " ms";
    RecordProperty("key_to_exit_ms", int(took));
    EXPECT_EQ(r.text.substr(r.text.size() - kClosed.size() - 1), "-" + kClosed)
        << "the block waiting for the line must count as failed";

    std::string wire;
    auto quiet = Clock::now();
    while (ms_since(quiet) < 500) {
        size_t before = wire.size();
        drain(r.wire.master, wire);
        if (wire.size() != before) quiet = Clock::now();
        ::usleep(10000);
    }
    size_t whole = 0;
    ASSERT_TRUE(whole_blocks_in_order(wire, &whole)) << "a block was spliced; " << whole << " whole blocks came first";
    plus = count_of(r.text, "+");
    if (wire.size() % 1000 != 0) EXPECT_EQ(whole + 1, plus) << "blocks marked + were lost";
    else EXPECT_EQ(whole, plus) << "blocks marked + were lost";
    RecordProperty("bytes_delivered", int(wire.size()));
}

// stdout a pipe of 4 KiB that nobody reads for 30 s: the pipe is full and
// the echo waits (or is dropped), but the wire keeps a block every 1200 ms;
// a typed Ctrl+C in the middle of it ends the program within a second,
// with 255.
TEST_F(Wine, AStdoutPipeThatStopsReadingLeavesThePaceAndCtrlCEndsItWith255) {
    r.dir.write("Valtorix.dat", block_of('A') + "#" + block_of('B') + "#" + block_of('C') + "#");
    start(r);
    ASSERT_EQ(::fcntl(r.child.stdout_pipe, F_SETPIPE_SZ, 4096), 4096) << "Wine wrote before the pipe was made small";
    ASSERT_TRUE(r.see("+", 1, 60000)) << r.text;
    const int out = r.child.stdout_pipe;
    r.child.stdout_pipe = -1; // from now on nobody reads it
    const auto t0 = Clock::now();
    read_all_but_stdout(r, 30000);
    int unread = 0;
    ASSERT_EQ(::ioctl(out, FIONREAD, &unread), 0);
    EXPECT_GT(unread, 4096 - 1000) << "the pipe never filled"; // a block's echo waits for room
    const std::vector<long> gaps = intervals_us(r, t0);
    ASSERT_GE(gaps.size(), 22u) << "the wire stopped while stdout was full: " << in_ms(gaps);
    RecordProperty("blocks_in_30s_stall", int(gaps.size() + 1));
    RecordProperty("median_interval_us_in_stall", int(median_of(gaps)));
    EXPECT_NEAR(double(median_of(gaps)), 1200000.0, 12000.0) << in_ms(gaps);
    EXPECT_LT(*std::max_element(gaps.begin(), gaps.end()), 1800000) << "the wire stood still while stdout was full: " << in_ms(gaps);

    const auto t1 = Clock::now();
    r.key("\x03");
    const bool ended = r.child.wait_exit(std::chrono::milliseconds(10000));
    const long took = ms_since(t1);
    r.child.stdout_pipe = out;
    ASSERT_TRUE(ended) << "Ctrl+C did not end the program while stdout was full";
    EXPECT_LT(took, 1000) << "Ctrl+C took " << took << " ms";
    RecordProperty("ctrl_c_ms", int(took));
    EXPECT_EQ(r.finish(1000), 255);
}

// The same pipe stops reading while the echo comes faster than the pipe
// and the console's backlog hold (1000 bytes every 20 ms): the wire goes
// on past what they hold, and when the pipe is read again the echo goes on
// after the drop mark, as on Linux.
TEST_F(Wine, AStdoutPipeThatStopsReadingGetsTheDropMarkWhenReadAgain) {
    r.dir.write("Valtorix.dat", block_of('A') + "#" + block_of('B') + "#" + block_of('C') + "#");
    start(r, {"--pause", "20"});
    ASSERT_EQ(::fcntl(r.child.stdout_pipe, F_SETPIPE_SZ, 4096), 4096) << "Wine wrote before the pipe was made small";
    ASSERT_TRUE(r.see("+", 1, 60000)) << r.text;
    const int out = r.child.stdout_pipe;
    r.child.stdout_pipe = -1; // from now on nobody reads it
    size_t before = 0;
    whole_blocks_in_order(r.wire_bytes(), &before);
    read_all_but_stdout(r, 10000);
    size_t whole = 0;
    EXPECT_TRUE(whole_blocks_in_order(r.wire_bytes(), &whole));
    RecordProperty("blocks_in_10s_stall", int(whole - before));
    // The pipe and the backlog hold about 70 blocks' echo: the wire went on past them.
    EXPECT_GT(whole - before, 140u) << "the wire stopped while stdout was full";

    r.child.stdout_pipe = out;
    const std::string mark = "[... ";
    ASSERT_TRUE(r.until([&] { return r.text.find(" bytes not shown]") != std::string::npos; }, 30000))
        << "no drop mark in " << r.text.size() << " bytes of echo";
    const size_t at = r.text.find(mark);
    ASSERT_NE(at, std::string::npos);
    const long dropped = std::strtol(r.text.c_str() + at + mark.size(), nullptr, 10);
    EXPECT_GT(dropped, 0) << r.text.substr(at, 40);
    r.key("\x03");
    EXPECT_EQ(r.finish(10000), 255);
}

// The pty behind COM1 goes (its socat ends) and comes back under the same
// path: blocks fail meanwhile, then go out again with "+".
TEST_F(Wine, APortRemovedAndRestoredResumesWithPlus) {
    r.dir.write("Valtorix.dat", "abc#");
    start(r, {}, Spawn().stdout_pipe().stderr_pipe());
    ASSERT_TRUE(r.see("+", 2, 60000)) << r.text;
    line.stop();
    r.wire_fd = -1;
    ASSERT_TRUE(r.see("-", 2, 20000)) << "blocks to a port that is gone must fail: " << r.text;
    const size_t plus = count_of(r.text, "+");
    auto t0 = Clock::now();
    ASSERT_TRUE(line.start());
    r.wire_fd = line.open_far();
    ASSERT_GE(r.wire_fd, 0);
    ASSERT_TRUE(r.until([&] { return count_of(r.text, "+") >= plus + 2; }, 20000))
        << "no block went out after the port came back: " << r.text;
    long took = ms_since(t0);
    RecordProperty("restore_to_plus_ms", int(took));
    EXPECT_NE(r.wire_bytes().find("abc"), std::string::npos) << "the blocks after the return did not arrive";
    r.key();
    EXPECT_EQ(r.finish(20000), 0) << r.text;
    // One line when it goes, one when it is back: not one a block.
    EXPECT_EQ(count_of(r.errors, ": gone"), 1u) << r.errors;
    EXPECT_EQ(count_of(r.errors, ": opened at 4800,n,8,1"), 1u) << r.errors;
}

// A port Windows does not have: the German message, and on stderr the
// system's reason in English though the user's language is German, with a
// hint in Windows terms (no socat recipe).
TEST_F(Wine, AMissingPortIsExplainedInEnglishWithAWindowsHint) {
    start(r, {}, Spawn().stdout_pipe().stderr_pipe(),
          {{"COM1", "COM5"}, {"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}});
    ASSERT_TRUE(r.see("-", 1, 60000)) << r.text << r.errors;
    r.key();
    r.finish(20000);
    EXPECT_NE(r.text.find(kCannotOpen), std::string::npos) << r.text;
    EXPECT_NE(r.errors.find("nmea-replay: COM1 is \\\\.\\COM5: "), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("not found"), std::string::npos) << "no English reason: " << r.errors;
    EXPECT_EQ(r.errors.find("nicht gefunden"), std::string::npos) << "the reason came in German: " << r.errors;
    EXPECT_NE(r.errors.find("Device Manager"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("mode COM7"), std::string::npos) << r.errors;
    EXPECT_EQ(r.errors.find("socat"), std::string::npos) << "a Linux recipe on Windows: " << r.errors;
}

// Without a data file: the German message, the English cause on stderr
// with the file's full path, and status 1.
TEST_F(Wine, AMissingDataFileIsExplainedAndEndsWith1) {
    ReplayRun q;
    start(q, {}, Spawn().stdout_pipe().stderr_pipe().with(Stdin::DevNull));
    EXPECT_EQ(q.finish(30000), 1) << q.text << q.errors;
    EXPECT_NE(q.text.find("kann demo datei nicht \xF6" "ffnen"), std::string::npos) << q.text;
    EXPECT_NE(q.errors.find("nmea-replay: data file "), std::string::npos) << q.errors;
    EXPECT_NE(q.errors.find("Valtorix.dat: No such file or directory"), std::string::npos) << q.errors;
}

// The options, /? included, answer and open nothing.
TEST_F(Wine, TheOptionsAnswerWithoutOpeningThePort) {
    struct Option {
        const char* arg;
        int status;
        const char* starts;
    } const options[] = {{"/?", 0, "Usage: nmea-replay"}, {"--version", 0, "nmea-replay 1.0.0"}, {"-x", 2, ""}};
    for (const Option& o : options) {
        ReplayRun q;
        start(q, {o.arg}, Spawn().stdout_pipe().with(Stdin::DevNull));
        EXPECT_EQ(q.finish(30000), o.status) << o.arg << q.text;
        EXPECT_EQ(q.text.rfind(o.starts, 0), 0u) << o.arg << ": " << q.text;
        EXPECT_EQ(q.text.find("COM device"), std::string::npos) << o.arg << ": the port was opened";
    }
}

// The command line as on Linux: a named port at another speed, a file, one
// pass that ends by itself as after a key; --pty is refused there.
TEST_F(Wine, TakesTheSameOptionsAsOnLinuxButNoPty) {
    r.dir.write("track.dat", kWorked);
    start(r, {"--port", "COM1", "-b", "9600", "-n", "1", "-q", "track.dat"}, Spawn().stdout_pipe().with(Stdin::DevNull));
    r.until([&] { return r.text.find("geschlossen") != std::string::npos; }, 30000);
    EXPECT_EQ(r.finish(30000), 0) << r.text;
    EXPECT_EQ(r.text.rfind("COM device initialisiert: COM1:9600,n,8,1\n++\n53 bytes transmitted from 54\n0 times failed", 0), 0u)
        << r.text;
    const auto want = worked_blocks();
    EXPECT_EQ(r.wire_bytes(), want[0] + want[1]);

    ReplayRun q;
    start(q, {"--pty"}, Spawn().stdout_pipe().stderr_pipe().with(Stdin::DevNull));
    EXPECT_EQ(q.finish(30000), 2);
    EXPECT_NE(q.errors.find("for Linux"), std::string::npos) << q.errors;
    EXPECT_EQ(q.text.find("COM device"), std::string::npos) << "the port was opened";
}

// A socket of the test's own on 127.0.0.1 (port 0: a free one); its port in *port.
int loopback_socket(int type, int* port) {
    int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(*port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        ::close(s);
        return -1;
    }
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

sockaddr_in loopback_at(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP client connected to 127.0.0.1:port, or -1.
int connected_to(int port) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_at(port);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return c;
    ::close(c);
    return -1;
}

// Winsock's server under Wine with a Linux client on loopback: the blocks
// whole and in order from the first after the connect, what the client
// sends changing nothing; a key ends it as on a port.
TEST_F(Wine, TheTcpServerServesALinuxClient) {
    int port = 0;
    ::close(loopback_socket(SOCK_STREAM, &port));
    start(r, {"--tcp", std::to_string(port), "--pause", "300"}, Spawn().stdout_pipe().stderr_pipe());
    ASSERT_TRUE(r.until([&] { return r.errors.find("serving") != std::string::npos; }, 60000)) << r.text << r.errors;
    EXPECT_EQ(r.errors.rfind("nmea-replay: serving 127.0.0.1:" + std::to_string(port), 0), 0u) << r.errors;
    const int c = connected_to(port);
    ASSERT_GE(c, 0);
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    const char talk[] = "?WATCH={\"enable\":true};\r\n";
    ASSERT_EQ(::send(c, talk, sizeof talk - 1, MSG_NOSIGNAL), ssize_t(sizeof talk - 1));
    std::vector<std::pair<Clock::time_point, std::string>> got;
    ASSERT_TRUE(r.until([&] {
        std::string now;
        drain(c, now);
        if (!now.empty()) got.emplace_back(Clock::now(), now);
        return ReplayRun::cut_at_gaps(got, 150).size() >= 5;
    }, 30000)) << r.text << r.errors;
    r.key();
    EXPECT_EQ(r.finish(20000), 0) << r.text;
    ::close(c);
    EXPECT_EQ(r.text.rfind("COM device initialisiert: tcp:127.0.0.1:" + std::to_string(port) + ",wait\n", 0), 0u)
        << r.text;
    EXPECT_EQ(count_of(r.text, "-"), 0u) << r.text;
    EXPECT_NE(r.errors.find(" connected"), std::string::npos) << r.errors;
    // the first block waited for the client: the worked example from its
    // start, then its second pass's two blocks, one after the other
    const auto want = worked_blocks();
    const auto blocks = ReplayRun::cut_at_gaps(got, 150);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i], want[i < 2 ? i : 2 + i % 2]) << "block " << i;
}

// A client that shuts its sending side at once still gets both passes,
// from the first block (the server waited for it) to the server's close.
TEST_F(Wine, AHalfClosedTcpClientGetsEveryBlock) {
    // Quiet, or having sent lines of its own just before its end (read, thrown
    // away and its end seen in one go): either way it gets every block.
    for (size_t sent : {size_t(0), size_t(48 * 1024)}) {
        ReplayRun q;
        q.dir.write("Valtorix.dat", kWorked);
        int port = 0;
        ::close(loopback_socket(SOCK_STREAM, &port));
        start(q, {"--tcp", std::to_string(port), "--pause", "200", "-n", "2"}, Spawn().stdout_pipe().stderr_pipe());
        ASSERT_TRUE(q.until([&] { return q.errors.find("serving") != std::string::npos; }, 60000)) << q.text << q.errors;
        const int c = connected_to(port);
        ASSERT_GE(c, 0);
        const std::string lines(sent, 'x');
        ASSERT_EQ(::send(c, lines.data(), lines.size(), 0), ssize_t(lines.size()));
        ASSERT_EQ(::shutdown(c, SHUT_WR), 0);
        ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
        std::string got;
        bool closed = false;
        q.until([&] {
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
            closed = n == 0;
            return closed;
        }, 30000);
        ::close(c);
        EXPECT_TRUE(closed) << sent << ": the server never closed";
        EXPECT_EQ(q.finish(20000), 0) << q.text;
        const auto want = worked_blocks();
        EXPECT_EQ(got, want[0] + want[1] + want[2] + want[3]) << sent << " bytes sent first";
    }
}

// The port is the server's alone while it serves: another program cannot
// bind it, not even with SO_REUSEADDR and SO_REUSEPORT (what Windows'
// SO_REUSEADDR would let through), and a second server says it is in use.
TEST_F(Wine, TheTcpPortIsServedWithExclusiveUse) {
    int port = 0;
    ::close(loopback_socket(SOCK_STREAM, &port));
    start(r, {"--tcp", "127.0.0.1:" + std::to_string(port), "--pause", "300"}, Spawn().stdout_pipe().stderr_pipe());
    ASSERT_TRUE(r.until([&] { return r.errors.find("serving") != std::string::npos; }, 60000)) << r.text << r.errors;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a = loopback_at(port);
    EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "another program took the served port";
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(s);

    ReplayRun second;
    second.dir.write("Valtorix.dat", kWorked);
    start(second, {"--tcp", "127.0.0.1:" + std::to_string(port), "--pause", "300"}, Spawn().stdout_pipe().stderr_pipe());
    EXPECT_TRUE(second.until([&] { return second.errors.find("cannot serve") != std::string::npos; }, 60000))
        << second.errors;
    EXPECT_NE(second.errors.find("Address already in use"), std::string::npos) << second.errors;
    second.key();
    second.finish(20000);
    r.key();
    EXPECT_EQ(r.finish(20000), 0) << r.text;
}

// stderr a pipe nobody reads while clients come and go, a line each way:
// stderr's writer thread waits, the client that stays keeps getting
// blocks, and the lines that did not fit are counted once stderr is read.
TEST_F(Wine, AStderrNobodyReadsHoldsNoClientAndItsDroppedLinesAreCounted) {
    int port = 0;
    ::close(loopback_socket(SOCK_STREAM, &port));
    start(r, {"--tcp", std::to_string(port), "--pause", "200", "-q"}, Spawn().stdout_pipe().stderr_pipe());
    ASSERT_TRUE(r.until([&] { return r.errors.find("serving") != std::string::npos; }, 60000)) << r.text << r.errors;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto connected = [&] { // -1 when the server takes no client for 2 s
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval limit{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return c;
        ::close(c);
        return -1;
    };
    const int steady = connected();
    ASSERT_GE(steady, 0);
    ::fcntl(steady, F_SETFL, ::fcntl(steady, F_GETFL) | O_NONBLOCK);
    std::string got;
    auto reads_on = [&](int ms) { r.until([&] { drain(steady, got); return false; }, ms); };
    ASSERT_TRUE(r.until([&] { drain(steady, got); return r.errors.find(" connected") != std::string::npos; }, 20000))
        << r.errors;
    const int unread = r.child.stderr_pipe; // from now on nobody reads it
    r.child.stderr_pipe = -1;
    for (int i = 0; i < 2000; ++i) {
        const int c = connected();
        ASSERT_GE(c, 0) << "client " << i << " was not taken in 2 s";
        ::close(c);
        if (i % 50 == 49) reads_on(5);
    }
    const size_t before = got.size();
    reads_on(2000); // ten pauses: at least three blocks more, of the smaller one
    const auto blocks = worked_blocks();
    EXPECT_GE(got.size(), before + 3 * std::min(blocks[2].size(), blocks[3].size()))
        << "the client that stayed got no more blocks: " << r.text;

    r.child.stderr_pipe = unread; // read again: the count follows what waited
    ASSERT_TRUE(r.until([&] { drain(steady, got); return r.errors.find("lines for stderr were dropped: nobody read them\r\n") != std::string::npos; }, 20000))
        << r.errors.substr(r.errors.size() > 2000 ? r.errors.size() - 2000 : 0);
    r.key();
    EXPECT_EQ(r.finish(20000), 0) << r.text;
    ::close(steady);
    for (size_t at = 0, nl; (nl = r.errors.find('\n', at)) != std::string::npos; at = nl + 1)
        ASSERT_EQ(r.errors.compare(at, 13, "nmea-replay: "), 0) << "a line was cut at byte " << at;
}

// Winsock's datagrams under Wine: one a block, with the block's bytes;
// -n 1 ends the run by itself.
TEST_F(Wine, UdpSendsOneDatagramPerBlock) {
    int port = 0;
    int rx = loopback_socket(SOCK_DGRAM, &port);
    ASSERT_GE(rx, 0);
    start(r, {"--udp", "127.0.0.1:" + std::to_string(port), "-n", "1", "--pause", "200"},
          Spawn().stdout_pipe().stderr_pipe().with(Stdin::DevNull));
    std::vector<std::string> got;
    r.until([&] {
        char buf[2048];
        ssize_t n;
        while ((n = ::recv(rx, buf, sizeof buf, MSG_DONTWAIT)) >= 0) got.emplace_back(buf, size_t(n));
        return r.text.find("geschlossen") != std::string::npos;
    }, 60000);
    EXPECT_EQ(r.finish(30000), 0) << r.text << r.errors;
    ::close(rx);
    EXPECT_EQ(r.text.rfind("COM device initialisiert: udp:127.0.0.1:" + std::to_string(port) + "\n", 0), 0u) << r.text;
    const auto want = worked_blocks();
    EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + 2));
}

// What a terminal shows of a Wine console's output: its escape sequences
// and carriage returns taken out; and the titles it was given, in order.
std::string shown(const std::string& tty, std::vector<std::string>* titles = nullptr) {
    std::string text;
    for (size_t i = 0; i < tty.size(); ++i) {
        if (tty.compare(i, 4, "\x1b]0;") == 0) { // a title, up to BEL
            const size_t end = tty.find('\x07', i);
            if (end == std::string::npos) break;
            if (titles != nullptr) titles->push_back(tty.substr(i + 4, end - i - 4));
            i = end;
        } else if (tty.compare(i, 2, "\x1b[") == 0) { // CSI, up to its final byte
            i += 2;
            while (i < tty.size() && (tty[i] < 0x40 || tty[i] > 0x7E)) ++i;
        } else if (tty[i] != '\r') {
            text += tty[i];
        }
    }
    return text;
}

// A console (Wine's, on a UTF-8 terminal): the Latin-1 letters of the
// echo and of the German messages show as themselves, not as what a
// sign-extended widening makes of them (U+FFxx).
TEST_F(Wine, TheConsoleShowsUmlautsAndSharpSAsThemselves) {
    struct Case {
        const char* name;
        const char* data; // nullptr: no data file
        int status;
        const char* shows;
        const char* file; // the data file named, or nullptr
    } const cases[] = {
        {"echo", "Gr\xFC\xDF" "e \xF6\n#", 0, "\nGr\xC3\xBC\xC3\x9F" "e \xC3\xB6\n+", nullptr},
        {"message", nullptr, 1, "kann demo datei nicht \xC3\xB6" "ffnen", nullptr},
        // A name outside the ANSI code page in stderr's line: as itself.
        {"name", nullptr, 1, "\xD0\xA2\xD1\x80\xD0\xB5\xD0\xBA.dat: No such file", "\xD0\xA2\xD1\x80\xD0\xB5\xD0\xBA.dat"},
    };
    for (const Case& c : cases) {
        ReplayRun q;
        if (c.data != nullptr) q.dir.write("Valtorix.dat", c.data);
        std::vector<std::string> args;
        if (c.file != nullptr) args = {"-p", "COM1", c.file};
        start(q, args, Spawn(), {{"LC_ALL", "C.UTF-8"}}); // stdout, stdin and stderr the console
        if (c.data != nullptr) {
            EXPECT_TRUE(q.see("+", 1, 60000)) << c.name << ": " << q.text;
            q.key();
        }
        EXPECT_EQ(q.finish(30000), c.status) << c.name << ": " << q.text;
        EXPECT_NE(shown(q.text).find(c.shows), std::string::npos) << c.name << ": " << shown(q.text);
    }
}

// With stdout elsewhere the console shows the status line on stderr's
// console, and a pipe for stderr gets not one carriage return of it.
TEST_F(Wine, TheStatusLineShowsOnTheConsoleAndNeverOnAPipe) {
    std::string steps;
    for (int i = 0; i < 10; ++i) steps += "$B" + std::to_string(i) + "\n#";
    r.dir.write("steps.dat", steps);
    start(r, {"-n", "1", "--pause=300", "steps.dat"});
    EXPECT_EQ(r.finish(60000), 0) << r.terminal;
    EXPECT_NE(r.terminal.find("pass 1/1  block 3 of 10 (30%)  pause 300 ms  port: open"), std::string::npos)
        << r.terminal;
    // A log whose wrong checksums give stderr a line at the pass's end.
    ReplayRun q;
    q.wire_fd = r.wire_fd;
    q.dir.write("log.nmea", "$GPZDA,120000.00,25,12,2026,00,00*00\n$GPZDA,120001.00,25,12,2026,00,00*00\n");
    start(q, {"-q", "--by-fix", "-n", "1", "--pause=100", "log.nmea"}, Spawn().stdout_pipe().stderr_pipe());
    EXPECT_EQ(q.finish(60000), 0) << q.errors;
    EXPECT_NE(q.errors.find("checksum missing or wrong in 2 line(s)"), std::string::npos) << q.errors;
    EXPECT_EQ(q.errors.find('\x1b'), std::string::npos) << q.errors;
    for (size_t at = 0; (at = q.errors.find('\r', at)) != std::string::npos; ++at)
        EXPECT_EQ(q.errors.compare(at, 2, "\r\n"), 0) << "a carriage return of no line end: " << q.errors;
    EXPECT_EQ(q.terminal.find("pass 1"), std::string::npos) << q.terminal;
}

// The program titles its console with its path while it runs, "(Inactive
// ...)" at the end, and gives the console its own title back before it
// ends, after a key and after Ctrl+C. After a key it runs under cmd, which
// titled the console "Vorher" and passes on the 0 of its end. A Ctrl+C
// reaches every program of a console, and under load Wine's cmd can take
// the console down with it before the program is through: so there the
// program runs alone, and its console's first title, the one Wine gave
// it, is the one to come back, after the "(Inactive ...)" one.
TEST_F(Wine, TheConsoleGetsItsTitleBackAtTheEnd) {
    std::string exe = "Z:" + exe_path();
    for (char& ch : exe)
        if (ch == '/') ch = '\\';
    struct Case {
        const char* key;
        bool under_cmd;
        int status;
    } const cases[] = {{"q", true, 0}, {"\x03", false, 255}};
    for (const Case& c : cases) {
        // Under load cmd now and then fails to start a program at all
        // ("Application could not be started"): that start is tried again.
        std::unique_ptr<ReplayRun> run;
        for (int attempt = 0; attempt < 3; ++attempt) {
            run = std::make_unique<ReplayRun>();
            run->dir.write("Valtorix.dat", kWorked);
            if (c.under_cmd)
                run->start("/usr/bin/unshare",
                           {"-m", "sh", "-c", kGuard, "sh", "wine", "cmd", "/c", "title Vorher&&" + exe}, env,
                           Spawn());
            else
                start(*run, {}, Spawn());
            const bool came = run->until([&] {
                return count_of(run->text, "+") >= 1 || run->text.find("could not be started") != std::string::npos;
            }, 60000);
            if (came && run->text.find("could not be started") == std::string::npos) break;
            run->finish(10000);
        }
        ReplayRun& q = *run;
        ASSERT_TRUE(q.see("+", 1, 1000)) << q.text;
        q.key(c.key);
        EXPECT_EQ(q.finish(30000), c.status) << c.key << ": " << q.text;
        std::vector<std::string> titles;
        shown(q.text, &titles);
        ASSERT_GE(titles.size(), 3u) << q.text;
        if (c.under_cmd) {
            EXPECT_EQ(titles.front(), "Vorher");
            EXPECT_EQ(titles[1], exe);
        }
        EXPECT_EQ(titles[titles.size() - 2], "(Inactive " + exe + ")") << c.key;
        EXPECT_EQ(titles.back(), titles.front()) << "the title was not put back after " << c.key;
    }
}

} // namespace

// Started on a console of its own (a batch file's start, Task Scheduler, a
// shortcut), a run told when to end ends by itself: no key is waited for.
TEST_F(Wine, StartedOnAConsoleOfItsOwnARunOfTwoPassesEndsByItself) {
    start_wine(r, {"start", "/wait", "/d", ".", "/unix", exe_path(), "-p", "COM1", "-n", "2"}, Spawn().stdout_pipe().stderr_pipe());
    EXPECT_EQ(r.finish(60000), 0) << "it waited for a key: " << r.text << r.errors;
    EXPECT_EQ(count_of(r.wire_bytes(), "$GPRMC"), 2u) << r.wire_bytes();
}

// Windows users type lower case: -p com12 reaches the port mapped as COM12
// (which exists only in the device namespace), and a variable named in
// lower case maps a COM name typed in lower case to it.
TEST_F(Wine, ComNamesAndTheirVariablesAreCaseInsensitive) {
    ASSERT_EQ(::symlink(line.near.c_str(), (prefix + "/dosdevices/com12").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    } const cases[] = {
        {{"-p", "com12", "-n", "1"}, {}},
        {{"-p", "com3", "-n", "1"}, {{"com3", "com12"}}},
    };
    for (const Case& c : cases) {
        ReplayRun q;
        q.wire_fd = r.wire_fd;
        q.dir.write("Valtorix.dat", kWorked);
        start(q, c.args, Spawn().stdout_pipe().stderr_pipe().with(Stdin::DevNull), c.env);
        EXPECT_EQ(q.finish(60000), 0) << c.args[1] << ": " << q.text << q.errors;
        EXPECT_EQ(q.text.rfind("COM device initialisiert: COM", 0), 0u) << c.args[1] << ": " << q.text;
        EXPECT_EQ(count_of(q.wire_bytes(), "$GPRMC"), 1u) << c.args[1];
        q.wire_fd = -1;
    }
}

// Names as Windows users give them: a data file named outside the ANSI
// code page (Cyrillic on a Western system) and one inside it, beyond
// ASCII, both replay.
TEST_F(Wine, DataFilesNamedInAnyLettersReplay) {
    for (const char* name : {"\xD0\xA2\xD1\x80\xD0\xB5\xD0\xBA.dat", "Sp\xC3\xBCr.dat"}) { // Трек.dat, Spür.dat
        ReplayRun q;
        q.wire_fd = r.wire_fd;
        q.dir.write(name, kWorked);
        start(q, {"-p", "COM1", "-n", "1", "-q", name}, Spawn().stdout_pipe().stderr_pipe().with(Stdin::DevNull),
              {{"LC_ALL", "C.UTF-8"}});
        EXPECT_EQ(q.finish(60000), 0) << name << ": " << q.text << q.errors;
        EXPECT_EQ(q.text.rfind("COM device initialisiert: COM1", 0), 0u) << name << ": " << q.text;
        EXPECT_EQ(count_of(q.wire_bytes(), "$GPRMC"), 1u) << name;
        q.wire_fd = -1;
    }
}

// stdout and stderr redirected are each in the ANSI code page (here 1252)
// throughout: the German messages, the echo, a path and a rejected option
// alike; a letter that code page lacks is '?'. No UTF-8 in either.
TEST_F(Wine, RedirectedStdoutAndStderrAreInTheAnsiCodePageThroughout) {
    struct Case {
        std::vector<std::string> args;
        const char* data; // Valtorix.dat, or nullptr
        int status;
        const char* out;  // in stdout
        const char* err;  // in stderr
    } const cases[] = {
        {{"-p", "COM1", "Gr\xC3\xBC\xC3\x9F" "e-\xD0\xA2\xD1\x80\xD0\xB5\xD0\xBA.dat"}, nullptr, 1,
         "kann demo datei nicht \xF6" "ffnen", "Gr\xFC\xDF" "e-????.dat: No such file or directory\r\n"},
        {{"--gr\xC3\xBC\xC3\x9F" "e"}, nullptr, 2, "", "'--gr\xFC\xDF" "e'"},
        {{"-p", "COM1", "-n", "1"}, "Gr\xFC\xDF" "e \xF6\n#", 0, "\nGr\xFC\xDF" "e \xF6\n+", ""},
    };
    for (const Case& c : cases) {
        ReplayRun q;
        q.wire_fd = r.wire_fd;
        if (c.data != nullptr) q.dir.write("Valtorix.dat", c.data);
        start(q, c.args, Spawn().stdout_pipe().stderr_pipe().with(Stdin::DevNull), {{"LC_ALL", "C.UTF-8"}});
        const std::string what = c.args.back();
        EXPECT_EQ(q.finish(60000), c.status) << what << ": " << q.text << q.errors;
        EXPECT_NE(q.text.find(c.out), std::string::npos) << what << ": " << q.text;
        EXPECT_NE(q.errors.find(c.err), std::string::npos) << what << ": " << q.errors;
        for (const std::string* s : {&q.text, &q.errors})
            for (const char* lead : {"\xC3", "\xD0", "\xD1"})
                EXPECT_EQ(s->find(lead), std::string::npos) << what << ": UTF-8 in a redirected stream: " << *s;
        q.wire_fd = -1;
    }
}

// Interop with a real NMEA consumer: nmea-replay on one end of a socat
// null-modem, on its own pty or as a TCP server, gpsd reading it, and a
// client reading gpsd's JSON. Every fix of the file must be reported, in
// order, in the first pass and the second; also of a receiver's log
// replayed by fix in real time, one epoch a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sys/stat.h>

#include "tests/fix_model.h"
#include "tests/named.h"
#include "tests/null_modem.h"
#include "tests/replay_run.h"

using namespace testpty;

namespace {

const std::string kProgram = NMEA_REPLAY;

std::string gpsd_path() {
    for (const char* p : {"/usr/sbin/gpsd", "/usr/bin/gpsd", "/usr/local/sbin/gpsd"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

std::string sentence(const std::string& body) {
    unsigned char x = 0;
    for (char c : body) x ^= static_cast<unsigned char>(c);
    char sum[8];
    std::snprintf(sum, sizeof sum, "*%02X", x);
    return "$" + body + sum;
}

struct Fix {
    std::string time; // as gpsd reports it
    double lat, lon;
};

// Four fixes, two seconds apart, moving north-east; one '#' line after each.
std::vector<Fix> track(std::string& file) {
    std::vector<Fix> fixes;
    for (int i = 0; i < 4; ++i) {
        char t[16], la[16], lo[16];
        std::snprintf(t, sizeof t, "0930%02d.00", 10 + 2 * i);
        double lat_min = 19.8 + 0.06 * i, lon_min = 9.0 + 0.09 * i;
        std::snprintf(la, sizeof la, "54%07.4f", lat_min);
        std::snprintf(lo, sizeof lo, "010%07.4f", lon_min);
        file += sentence(std::string("GPGGA,") + t + "," + la + ",N," + lo + ",E,1,08,0.9,4.2,M,40.1,M,,") + "\r\n";
        file += sentence(std::string("GPRMC,") + t + ",A," + la + ",N," + lo + ",E,6.0,045.0,150326,2.5,E,A") + "\r\n";
        file += "#\r\n";
        char iso[32];
        std::snprintf(iso, sizeof iso, "2026-03-15T09:30:%02d.000Z", 10 + 2 * i);
        fixes.push_back({iso, 54 + lat_min / 60, 10 + lon_min / 60});
    }
    return fixes;
}

// The same kind of track as a receiver's log, read by fix: a comment header,
// GN fixes with GGA first, GSA and GSV of two constellations, LF only, one
// second apart.
std::vector<Fix> log_track(std::string& file) {
    fixmodel::Style st;
    st.talker = "GN";
    st.rmc_first = false;
    st.constellations = {"GP", "GL"};
    st.gsv_per_constellation = 2;
    st.eol = "\n";
    file = "# Name: harbour run\n# Created: by the test\n" + fixmodel::log(st, 12 * 3600000, 1000, 4);
    std::vector<Fix> fixes;
    for (int i = 0; i < 4; ++i) {
        char iso[32];
        std::snprintf(iso, sizeof iso, "2026-12-22T12:00:%02d.000Z", i);
        fixes.push_back({iso, 54 + (19.8 + 0.01 * i) / 60, 10 + (9.0 + 0.015 * i) / 60});
    }
    return fixes;
}

int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A process started by the test and ended by its pid on every path.
struct Process {
    pid_t pid = -1;
    ~Process() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// gpsd in the foreground, read-only on its devices, serving JSON on port;
// its output goes to gpsd.log in dir.
void start_gpsd(Process& daemon, const std::string& gpsd, const std::string& dir, int port,
                const std::vector<std::string>& more) {
    daemon.pid = ::fork();
    if (daemon.pid == 0) {
        int log = ::open((dir + "/gpsd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        std::vector<std::string> args = {"gpsd", "-N", "-b", "-S", std::to_string(port)};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(gpsd.c_str(), argv.data());
        ::_exit(127);
    }
}

// A client of gpsd that has asked for JSON reports; -1 when gpsd did not come up.
int watch_gpsd(int port, std::string& json) {
    int client = -1;
    for (int i = 0; i < 100 && client < 0; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) client = s;
        else { ::close(s); ::usleep(50000); }
    }
    if (client < 0) return -1;
    const char watch[] = "?WATCH={\"enable\":true,\"json\":true};\n";
    if (::write(client, watch, sizeof watch - 1) != ssize_t(sizeof watch - 1)) return ::close(client), -1;
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    if (!collect_until({{client, &json}}, [&] { return json.find("\"class\":\"WATCH\"") != std::string::npos; },
                       std::chrono::milliseconds(5000)))
        return ::close(client), -1;
    return client;
}

// The fixes gpsd reports: TPVs with a time, one per time in a row.
struct Reports {
    std::string json;
    std::vector<Fix> seen;
    std::vector<int64_t> read_at; // the system clock (ms since 1970) when each was read
    size_t parsed = 0;
    void update(int client) {
        static const std::regex tpv(
            "\\{\"class\":\"TPV\"[^\\n]*\"time\":\"([^\"]+)\"[^\\n]*\"lat\":([-0-9.]+),\"lon\":([-0-9.]+)");
        drain(client, json);
        size_t nl;
        while ((nl = json.find('\n', parsed)) != std::string::npos) {
            std::string l = json.substr(parsed, nl - parsed);
            parsed = nl + 1;
            std::smatch m;
            if (!std::regex_search(l, m, tpv)) continue;
            Fix f{m[1], std::stod(m[2]), std::stod(m[3])};
            if (!seen.empty() && seen.back().time == f.time) {
                seen.back() = f;
            } else {
                seen.push_back(f);
                read_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
            }
        }
    }
};

// "2026-12-25T07:21:33.000Z" in ms since 1970; -1 when it is not one.
int64_t iso_ms(const std::string& t) {
    struct tm tm{};
    int ms = 0;
    if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &ms) < 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return int64_t(::timegm(&tm)) * 1000 + ms;
}

// How gpsd reaches the replay: the far end of a null-modem, the
// program's own pseudo-terminal through its link, or as a client of the
// program's TCP server.
struct Reach {
    const char* name;
    bool own_pty;
    bool by_fix = false; // a log replayed by fix in real time
    bool tcp = false;
};

void PrintTo(const Reach& c, std::ostream* os) { *os << c.name; }

class Gpsd : public ::testing::TestWithParam<Reach> {};

TEST_P(Gpsd, ReportsEveryFixInOrderInBothPasses) {
    const bool tcp = GetParam().tcp;
    const bool own_pty = GetParam().own_pty || tcp; // the program starts first and sends from the start
    std::string gpsd = gpsd_path();
    if (gpsd.empty() || !have("socat")) GTEST_SKIP() << "needs gpsd and socat: install the Debian packages gpsd and socat";

    ReplayRun r;
    std::string file;
    auto fixes = GetParam().by_fix ? log_track(file) : track(file);
    r.dir.write("Valtorix.dat", file);
    NullModem line(r.dir.path);
    const std::string link = r.dir.file("gps");
    std::string device;
    if (tcp) {
        const int served = free_port();
        r.start(kProgram, {"--tcp", std::to_string(served)}, {}, Spawn().stderr_pipe());
        ASSERT_TRUE(r.until([&] { return r.errors.find("serving") != std::string::npos; }, 5000)) << r.errors;
        device = "tcp://127.0.0.1:" + std::to_string(served);
    } else if (own_pty) {
        // the replay first: gpsd ends when its device is not there
        std::vector<std::string> args = {"--pty=" + link};
        if (GetParam().by_fix) args.insert(args.begin(), {"--by-fix", "--real-time"});
        r.start(kProgram, args, {}, Spawn().stderr_pipe());
        ASSERT_TRUE(r.until([&] { return r.errors.find("sending to") != std::string::npos; }, 5000)) << r.errors;
        EXPECT_EQ(r.errors.find("nmea-replay: sending to /dev/pts/"), 0u) << r.errors;
        EXPECT_NE(r.errors.find(" (link " + link + ")\n"), std::string::npos) << r.errors;
        device = link;
    } else {
        ASSERT_TRUE(line.start());
        device = line.far;
    }
    r.wire_fd = -1;

    // gpsd in the foreground, on a free loopback port, read-only on the device
    int port = free_port();
    Process daemon;
    start_gpsd(daemon, gpsd, r.dir.path, port, {"-n", device});
    Reports rep;
    int client = watch_gpsd(port, rep.json);
    ASSERT_GE(client, 0) << "gpsd did not come up";
    std::vector<Fix>& seen = rep.seen;

    if (!own_pty) r.start(kProgram, {}, {{"COM1", line.near}});
    bool got = r.until([&] {
        rep.update(client);
        return seen.size() >= 2 * fixes.size() + 1; // a third pass has begun
    }, 30000);
    if (tcp) {
        r.key();
        EXPECT_EQ(r.finish(), 0);
        EXPECT_NE(r.errors.find("nmea-replay: client 127.0.0.1:"), std::string::npos) << "gpsd never connected: " << r.errors;
    } else if (own_pty) {
        // ended as a service is: the link goes with the program
        ::kill(r.child.pid, SIGTERM);
        EXPECT_EQ(r.finish(), 255);
        struct stat st{};
        EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link outlived the program";
    } else {
        r.key();
        EXPECT_EQ(r.finish(), 0);
    }
    ::close(client);
    ASSERT_TRUE(got) << "gpsd reported " << seen.size() << " fixes; console:\n" << r.text;

    // gpsd reads its device from its start, before the client here asks
    // for reports: where the program sends first, the first fixes may be
    // reported to nobody (PtyReaders shows the pty's reader gets them all);
    // from there on every fix comes, in order.
    size_t first = 0;
    while (first < fixes.size() && fixes[first].time != seen[0].time) ++first;
    ASSERT_LT(first, fixes.size()) << seen[0].time;
    if (!own_pty) {
        EXPECT_EQ(first, 0u) << "the null-modem was read from the start";
    }
    for (size_t i = 0; i < 2 * fixes.size(); ++i) {
        const Fix& want = fixes[(first + i) % fixes.size()];
        SCOPED_TRACE("fix " + std::to_string(i));
        EXPECT_EQ(seen[i].time, want.time);
        EXPECT_NEAR(seen[i].lat, want.lat, 1e-7);
        EXPECT_NEAR(seen[i].lon, want.lon, 1e-7);
    }
}

INSTANTIATE_TEST_SUITE_P(Reaches, Gpsd,
                         ::testing::Values(Reach{"ThroughANullModem", false}, Reach{"OnTheProgramsOwnPty", true},
                                           Reach{"ALogByFixInRealTimeOnTheOwnPty", true, true},
                                           Reach{"AsAClientOfTheTcpServer", false, false, true}),
                         ByName());

// ---- readers of the program's own pty ------------------------------------

// How a reader treats the pty: what it does at its open and later, as the
// programs people point at a GPS do.
enum class Way { PLAIN, PYSERIAL, FLUSHES_FIVE_TIMES, CLOSES_AND_REOPENS, GPSD_FIRST, GPSD_ADDED_LATER };

struct ReaderCase {
    const char* name;
    Way way;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class PtyReaders : public ::testing::TestWithParam<ReaderCase> {};

// A reader of path: what it read after its last flush or reopen, and
// what it read before.
struct ByteReader {
    std::string path;
    Way way;
    size_t want;        // the bytes of one pass
    size_t first_block; // the first block's size
    std::string before, after;
    std::atomic<bool> done{false};

    int open_it() const { return ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }
    // Reads into out until it holds n bytes or 10 s have passed.
    static void read_to(int fd, std::string& out, size_t n) {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (out.size() < n && Clock::now() < end) {
            char buf[4096];
            ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0) out.append(buf, size_t(got));
            else {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 50);
            }
        }
    }
    void run() {
        int fd = open_it();
        if (way == Way::FLUSHES_FIVE_TIMES) {
            // as gpsd hunting for the speed: a few bytes read at each, then thrown away
            for (int i = 0; i < 5; ++i) {
                read_to(fd, before, before.size() + 10);
                ::tcflush(fd, TCIFLUSH);
                if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } else if (way == Way::CLOSES_AND_REOPENS) {
            // the first block and a little of the second, then gone for a while
            read_to(fd, before, first_block + 10);
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            fd = open_it();
        }
        read_to(fd, after, want);
        ::close(fd);
        done = true;
    }
};

std::string pyserial_script() {
    return "import serial, sys, time\n"
           "s = serial.Serial(sys.argv[1], 4800, timeout=10)\n" // its open flushes the input
           "time.sleep(0.05)\n"
           "s.reset_input_buffer()\n" // as scripts do before they start reading
           "sys.stdout.buffer.write(s.read(int(sys.argv[2])))\n";
}

// Every kind of reader gets the log's first fix and every block after it
// whole and once, however it flushes or comes and goes; gpsd reports
// the log's fixes from the first on.
TEST_P(PtyReaders, GetTheLogFromItsFirstFix) {
    const Way way = GetParam().way;
    const bool gpsd_case = way == Way::GPSD_FIRST || way == Way::GPSD_ADDED_LATER;
    const std::string gpsd = gpsd_path();
    if (gpsd_case && gpsd.empty()) GTEST_SKIP() << "needs gpsd: install the Debian package gpsd";
    if (way == Way::PYSERIAL && std::system("cd / && /usr/bin/python3 -c 'import serial' 2>/dev/null") != 0)
        GTEST_SKIP() << "needs pyserial: install the Debian package python3-serial";

    ReplayRun r;
    std::string file;
    const std::vector<Fix> fixes = log_track(file);
    r.dir.write("track.nmea", file);
    std::string pass;
    const auto blocks = fixmodel::blocks(file);
    for (auto& b : blocks) pass += b.wire;
    const std::string link = r.dir.file("gps");
    const std::string ctl = r.dir.file("gpsd.sock");
    r.wire_fd = -1;

    Process daemon;
    Reports rep;
    int client = -1;
    const int port = free_port();
    if (gpsd_case) {
        // before the replay: on the link, which is not there yet, opened
        // once the client below watches (so that it sees every report); or
        // with no device at all, opening what the control socket adds
        std::vector<std::string> more = {"-F", ctl};
        if (way == Way::GPSD_FIRST) more.push_back(link);
        else more.push_back("-n");
        start_gpsd(daemon, gpsd, r.dir.path, port, more);
        ASSERT_TRUE(r.until([&] { return ::access(ctl.c_str(), F_OK) == 0; }, 5000)) << "gpsd made no socket";
    }
    r.start(kProgram, {"--by-fix", "--pause", "300", "--pty=" + link, "track.nmea"}, {}, Spawn().stderr_pipe());
    ASSERT_TRUE(r.until([&] { return r.errors.find("sending to") != std::string::npos; }, 5000)) << r.errors;

    std::string got_before, got;
    if (gpsd_case) {
        // gpsd opens a device that comes later as its own user, no longer
        // root: let it in, as a user would with the device's group
        ASSERT_EQ(::chmod(r.dir.path.c_str(), 0755), 0);
        const size_t at = r.errors.find("/dev/pts/");
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(::chmod(r.errors.substr(at, r.errors.find_first_of(" \n", at) - at).c_str(), 0666), 0);
        // a watcher wakes gpsd's device, which is there now
        client = watch_gpsd(port, rep.json);
        ASSERT_GE(client, 0) << "gpsd did not come up";
        if (way == Way::GPSD_ADDED_LATER) {
            r.until([] { return false; }, 1000); // the replay has long been waiting
            int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", ctl.c_str());
            ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            const std::string add = "+" + link + "\n";
            EXPECT_EQ(::write(c, add.data(), add.size()), ssize_t(add.size()));
            ::close(c);
        }
        EXPECT_TRUE(r.until([&] {
            rep.update(client);
            return rep.seen.size() > fixes.size(); // the second pass has begun
        }, 20000)) << "gpsd reported " << rep.seen.size() << " fixes";
        ::close(client);
    } else if (way == Way::PYSERIAL) {
        TempDir py;
        py.write("read.py", pyserial_script());
        const std::string out = py.file("out");
        const std::string cmd = "/usr/bin/python3 " + py.file("read.py") + " " + link + " " + std::to_string(pass.size()) + " >" + out;
        std::atomic<bool> done{false};
        std::thread t([&] { EXPECT_EQ(std::system(cmd.c_str()), 0); done = true; });
        r.until([&] { return done.load(); }, 15000);
        t.join();
        std::ifstream in(out, std::ios::binary);
        got.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        ByteReader reader{link, way, pass.size(), blocks[0].wire.size(), {}, {}};
        std::thread t([&] { reader.run(); });
        r.until([&] { return reader.done.load(); }, 15000);
        t.join();
        got_before = reader.before;
        got = reader.after;
    }
    ::kill(r.child.pid, SIGTERM);
    EXPECT_EQ(r.finish(), 255);

    if (gpsd_case) {
        ASSERT_GE(rep.seen.size(), fixes.size());
        for (size_t i = 0; i < fixes.size(); ++i) {
            SCOPED_TRACE("fix " + std::to_string(i));
            EXPECT_EQ(rep.seen[i].time, fixes[i].time);
            EXPECT_NEAR(rep.seen[i].lat, fixes[i].lat, 1e-7);
            EXPECT_NEAR(rep.seen[i].lon, fixes[i].lon, 1e-7);
        }
        return;
    }
    switch (way) {
    case Way::CLOSES_AND_REOPENS:
        // the first block whole; after the reopen the second, whole, and on
        EXPECT_EQ(got_before.substr(0, blocks[0].wire.size()), blocks[0].wire);
        EXPECT_EQ(got, (pass + pass).substr(blocks[0].wire.size(), pass.size()));
        break;
    case Way::FLUSHES_FIVE_TIMES:
        EXPECT_EQ(got_before.substr(0, 10), pass.substr(0, 10)) << "read from the first block on";
        EXPECT_EQ(got, pass);
        break;
    default:
        EXPECT_EQ(got, pass);
    }
    // counted once: every block of the pass shown "+" once, none "-"
    const size_t plus = size_t(std::count(r.text.begin(), r.text.end(), '+'));
    EXPECT_GE(plus, blocks.size());
    EXPECT_LE(plus, blocks.size() + 2) << "each block is counted once";
    EXPECT_EQ(r.text.find('-'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Readers, PtyReaders,
                         ::testing::Values(ReaderCase{"APlainReader", Way::PLAIN},
                                           ReaderCase{"PyserialFlushingAtItsOpen", Way::PYSERIAL},
                                           ReaderCase{"AReaderFlushingFiveTimesIn400Ms", Way::FLUSHES_FIVE_TIMES},
                                           ReaderCase{"AReaderThatClosesAndOpensAgain", Way::CLOSES_AND_REOPENS},
                                           ReaderCase{"GpsdStartedOnTheLinkBeforeTheReplay", Way::GPSD_FIRST},
                                           ReaderCase{"GpsdGivenTheLinkLaterThroughItsSocket", Way::GPSD_ADDED_LATER}),
                         ByName());

} // namespace

namespace {

// A receiver's log of 2026-12-22 replayed with --now by fix in real time
// over three passes: gpsd reports every fix at the time it is read, the
// times going on across the passes, at the log's positions.
TEST(GpsdNow, ReportsEveryFixAtTheClocksTimeAcrossThreePasses) {
    std::string gpsd = gpsd_path();
    if (gpsd.empty()) GTEST_SKIP() << "needs gpsd: install the Debian package gpsd";
    ReplayRun r;
    std::string file;
    const std::vector<Fix> fixes = log_track(file);
    r.dir.write("Valtorix.dat", file);
    const std::string link = r.dir.file("gps");
    r.wire_fd = -1;
    // gpsd first, on the link still to come, so that it reads from fix 1
    const std::string ctl = r.dir.file("gpsd.sock");
    const int port = free_port();
    Process daemon;
    start_gpsd(daemon, gpsd, r.dir.path, port, {"-F", ctl, link});
    ASSERT_TRUE(r.until([&] { return ::access(ctl.c_str(), F_OK) == 0; }, 5000)) << "gpsd made no socket";
    r.start(kProgram, {"--by-fix", "--real-time", "--now", "-n", "3", "--pty=" + link}, {}, Spawn().stderr_pipe());
    ASSERT_TRUE(r.until([&] { return r.errors.find("sending to") != std::string::npos; }, 5000)) << r.errors;
    // gpsd opens a device that comes later as its own user: let it in
    ASSERT_EQ(::chmod(r.dir.path.c_str(), 0755), 0);
    const size_t at = r.errors.find("/dev/pts/");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(::chmod(r.errors.substr(at, r.errors.find_first_of(" \n", at) - at).c_str(), 0666), 0);
    Reports rep;
    const int client = watch_gpsd(port, rep.json);
    ASSERT_GE(client, 0) << "gpsd did not come up";
    // three passes of four fixes a second apart, with the pause between
    r.until([&] {
        rep.update(client);
        return !r.child.running();
    }, 30000);
    rep.update(client);
    EXPECT_EQ(r.finish(), 0) << r.errors;
    ::close(client);

    const std::vector<Fix>& seen = rep.seen;
    ASSERT_EQ(seen.size(), 3 * fixes.size()) << rep.json;
    int64_t last = -1;
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("fix " + std::to_string(i) + " at " + seen[i].time);
        const Fix& want = fixes[i % fixes.size()];
        EXPECT_NEAR(seen[i].lat, want.lat, 1e-7);
        EXPECT_NEAR(seen[i].lon, want.lon, 1e-7);
        const int64_t t = iso_ms(seen[i].time);
        EXPECT_GT(t, last) << "times go forward";
        EXPECT_LE(std::llabs(t - rep.read_at[i]), 2000) << "the fix's time is the clock's";
        last = t;
    }
}

} // namespace

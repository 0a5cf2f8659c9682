// Interop with a real NMEA consumer: nmea-replay on one end of a socat
// null-modem, on its own pty or as a TCP server, gpsd reading it, and a
// client reading gpsd's JSON. Every fix of the file must be reported, in
// order, in the first pass and the second; also of a receiver's log
// replayed by fix in real time, one epoch a block.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

// gpsd in the foreground, on a free loopback port, read-only on the device.
void start_gpsd(Process* daemon, const std::string& gpsd, const std::string& dir, const std::string& device, int port) {
    daemon->pid = ::fork();
    if (daemon->pid == 0) {
        int log = ::open((dir + "/gpsd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        std::string p = std::to_string(port);
        ::execl(gpsd.c_str(), "gpsd", "-N", "-n", "-b", "-S", p.c_str(), device.c_str(), (char*)nullptr);
        ::_exit(127);
    }
}

// A client of gpsd that has asked for its JSON; -1 when gpsd did not come up.
int watch_gpsd(int port, std::string* json) {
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
    if (!collect_until({{client, json}}, [&] { return json->find("\"class\":\"WATCH\"") != std::string::npos; },
                       std::chrono::milliseconds(5000)))
        return ::close(client), -1;
    return client;
}

// The fixes gpsd reports in its JSON: TPVs with a time, one per time in a
// row, each with the system clock (ms since 1970) when it was read.
struct TpvReader {
    std::vector<Fix> seen;
    std::vector<int64_t> read_at;
    size_t parsed = 0;
    void update(const std::string& json) {
        static const std::regex tpv("\\{\"class\":\"TPV\"[^\\n]*\"time\":\"([^\"]+)\"[^\\n]*\"lat\":([-0-9.]+),\"lon\":([-0-9.]+)");
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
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
                read_at.push_back(now);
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

    int port = free_port();
    Process daemon;
    start_gpsd(&daemon, gpsd, r.dir.path, device, port);
    std::string json;
    const int client = watch_gpsd(port, &json);
    ASSERT_GE(client, 0) << "gpsd did not come up";
    TpvReader tpvs;
    std::vector<Fix>& seen = tpvs.seen;
    auto update = [&] { tpvs.update(json); };

    if (!own_pty) r.start(kProgram, {}, {{"COM1", line.near}});
    bool got = r.until([&] {
        drain(client, json);
        update();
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

    // gpsd empties the input of a device it opens: on the program's own pty,
    // which sends from the start, the first fixes may be gone; from there on
    // every fix comes, in order.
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
    r.start(kProgram, {"--by-fix", "--real-time", "--now", "-n", "3", "--pty=" + link}, {}, Spawn().stderr_pipe());
    ASSERT_TRUE(r.until([&] { return r.errors.find("sending to") != std::string::npos; }, 5000)) << r.errors;
    r.wire_fd = -1;
    const int port = free_port();
    Process daemon;
    start_gpsd(&daemon, gpsd, r.dir.path, link, port);
    std::string json;
    const int client = watch_gpsd(port, &json);
    ASSERT_GE(client, 0) << "gpsd did not come up";
    TpvReader tpvs;
    // three passes of four fixes a second apart, with the pause between
    r.until([&] {
        drain(client, json);
        tpvs.update(json);
        return !r.child.running();
    }, 30000);
    drain(client, json);
    tpvs.update(json);
    EXPECT_EQ(r.finish(), 0);
    ::close(client);

    // gpsd empties the input of a device it opens: the first fixes may be
    // gone; every one from there is reported.
    const std::vector<Fix>& seen = tpvs.seen;
    ASSERT_GE(seen.size(), 2 * fixes.size() + 1) << json;
    size_t first = 0;
    while (first < fixes.size() && std::fabs(fixes[first].lat - seen[0].lat) > 1e-7) ++first;
    ASSERT_LT(first, fixes.size()) << seen[0].lat;
    EXPECT_EQ(seen.size(), 3 * fixes.size() - first);
    int64_t last = -1;
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("fix " + std::to_string(i) + " at " + seen[i].time);
        const Fix& want = fixes[(first + i) % fixes.size()];
        EXPECT_NEAR(seen[i].lat, want.lat, 1e-7);
        EXPECT_NEAR(seen[i].lon, want.lon, 1e-7);
        const int64_t t = iso_ms(seen[i].time);
        EXPECT_GT(t, last) << "times go forward";
        EXPECT_LE(std::llabs(t - tpvs.read_at[i]), 2000) << "the fix's time is the clock's";
        last = t;
    }
}

} // namespace

// The network outputs with the real program and real sockets on loopback:
// TCP clients that read, stall, talk, come and go; a server that cannot
// bind at first; UDP receivers; and how a block is cut into datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "app/settings.h"
#include "output/fan_output.h"
#include "output/net_target.h"
#include "output/tcp_connect_output.h"
#include "output/tcp_output.h"
#include "output/udp_output.h"
#include "wait/wait.h"
#include "tests/fix_model.h"
#include "tests/named.h"
#include "tests/replay_run.h"

using namespace testpty;
using namespace vocab;

namespace {

const std::string kProgram = NMEA_REPLAY;

// ---- sockets the test holds ------------------------------------------------

sockaddr_storage address(const std::string& host, int port, socklen_t* len) {
    sockaddr_storage ss{};
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        *len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        *len = sizeof *a;
    }
    return ss;
}

// A socket bound to host:port (0: any free one); its port in *port.
int bound(int type, const std::string& host, int* port) {
    socklen_t len = 0;
    sockaddr_storage ss = address(host, *port, &len);
    int s = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
    int on = 1;
    if (ss.ss_family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(s);
        return -1;
    }
    ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    *port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return s;
}

// A TCP port free on 127.0.0.1 and on ::1 just now.
int free_port() {
    for (int tries = 0; tries < 50; ++tries) {
        int port = 0;
        int a = bound(SOCK_STREAM, "127.0.0.1", &port);
        int b = bound(SOCK_STREAM, "::1", &port);
        ::close(a);
        if (b >= 0) {
            ::close(b);
            return port;
        }
    }
    return 0;
}

// A TCP client that collects what it receives, with the time of each read.
struct Client {
    int fd = -1;
    std::vector<std::pair<Clock::time_point, std::string>> chunks;

    // rcvbuf > 0: a small receive buffer, set before the connect.
    bool connect(const std::string& host, int port, int rcvbuf = 0) {
        socklen_t len = 0;
        sockaddr_storage ss = address(host, port, &len);
        fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return true;
    }
    ~Client() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Reads what is there; false once the server has closed.
    bool pump() {
        char buf[8192];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) chunks.emplace_back(Clock::now(), std::string(buf, size_t(n)));
            else return n < 0 && errno == EAGAIN;
        }
    }
    // Its local address as the server names it: "127.0.0.1:40312", "[::1]:40312".
    std::string name() const {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        char host[INET6_ADDRSTRLEN];
        if (ss.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
            return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
        }
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    // Reads cut at silences longer than gap_ms: one string a hand-over.
    std::vector<std::string> blocks(int gap_ms) const { return ReplayRun::cut_at_gaps(chunks, gap_ms); }
    std::vector<Clock::time_point> starts(int gap_ms) const {
        std::vector<Clock::time_point> t;
        Clock::time_point last{};
        for (auto& c : chunks) {
            if (t.empty() || c.first - last > std::chrono::milliseconds(gap_ms)) t.push_back(c.first);
            last = c.first;
        }
        return t;
    }
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- the data --------------------------------------------------------------

std::string sentence(int n, size_t len) {
    std::string s = "$GPTXT,01,01,02," + std::to_string(n) + ",";
    while (s.size() + 5 < len) s += char('a' + (s.size() + size_t(n)) % 26);
    return s + "*00";
}

// Blocks of different sizes (one of them the largest a block holds), each
// sentence numbered, so that a cut, a loss or a repeat shows.
std::string numbered_file(int blocks, size_t lines_per_block, size_t line_len) {
    std::string f;
    int n = 0;
    for (int b = 0; b < blocks; ++b) {
        for (size_t i = 0; i < lines_per_block + size_t(b % 3); ++i) f += sentence(n++, line_len) + "\r\n";
        f += "#\r\n";
    }
    return f;
}

// The non-empty blocks of the wire model, pass after pass.
std::vector<std::string> model_blocks(const std::string& file, int passes) {
    std::vector<std::string> all;
    for (auto& p : wiremodel::replay(file, passes))
        for (auto& b : p.blocks)
            if (!b.empty()) all.push_back(b);
    return all;
}

// Whether got is model's blocks from some block on, in order; the last one
// may still be arriving. *first says where it began.
::testing::AssertionResult follows_model(const std::vector<std::string>& got, const std::vector<std::string>& model,
                                         size_t* first = nullptr) {
    if (got.empty()) return ::testing::AssertionFailure() << "nothing received";
    auto at = std::find(model.begin(), model.end(), got[0]);
    if (at == model.end()) return ::testing::AssertionFailure() << "the first read is no whole block: " << got[0].substr(0, 80);
    size_t k = size_t(at - model.begin());
    if (first != nullptr) *first = k;
    for (size_t i = 0; i < got.size(); ++i, ++k) {
        if (k >= model.size()) return ::testing::AssertionFailure() << "more blocks than the model has";
        const bool last = i + 1 == got.size();
        if (got[i] != model[k] && !(last && model[k].compare(0, got[i].size(), got[i]) == 0))
            return ::testing::AssertionFailure() << "block " << i << " differs from model block " << k;
    }
    return ::testing::AssertionSuccess();
}

// The same for the bytes as they came, whatever the reads' timing: from a
// block boundary on, whole blocks in the model's order (the last may be cut).
::testing::AssertionResult stream_follows_model(const std::vector<std::pair<Clock::time_point, std::string>>& chunks,
                                                const std::vector<std::string>& model) {
    std::string got;
    for (const auto& c : chunks) got += c.second;
    if (got.empty()) return ::testing::AssertionFailure() << "nothing received";
    size_t k = 0;
    while (k < model.size() && got.compare(0, model[k].size(), model[k]) != 0) ++k;
    if (k == model.size()) return ::testing::AssertionFailure() << "the stream starts inside a block: " << got.substr(0, 80);
    for (size_t at = 0; at < got.size(); at += model[k].size(), ++k) {
        if (k >= model.size()) return ::testing::AssertionFailure() << "more blocks than the model has";
        const size_t n = std::min(model[k].size(), got.size() - at);
        if (got.compare(at, n, model[k], 0, n) != 0)
            return ::testing::AssertionFailure() << "byte " << at << " on is not model block " << k;
    }
    return ::testing::AssertionSuccess();
}

// Whether got is whole model blocks in order from the first on, with
// some left out (counted in *missed) but none cut.
::testing::AssertionResult whole_blocks_but_missed(const std::string& got, const std::vector<std::string>& model,
                                                   size_t* missed) {
    size_t at = 0, k = 0;
    *missed = 0;
    while (at < got.size() && k < model.size()) {
        if (got.compare(at, model[k].size(), model[k]) == 0) {
            at += model[k++].size();
        } else {
            ++k, ++*missed;
        }
    }
    if (at != got.size()) return ::testing::AssertionFailure() << "no sequence of whole blocks from byte " << at << ": " << got.substr(at, 80);
    return ::testing::AssertionSuccess();
}

// Ten blocks of 1000 bytes, each of its own letter.
std::string lettered_file() {
    std::string file;
    for (int i = 0; i < 10; ++i) file += std::string(1000, char('A' + i)) + "\n#";
    return file;
}

// The longest time between two hand-overs a client saw.
long worst_gap_ms(const std::vector<Clock::time_point>& t) {
    long worst = 0;
    for (size_t i = 1; i < t.size(); ++i)
        worst = std::max(worst, long(std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - t[i - 1]).count()));
    return worst;
}

size_t descriptors(pid_t pid) {
    size_t n = 0;
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (d != nullptr && ::readdir(d) != nullptr) ++n;
    if (d != nullptr) ::closedir(d);
    return n;
}

// The program as a server on port, its stderr collected.
struct Server {
    ReplayRun r;
    int port = free_port();

    bool start(const std::string& file, std::vector<std::string> args) {
        r.dir.write("Valtorix.dat", file);
        r.wire_fd = -1;
        r.start(kProgram, args, {}, Spawn().stderr_pipe());
        return r.until([&] { return r.errors.find("serving") != std::string::npos ||
                                    r.text.find(kCannotOpenUtf8) != std::string::npos; },
                       5000);
    }
    std::string at(const std::string& host = "127.0.0.1") const {
        return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
    // Collects until done(), pumping the clients.
    bool until(std::vector<Client*> clients, const std::function<bool()>& done, int ms) {
        return r.until([&] {
            for (Client* c : clients) c->pump();
            return done();
        }, ms);
    }
    bool noted(const std::string& line, size_t times = 1) { return count_of(r.errors, line) >= times; }
};

// ---- TCP -------------------------------------------------------------------

// Three clients, on IPv4 and IPv6, one of them sending all the while: each
// gets every block from the one after its connect on, whole and in order;
// what a client sends changes nothing. The run ends by a key as on a port.
TEST(TcpServer, ClientsOnIpv4AndIpv6GetTheWireModelBlockByBlock) {
    Server srv;
    ASSERT_GT(srv.port, 0);
    const std::string file = numbered_file(5, 8, 70) + std::string(1100, 'x') + "\r\n#\r\n"; // and a full block
    ASSERT_TRUE(srv.start(file, {"--tcp", std::to_string(srv.port), "--pause", "250"})) << srv.r.text << srv.r.errors;
    EXPECT_EQ(srv.r.errors.rfind("nmea-replay: serving 127.0.0.1:" + std::to_string(srv.port) + " and [::1]:" +
                                     std::to_string(srv.port) + "\n", 0),
              0u)
        << srv.r.errors;
    EXPECT_EQ(srv.r.text.rfind("COM device initialisiert: tcp:127.0.0.1:" + std::to_string(srv.port) + ",wait\n", 0), 0u)
        << srv.r.text;

    Client a, b, talker;
    ASSERT_TRUE(a.connect("127.0.0.1", srv.port));
    ASSERT_TRUE(srv.until({&a}, [&] { return count_of(srv.r.text, "+") >= 2; }, 5000)); // b and the talker come mid-run
    ASSERT_TRUE(b.connect("::1", srv.port));
    ASSERT_TRUE(talker.connect("127.0.0.1", srv.port));
    for (Client* c : {&a, &b, &talker})
        ASSERT_TRUE(srv.until({&a, &b, &talker}, [&] { return srv.noted("client " + c->name() + " connected"); }, 5000))
            << srv.r.errors;
    const std::string chatter = "?WATCH={\"enable\":true};\r\n$PMTK,reset*00\r\n#\r\n" + std::string(2000, '\0');
    const auto model = model_blocks(file, 6);
    ASSERT_TRUE(srv.until({&a, &b, &talker}, [&] {
        ssize_t w = ::send(talker.fd, chatter.data(), chatter.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)w;
        return talker.blocks(120).size() >= model.size() / 3 + 2;
    }, 30000)) << srv.r.text;
    srv.r.key();
    EXPECT_EQ(srv.r.finish(), 0) << srv.r.text;
    for (Client* c : {&a, &b, &talker}) c->pump();

    size_t first_a = 0, first_b = 0, first_t = 0;
    EXPECT_TRUE(follows_model(a.blocks(120), model, &first_a));
    EXPECT_TRUE(follows_model(b.blocks(120), model, &first_b));
    EXPECT_TRUE(follows_model(talker.blocks(120), model, &first_t));
    EXPECT_GT(first_b, first_a) << "b connected after two blocks";
    EXPECT_EQ(count_of(srv.r.text, "-"), 0u) << srv.r.text;
    EXPECT_NE(srv.r.text.find(kClosed), std::string::npos);
    EXPECT_EQ(srv.r.text.find("PMTK"), std::string::npos) << "a client's input reached the console";
}

// A client that stops reading is dropped with one line once its backlog
// is full; the two that read keep the pacing and lose nothing.
TEST(TcpServer, AStalledClientIsDroppedAndTheOthersKeepThePace) {
    Server srv;
    const int kPause = 60;
    const std::string file = lettered_file();
    ASSERT_TRUE(srv.start(file, {"--tcp", std::to_string(srv.port), "--pause", std::to_string(kPause), "-q"})) << srv.r.errors;

    Client stalled, a, b;
    ASSERT_TRUE(stalled.connect("127.0.0.1", srv.port, 2048));
    ASSERT_TRUE(a.connect("127.0.0.1", srv.port));
    ASSERT_TRUE(b.connect("::1", srv.port));
    const std::regex dropped("nmea-replay: client " + std::regex_replace(stalled.name(), std::regex("[\\[\\]\\.]"), "\\$&") +
                             " dropped: ([0-9]+) bytes behind\n");
    std::smatch m;
    ASSERT_TRUE(srv.until({&a, &b}, [&] { return std::regex_search(srv.r.errors, m, dropped); }, 60000))
        << "never dropped; " << srv.r.errors;
    const size_t behind = std::stoul(m[1]);
    EXPECT_GT(behind, 64000u);
    EXPECT_LE(behind, 65536u);
    const size_t plus_at_drop = count_of(srv.r.text, "+");
    ASSERT_TRUE(srv.until({&a, &b}, [&] { return count_of(srv.r.text, "+") >= plus_at_drop + 20; }, 20000));
    srv.r.key();
    EXPECT_EQ(srv.r.finish(), 0);
    a.pump(), b.pump();

    // The stalled one was closed: after what its buffers held, the end.
    std::string rest;
    ::fcntl(stalled.fd, F_SETFL, ::fcntl(stalled.fd, F_GETFL) & ~O_NONBLOCK);
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(stalled.fd, buf, sizeof buf, 0)) > 0) rest.append(buf, size_t(n));
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the dropped client is still connected";
    EXPECT_EQ(count_of(srv.r.errors, "dropped"), 1u) << srv.r.errors;

    const auto model = model_blocks(file, 200);
    for (Client* c : {&a, &b}) {
        SCOPED_TRACE(c->name());
        EXPECT_TRUE(follows_model(c->blocks(kPause / 2), model));
        auto t = c->starts(kPause / 2);
        ASSERT_GT(t.size(), 40u);
        const long worst = worst_gap_ms(t);
        const double mean =
            std::chrono::duration<double, std::milli>(t.back() - t.front()).count() / double(t.size() - 1);
        EXPECT_NEAR(mean, kPause, kPause * 0.2) << "the pacing changed";
        EXPECT_LT(worst, kPause + 150) << "a block was held back";
        RecordProperty("worst_interval_ms", int(worst));
    }
}

// Coming and going a thousand times, quietly or sending, leaves no
// descriptor behind.
TEST(TcpServer, AThousandClientsComeAndGoAndNoDescriptorStays) {
    Server srv;
    // A client that closed after reading all is known only when the next
    // block draws its reset: room for those that leave between two blocks.
    ASSERT_TRUE(srv.start("$GPGGA,1*00\n#", {"--tcp", std::to_string(srv.port), "--pause", "20", "-q", "--max-clients",
                                            "1000"}))
        << srv.r.errors;
    const size_t before = descriptors(srv.r.child.pid);
    ASSERT_GT(before, 0u);
    // a client that leaves with a block unread resets its end
    auto left = [&] { return count_of(srv.r.errors, " disconnected\n") + count_of(srv.r.errors, " gone: "); };
    for (int i = 0; i < 1000; ++i) {
        Client c;
        ASSERT_TRUE(c.connect(i % 2 ? "::1" : "127.0.0.1", srv.port)) << i;
        if (i % 3 == 0) {
            ssize_t w = ::send(c.fd, "hello\r\n", 7, MSG_NOSIGNAL);
            (void)w;
        }
        if (i % 10 == 9) {
            ASSERT_TRUE(srv.until({}, [&] { return srv.noted(" connected", size_t(i + 1)); }, 5000)) << i;
        }
    }
    ASSERT_TRUE(srv.until({}, [&] { return left() >= 1000; }, 10000)) << left();
    EXPECT_EQ(count_of(srv.r.errors, " connected\n"), 1000u);
    EXPECT_EQ(descriptors(srv.r.child.pid), before);
    srv.r.key();
    EXPECT_EQ(srv.r.finish(), 0);
}

// stderr a pipe nobody reads while 2000 clients come and go, a line each
// way: the steady client's stream stays whole and paced; the lines that did
// not fit were dropped whole, and how many is said once stderr is read again.
TEST(TcpServer, AStderrNobodyReadsHoldsNoClientAndTheDroppedLinesAreCounted) {
    Server srv;
    const int kPause = 60;
    const std::string file = lettered_file();
    ASSERT_TRUE(srv.start(file, {"--tcp", std::to_string(srv.port), "--pause", std::to_string(kPause), "-q"})) << srv.r.errors;
    Client steady;
    ASSERT_TRUE(steady.connect("127.0.0.1", srv.port));
    ASSERT_TRUE(srv.until({&steady}, [&] { return srv.noted(" connected"); }, 5000)) << srv.r.errors;
    const int unread = srv.r.child.stderr_pipe; // from now on nobody reads it
    srv.r.child.stderr_pipe = -1;
    const size_t seen_before = srv.r.errors.size();

    const auto churn_from = Clock::now();
    for (int i = 0; i < 2000; ++i) {
        Client c;
        ASSERT_TRUE(c.connect(i % 2 ? "::1" : "127.0.0.1", srv.port)) << i;
        if (i % 25 == 24) srv.until({&steady}, [] { return false; }, 5); // the steady client reads on
    }
    ASSERT_TRUE(srv.until({&steady}, [&] { return steady.starts(kPause / 2).size() >= 10 &&
                                                  Clock::now() - churn_from > std::chrono::seconds(2); }, 20000));
    EXPECT_EQ(srv.r.errors.size(), seen_before) << "stderr was read meanwhile";

    srv.r.child.stderr_pipe = unread; // read again: the count follows what waited
    const std::regex said("nmea-replay: ([0-9]+) lines for stderr were dropped: nobody read them\n");
    std::smatch m;
    ASSERT_TRUE(srv.until({&steady}, [&] { return std::regex_search(srv.r.errors, m, said); }, 10000))
        << srv.r.errors.substr(srv.r.errors.size() > 2000 ? srv.r.errors.size() - 2000 : 0);
    EXPECT_GT(std::stoul(m[1]), 1000u) << "a full pipe and the backlog hold a few hundred of 4000 lines";
    srv.r.key();
    EXPECT_EQ(srv.r.finish(), 0);
    steady.pump();

    EXPECT_EQ(count_of(srv.r.errors, "lines for stderr were dropped"), 1u);
    size_t lines = 0;
    for (size_t at = 0, nl; (nl = srv.r.errors.find('\n', at)) != std::string::npos; at = nl + 1, ++lines)
        ASSERT_EQ(srv.r.errors.compare(at, 13, "nmea-replay: "), 0) << "a line was cut at byte " << at;
    EXPECT_EQ(srv.r.errors.back(), '\n');
    EXPECT_GT(lines, 100u);

    // the bytes, not reads split by their timing: a loaded machine may join two blocks' reads
    EXPECT_TRUE(stream_follows_model(steady.chunks, model_blocks(file, 400)));
    auto t = steady.starts(kPause / 2);
    ASSERT_GT(t.size(), 30u);
    const long worst = worst_gap_ms(t);
    // a bound that catches a stream held by stderr, not the pace (bench/run net measures that)
    EXPECT_LT(worst, kPause + 1000) << "a block was held back";
    RecordProperty("worst_interval_ms", int(worst));
}

// A client beyond --max-clients is closed at once, with a line; the
// others go on.
TEST(TcpServer, OneClientMoreThanAllowedIsClosedAtOnce) {
    Server srv;
    ASSERT_TRUE(srv.start("$GPGGA,1*00\n#", {"--tcp", srv.at(), "--pause", "50", "--max-clients", "2"})) << srv.r.errors;
    Client c1, c2, one_more;
    for (Client* c : {&c1, &c2}) ASSERT_TRUE(c->connect("127.0.0.1", srv.port));
    ASSERT_TRUE(srv.until({&c1, &c2}, [&] { return srv.noted(" connected", 2); }, 5000));
    ASSERT_TRUE(one_more.connect("127.0.0.1", srv.port));
    ASSERT_TRUE(srv.until({&c1, &c2}, [&] { return !one_more.pump(); }, 5000)) << "the client beyond the limit stayed";
    EXPECT_TRUE(one_more.chunks.empty());
    // the close can reach the client before the line reaches us: wait for it
    EXPECT_TRUE(srv.until({&c1, &c2},
                          [&] { return srv.noted("nmea-replay: client " + one_more.name() + " refused: 2 clients already\n"); },
                          5000))
        << srv.r.errors;
    const size_t had = c2.chunks.size();
    EXPECT_TRUE(srv.until({&c1, &c2}, [&] { return c2.chunks.size() > had + 2; }, 5000)) << "the two lost their blocks";
    srv.r.key();
    EXPECT_EQ(srv.r.finish(), 0);
}

// The first block waits for the first client: one that comes 2 s late
// gets the whole pass of -n 1, and the run ends by itself; a key or a
// SIGTERM in that wait ends it at once. --no-wait starts at once, its
// blocks "+" with nobody there.
TEST(TcpServer, TheFirstBlockWaitsForTheFirstClient) {
    const std::string file = numbered_file(4, 3, 60);
    const auto model = model_blocks(file, 1);
    const struct { const char* how; bool no_wait; const char* end; int status; } cases[] = {
        {"a client 2 s late", false, "client", 0},
        {"a key in the wait", false, "key", 0},
        {"SIGTERM in the wait", false, "SIGTERM", 255},
        {"--no-wait", true, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Server srv;
        std::vector<std::string> args = {"--tcp", std::to_string(srv.port), "--pause", "100", "-n", "1"};
        if (c.no_wait) args.push_back("--no-wait");
        ASSERT_TRUE(srv.start(file, args)) << srv.r.errors;
        const std::string mode = "COM device initialisiert: tcp:127.0.0.1:" + std::to_string(srv.port);
        EXPECT_EQ(srv.r.text.rfind(mode + (c.no_wait ? "\n" : ",wait\n"), 0), 0u) << srv.r.text;
        if (c.no_wait) {
            ASSERT_TRUE(srv.until({}, [&] { return srv.r.text.find(kClosed) != std::string::npos; }, 10000));
            EXPECT_EQ(count_of(srv.r.text, "+"), model.size()) << srv.r.text;
            EXPECT_EQ(srv.r.finish(), 0);
            continue;
        }
        srv.r.until([&] { return false; }, 2000);
        EXPECT_EQ(count_of(srv.r.text, "+") + count_of(srv.r.text, "-"), 0u) << "a block went to nobody: " << srv.r.text;
        const auto t0 = Clock::now();
        Client late;
        if (std::string(c.end) == "client") {
            ASSERT_TRUE(late.connect("127.0.0.1", srv.port));
            ASSERT_TRUE(srv.until({&late}, [&] { return srv.r.text.find(kClosed) != std::string::npos; }, 10000))
                << srv.r.text;
            late.pump();
            std::string got, want;
            for (auto& ch : late.chunks) got += ch.second;
            for (auto& b : model) want += b;
            EXPECT_EQ(got, want) << "not the whole pass";
            EXPECT_EQ(count_of(srv.r.text, "+"), model.size()) << srv.r.text;
        } else {
            if (std::string(c.end) == "key") srv.r.key();
            else ::kill(srv.r.child.pid, SIGTERM);
            ASSERT_TRUE(srv.until({}, [&] { return ::waitpid(srv.r.child.pid, nullptr, WNOHANG) != 0 ||
                                                   srv.r.text.find(kClosed) != std::string::npos; }, 5000));
            EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 3000)
                << "the wait did not end at once";
        }
        if (c.status == 255) continue; // reaped above
        EXPECT_EQ(srv.r.finish(), c.status) << srv.r.text;
    }
}

// A client that shuts its sending side at once (socat with no input, as
// `socat -t 30 ... - </dev/null`), or after a line, still gets every block of both
// passes; its input is no longer read.
TEST(TcpServer, AHalfClosedClientGetsEveryBlock) {
    if (std::system("command -v socat >/dev/null") != 0) GTEST_SKIP() << "needs socat (Debian package socat)";
    const std::string file = numbered_file(3, 4, 70);
    const auto model = model_blocks(file, 2);
    for (bool by_socat : {true, false}) {
        SCOPED_TRACE(by_socat ? "socat, no input" : "a line, then shutdown");
        Server srv;
        ASSERT_TRUE(srv.start(file, {"--tcp", std::to_string(srv.port), "--pause", "150", "-n", "2", "-q"}));
        TempDir out;
        Client own;
        if (by_socat) {
            ASSERT_EQ(std::system(("socat -t 30 TCP:127.0.0.1:" + std::to_string(srv.port) + " - </dev/null >" + out.path +
                                   "/got 2>/dev/null & echo $! >" + out.path + "/pid").c_str()), 0);
        } else {
            ASSERT_TRUE(own.connect("127.0.0.1", srv.port));
            ASSERT_EQ(::send(own.fd, "?WATCH\r\n", 8, MSG_NOSIGNAL), 8);
            ASSERT_EQ(::shutdown(own.fd, SHUT_WR), 0);
        }
        ASSERT_TRUE(srv.until({&own}, [&] { return srv.r.text.find(kClosed) != std::string::npos; }, 20000))
            << srv.r.text << srv.r.errors;
        EXPECT_EQ(srv.r.finish(), 0);
        EXPECT_EQ(count_of(srv.r.errors, " disconnected"), 0u) << srv.r.errors;
        std::string got;
        if (by_socat) {
            const pid_t socat = pid_t(std::atoi(slurp(out.path + "/pid").c_str()));
            srv.r.until([&] { return ::kill(socat, 0) != 0; }, 3000); // it ends with the server's close
            if (::kill(socat, 0) == 0) ::kill(socat, SIGTERM);
            got = slurp(out.path + "/got");
        } else {
            own.pump();
            for (auto& ch : own.chunks) got += ch.second;
        }
        std::string want;
        for (auto& b : model) want += b;
        EXPECT_EQ(got, want);
    }
}

// --max-clients counts live clients: once the first has closed (reset),
// in the middle of a long pause, a second one gets in at once; while the
// first is there, one more is refused with "1 client already".
TEST(TcpServer, AClosedClientNoLongerCounts) {
    const struct { const char* how; bool linger0; } cases[] = {{"closed with a block unread", false},
                                                               {"reset (SO_LINGER 0)", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Server srv;
        ASSERT_TRUE(srv.start("$GPGGA,1*00\n#$GPGGA,2*00\n#",
                              {"--tcp", std::to_string(srv.port), "--pause", "600000", "--max-clients", "1"}));
        Client first, refused, second;
        ASSERT_TRUE(first.connect("127.0.0.1", srv.port));
        ASSERT_TRUE(srv.r.see("+", 1, 5000)) << "the first block never went";
        ASSERT_TRUE(refused.connect("127.0.0.1", srv.port));
        ASSERT_TRUE(srv.until({}, [&] { return srv.noted(" refused: 1 client already\n"); }, 5000)) << srv.r.errors;
        if (c.linger0) {
            first.pump();
            linger l{1, 0};
            ::setsockopt(first.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        const std::string name = first.name();
        first.close();
        ASSERT_TRUE(srv.until({}, [&] { return srv.noted("client " + name + " disconnected\n"); }, 5000))
            << srv.r.errors;
        ASSERT_TRUE(second.connect("127.0.0.1", srv.port));
        EXPECT_TRUE(srv.until({}, [&] { return srv.noted("client " + second.name() + " connected\n"); }, 5000))
            << "the closed client still counts: " << srv.r.errors;
        EXPECT_EQ(count_of(srv.r.text, "+"), 1u) << "not in the pause any more";
        srv.r.key(); // ends after the pause: stop it
        ::kill(srv.r.child.pid, SIGTERM);
        EXPECT_EQ(srv.r.finish(), 255);
    }
}

int highest_descriptor(pid_t pid) {
    int high = -1;
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (dirent* e = d != nullptr ? ::readdir(d) : nullptr)
        if (e->d_name[0] != '.') high = std::max(high, std::atoi(e->d_name));
    if (d != nullptr) ::closedir(d);
    return high;
}

// CPU time of the process itself (user and system), in seconds.
double cpu_seconds(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
        if (i >= 14) ticks += std::stod(field); // utime, stime
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// With no descriptor left and clients waiting to be taken, the server is
// idle (the listeners rest a second at a time, one line says why); once
// clients leave, the waiting ones are taken.
TEST(TcpServer, AtTheDescriptorLimitTheServerIsIdle) {
    Server srv;
    srv.r.dir.write("Valtorix.dat", "$GPGGA,1*00\n#");
    srv.r.wire_fd = -1;
    srv.r.start(kProgram, {"--tcp", std::to_string(srv.port), "--pause", "100", "-q"}, {}, Spawn().stderr_pipe());
    ASSERT_TRUE(srv.until({}, [&] { return srv.noted("serving"); }, 5000)) << srv.r.errors;
    // room for eight descriptors more than it has now
    const rlim_t most = rlim_t(highest_descriptor(srv.r.child.pid) + 9);
    const rlimit lim{most, most};
    ASSERT_EQ(::prlimit(srv.r.child.pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 30; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->connect("127.0.0.1", srv.port)) << i;
    }
    ASSERT_TRUE(srv.until({}, [&] { return srv.noted("nmea-replay: cannot take clients: Too many open files; "
                                                     "trying again every 1 s\n"); }, 5000))
        << srv.r.errors;
    const size_t taken = count_of(srv.r.errors, " connected\n");
    ASSERT_GT(taken, 0u);
    ASSERT_LT(taken, 30u);
    const double before = cpu_seconds(srv.r.child.pid);
    srv.r.until([&] { return false; }, 2500);
    const double used = cpu_seconds(srv.r.child.pid) - before;
    EXPECT_LT(used, 0.5) << "the server spins at the descriptor limit";
    RecordProperty("cpu_ms_at_limit", int(used * 1000));
    EXPECT_EQ(count_of(srv.r.errors, "cannot take clients"), 1u) << srv.r.errors;
    // the taken ones are the first: let them go, the others come in
    for (size_t i = 0; i < taken; ++i) clients[i]->close();
    EXPECT_TRUE(srv.until({}, [&] { return count_of(srv.r.errors, " connected\n") >= taken + 3; }, 10000))
        << srv.r.errors;
    srv.r.key();
    EXPECT_EQ(srv.r.finish(), 0);
}

// An IPv4 address of this machine other than loopback, or "".
std::string other_address() {
    ifaddrs* all = nullptr;
    std::string found;
    if (::getifaddrs(&all) != 0) return "";
    for (ifaddrs* i = all; i != nullptr && found.empty(); i = i->ifa_next)
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK) &&
            (i->ifa_flags & IFF_UP)) {
            char host[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, host, sizeof host);
            found = host;
        }
    ::freeifaddrs(all);
    return found;
}

// Without an address the replay is private to the machine; 0.0.0.0 opens it.
TEST(TcpServer, LoopbackByDefaultAndTheNetworkOnlyWhenAsked) {
    const std::string other = other_address();
    if (other.empty()) GTEST_SKIP() << "this machine has no address but loopback: nothing to reach it by";
    const struct { const char* how; bool everywhere; } cases[] = {{"default", false}, {"0.0.0.0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Server srv;
        const std::string spec = c.everywhere ? "0.0.0.0:" + std::to_string(srv.port) : std::to_string(srv.port);
        ASSERT_TRUE(srv.start("$GPGGA,1*00\n#", {"--tcp", spec, "--pause", "100"})) << srv.r.errors;
        Client outside, local;
        EXPECT_EQ(outside.connect(other, srv.port), c.everywhere) << other;
        EXPECT_TRUE(local.connect("127.0.0.1", srv.port));
        if (c.everywhere) {
            ASSERT_TRUE(srv.until({&outside}, [&] { return !outside.chunks.empty(); }, 5000));
        }
        srv.r.key();
        EXPECT_EQ(srv.r.finish(), 0);
    }
}

// An address that cannot be bound: the German message and the English
// reason, "-" for every block, another try every few seconds; once the
// port is free the blocks are "+" and the run ends well. Never bound, the
// run ends as with a port that never opened.
TEST(TcpServer, ABindFailureIsReportedAndRetried) {
    const struct { const char* how; const char* host; bool freed; bool wait; const char* reason; int status; } cases[] = {
        {"in use, then freed", "127.0.0.1", true, false, "Address already in use", 0},
        {"in use, then freed, waiting for a client", "127.0.0.1", true, true, "Address already in use", 0},
        {"not an address here", "203.0.113.1", false, false, "Cannot assign requested address", 247},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Server srv;
        int port = srv.port;
        int blocker = bound(SOCK_STREAM, "127.0.0.1", &port);
        ASSERT_GE(blocker, 0);
        ASSERT_EQ(::listen(blocker, 1), 0);
        const std::string where = std::string(c.host) + ":" + std::to_string(srv.port);
        // --no-wait: once served, a block with no client is "+"; waiting,
        // the first block served waits for a client
        std::vector<std::string> args = {"--tcp", where, "--pause", "200"};
        if (!c.wait) args.push_back("--no-wait");
        ASSERT_TRUE(srv.start("$GPGGA,1*00\n#", args));
        ASSERT_TRUE(srv.r.see("-", 3, 5000)) << srv.r.text;
        EXPECT_NE(srv.r.text.find(kCannotOpenUtf8), std::string::npos) << srv.r.text;
        EXPECT_EQ(srv.r.errors, "nmea-replay: cannot serve " + where + ": " + c.reason + "; trying again every 3 s\n");
        EXPECT_EQ(count_of(srv.r.text, "+"), 0u);
        if (c.freed) {
            ::close(blocker);
            blocker = -1;
            Client late;
            if (c.wait) {
                ASSERT_TRUE(srv.until({}, [&] { return srv.noted("nmea-replay: serving " + where + "\n"); }, 8000));
                srv.r.until([&] { return false; }, 600);
                EXPECT_EQ(count_of(srv.r.text, "+"), 0u) << "a block went to nobody: " << srv.r.text;
                EXPECT_TRUE(late.connect("127.0.0.1", srv.port));
            }
            ASSERT_TRUE(srv.r.see("+", 2, 8000)) << "never served after the port was freed: " << srv.r.text;
            EXPECT_TRUE(srv.noted("nmea-replay: serving " + where + "\n")) << srv.r.errors;
            if (!c.wait) {
                EXPECT_TRUE(late.connect("127.0.0.1", srv.port));
            }
            EXPECT_TRUE(srv.until({&late}, [&] { return !late.chunks.empty(); }, 5000));
        } else {
            srv.r.until([&] { return false; }, 3500); // at least one more try
            EXPECT_EQ(count_of(srv.r.text, "+"), 0u);
        }
        srv.r.key();
        EXPECT_EQ(srv.r.finish(), c.status) << srv.r.text;
        if (c.status != 0) {
            EXPECT_NE(srv.r.text.find(kCannotCloseUtf8), std::string::npos) << srv.r.text;
            EXPECT_NE(srv.r.errors.find("was never served"), std::string::npos) << srv.r.errors;
        }
        if (blocker >= 0) ::close(blocker);
    }
}

// ---- TCP, connecting out ---------------------------------------------------

// A server the test holds, on one port across its comings and goings; what
// each connection brought is kept.
struct TestServer {
    int port = free_port();
    int listener = -1;
    int rcvbuf = 0; // > 0: small receive buffers for what it accepts
    bool reading = true;   // reads what it accepts from now on
    bool hang_up = false;  // closes what it accepts at once
    std::vector<std::unique_ptr<Client>> conns;
    ~TestServer() { down(); }

    bool up() {
        int p = port;
        listener = bound(SOCK_STREAM, "127.0.0.1", &p);
        if (listener < 0) {
            // TIME_WAIT of its own last connections: bound again as a server restarts
            socklen_t len = 0;
            sockaddr_storage ss = address("127.0.0.1", port, &len);
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int on = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
        }
        if (rcvbuf > 0) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
        return ::listen(listener, 8) == 0;
    }
    // The server gone: its port refuses, its connections are reset.
    void down() {
        if (listener >= 0) ::close(listener);
        listener = -1;
        for (auto& c : conns) c->close();
    }
    void pump() {
        for (int s; listener >= 0 && (s = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            if (hang_up) {
                ::close(s);
                continue;
            }
            conns.push_back(std::make_unique<Client>());
            conns.back()->fd = s;
            reading_ones.push_back(reading);
        }
        for (size_t i = 0; i < conns.size(); ++i)
            if (reading_ones[i] && conns[i]->fd >= 0) conns[i]->pump();
    }
    std::vector<bool> reading_ones; // whether conns[i] is read
};

// Outputs driven as the replay drives one: a block to each every pause_ms
// (held while one awaits its listener), rounds of the one wait between, and
// each one's blocks and notes in the order they came.
struct Drive {
    struct Event {
        Clock::time_point at;
        std::string note; // "" for a block
        int32_t rc = 0;   // a block's hand-over
    };
    std::vector<Output*> outs;
    std::vector<std::vector<Event>> log;
    std::vector<std::string> blocks; // every block handed, by number
    size_t block_size = 1000;
    int pause_ms = 20;
    std::function<void()> pump = [] {};

    explicit Drive(std::vector<Output*> o) : outs(std::move(o)), log(outs.size()) {}

    std::string block(size_t k) const {
        std::string b;
        for (int i = 0; b.size() + 80 < block_size; ++i) b += sentence(int(k * 100 + size_t(i)), 72) + "\r\n";
        return b;
    }
    bool run(const std::function<bool()>& done, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        uint64_t next_block = now_ms();
        for (;;) {
            pump();
            if (done()) return true;
            if (Clock::now() > end) return false;
            const bool held = std::any_of(outs.begin(), outs.end(), [](Output* o) { return o->awaits_listener(); });
            if (held) {
                next_block = now_ms(); // the block waits, as the replay's does
            } else if (now_ms() >= next_block) {
                blocks.push_back(block(blocks.size()));
                for (size_t i = 0; i < outs.size(); ++i)
                    log[i].push_back({Clock::now(), "", outs[i]->hand_over(blocks.back().data(), int32_t(blocks.back().size()))});
                next_block += uint64_t(pause_ms);
            }
            WaitSet set;
            uint64_t wake = std::min(next_block, now_ms() + 10); // the test's own sockets are looked at meanwhile
            for (Output* o : outs) o->arm(set, &wake);
            os_wait(set, wake);
            for (size_t i = 0; i < outs.size(); ++i) {
                outs[i]->serve(set);
                for (auto& n : outs[i]->take_notes()) log[i].push_back({Clock::now(), n, 0});
            }
        }
    }
    std::string notes(size_t i = 0) const {
        std::string all;
        for (auto& e : log[i]) all += e.note.empty() ? "" : e.note + "\n";
        return all;
    }
    size_t noted(const std::string& what, size_t i = 0) const { return count_of(notes(i), what); }
};

// While connected every block is taken, and none while not; the one block
// that finds the connection gone or too far behind is not taken either.
::testing::AssertionResult taken_while_connected(const std::vector<Drive::Event>& log) {
    bool up = false;
    size_t taken = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        const Drive::Event& e = log[i];
        if (!e.note.empty()) {
            if (e.note.find(" connected to ") != std::string::npos) up = true;
            if (e.note.find("next try in") != std::string::npos) up = false;
            continue;
        }
        const bool ends = i + 1 < log.size() && log[i + 1].note.find("next try in") != std::string::npos;
        if (!up && e.rc > 0) return ::testing::AssertionFailure() << "block " << i << " taken while not connected";
        if (up && e.rc <= 0 && !ends) return ::testing::AssertionFailure() << "block " << i << " not taken while connected";
        taken += e.rc > 0 ? 1 : 0;
    }
    if (taken == 0) return ::testing::AssertionFailure() << "no block taken";
    return ::testing::AssertionSuccess();
}

// Each "next try in N s" is followed by the next try no sooner than N s
// later (the note that try gives), and not much later either.
::testing::AssertionResult backs_off(const std::vector<Drive::Event>& log) {
    const std::regex next("next try in ([0-9]+) s");
    const Drive::Event* last = nullptr;
    long delay = 0;
    for (const auto& e : log) {
        if (e.note.empty() || e.note.find("connecting to") != std::string::npos) continue;
        if (last != nullptr) {
            const long took = long(std::chrono::duration_cast<std::chrono::milliseconds>(e.at - last->at).count());
            if (took < delay * 1000 - 100 || took > delay * 1000 + 3000)
                return ::testing::AssertionFailure() << "\"" << e.note << "\" came " << took << " ms after \"" << last->note << "\"";
        }
        std::smatch m;
        last = std::regex_search(e.note, m, next) ? &e : nullptr;
        if (last != nullptr) delay = std::stol(m[1]);
    }
    return ::testing::AssertionSuccess();
}

std::string quoted(const std::string& s) { return std::regex_replace(s, std::regex("[\\[\\]\\.\\(\\)]"), "\\$&"); }

// A server down at start, coming up, stopping to read, going away for a
// while and coming back: every block "-" while not connected, whole blocks
// from a boundary on while connected; refusals back off 1, 2, 4 s; a
// connection that held starts the back-off anew, one that did not goes on
// doubling. One note per change.
TEST(TcpConnect, ReconnectsWithBackOffAndSendsWholeBlocksWhileConnected) {
    TestServer srv;
    ASSERT_GT(srv.port, 0);
    srv.rcvbuf = 16384; // no receive buffer grown to megabytes: one that stops reading is full soon
    const std::string at = "127.0.0.1:" + std::to_string(srv.port);
    auto out = make_tcp_connect_output({"127.0.0.1", uint16_t(srv.port), false});
    EXPECT_EQ(out->describe(), "tcp-connect:" + at);
    EXPECT_FALSE(out->awaits_listener()) << "told not to wait";
    ASSERT_EQ(out->open(), OutStep::NONE);
    Drive d({out.get()});
    d.block_size = 4000; // a stalled server's backlog fills in a second
    d.pump = [&] { srv.pump(); };
    const std::string refused = "nmea-replay: connection to " + quoted(at) + " refused; next try in ";
    const std::string connected = "nmea-replay: connected to " + quoted(at) + "\n";
    const struct Step {
        const char* what;
        std::function<void()> act;
        std::string note; // a regex for the note that ends the step
        int hold_ms;      // how long to go on after it
    } steps[] = {
        {"down at start", [] {}, refused + "1 s\n", 0},
        {"still down", [] {}, refused + "2 s\n", 0},
        {"comes up", [&] { ASSERT_TRUE(srv.up()); }, connected, kTcpConnectHeldMs + 500},
        {"stops reading, after a connection that held",
         [&] { srv.reading = false, srv.reading_ones.assign(srv.conns.size(), false); },
         "nmea-replay: connection to " + quoted(at) + " dropped: ([0-9]+) bytes behind; next try in 1 s\n", 0},
        {"reads again", [&] { srv.reading = true; }, connected, 300},
        {"goes away at once", [&] { srv.down(); }, "nmea-replay: connection to " + quoted(at) + " lost(: [^;]*)?; next try in 2 s\n", 0},
        {"stays away", [] {}, refused + "4 s\n", 0},
        {"comes back", [&] { ASSERT_TRUE(srv.up()); }, connected, 500},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        const std::regex note(s.note);
        const std::string seen = d.notes();
        const auto had = std::distance(std::sregex_iterator(seen.begin(), seen.end(), note), std::sregex_iterator());
        ASSERT_TRUE(d.run([&] {
            const std::string now = d.notes();
            return std::distance(std::sregex_iterator(now.begin(), now.end(), note), std::sregex_iterator()) > had;
        }, 15000)) << d.notes();
        if (s.hold_ms > 0) d.run([] { return false; }, s.hold_ms);
    }
    out->close();
    srv.pump();

    EXPECT_TRUE(taken_while_connected(d.log[0])) << d.notes();
    EXPECT_TRUE(backs_off(d.log[0])) << d.notes();
    EXPECT_EQ(d.noted("connecting to " + at + "\n"), 1u) << d.notes();
    EXPECT_EQ(d.noted("next try in"), 5u) << "a note that is no change: " << d.notes();
    std::smatch m;
    const std::string all = d.notes();
    ASSERT_TRUE(std::regex_search(all, m, std::regex("dropped: ([0-9]+) bytes behind")));
    EXPECT_GT(std::stoul(m[1]), 60000u);
    EXPECT_LE(std::stoul(m[1]), size_t(kTcpBacklog));
    ASSERT_EQ(srv.conns.size(), 3u) << "one connection each time it came up or read again";
    for (size_t i = 0; i < srv.conns.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        EXPECT_TRUE(stream_follows_model(srv.conns[i]->chunks, d.blocks));
    }
}

// The first block waits for the first connection (unless told not to);
// the address is an IPv4 or IPv6 one, or a name looked up off the replay
// ("localhost": ::1 may refuse, 127.0.0.1 then serves); the server gets
// the blocks whole from the first on.
TEST(TcpConnect, WaitsForItsServerByAddressOrName) {
    const struct { const char* host; const char* shown; bool v6_server; } cases[] = {
        {"127.0.0.1", "127.0.0.1", false},
        {"::1", "[::1]", true},
        {"localhost", "localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        TestServer srv;
        ASSERT_GT(srv.port, 0);
        int p = srv.port;
        if (c.v6_server) {
            srv.listener = bound(SOCK_STREAM, "::1", &p);
            ASSERT_GE(srv.listener, 0);
            ::fcntl(srv.listener, F_SETFL, ::fcntl(srv.listener, F_GETFL) | O_NONBLOCK);
            ASSERT_EQ(::listen(srv.listener, 8), 0);
        } else {
            ASSERT_TRUE(srv.up());
        }
        auto out = make_tcp_connect_output({c.host, uint16_t(srv.port), true});
        const std::string at = std::string(c.shown) + ":" + std::to_string(srv.port);
        EXPECT_EQ(out->describe(), "tcp-connect:" + at);
        ASSERT_EQ(out->open(), OutStep::NONE);
        EXPECT_TRUE(out->awaits_listener());
        Drive d({out.get()});
        d.pump = [&] { srv.pump(); };
        ASSERT_TRUE(d.run([&] { return d.noted("connected to") > 0; }, 10000)) << d.notes();
        EXPECT_FALSE(out->awaits_listener());
        ASSERT_TRUE(d.run([&] { return !srv.conns.empty() && srv.conns[0]->chunks.size() >= 5; }, 10000));
        EXPECT_TRUE(out->close());
        srv.pump();
        const std::string via = std::string(c.host) == "localhost" ? " \\((127\\.0\\.0\\.1|\\[::1\\]):[0-9]+\\)" : "";
        EXPECT_TRUE(std::regex_search(d.notes(), std::regex("^nmea-replay: connecting to " + quoted(at) +
                                                            "\nnmea-replay: connected to " + quoted(at) + via + "\n$")))
            << d.notes();
        const auto first_block = std::find_if(d.log[0].begin(), d.log[0].end(), [](auto& e) { return e.note.empty(); });
        const auto connect = std::find_if(d.log[0].begin(), d.log[0].end(),
                                          [](auto& e) { return e.note.find("connected to") != std::string::npos; });
        EXPECT_LT(connect, first_block) << "a block went before the connection";
        ASSERT_EQ(srv.conns.size(), 1u);
        std::string got, want;
        for (auto& ch : srv.conns[0]->chunks) got += ch.second;
        for (auto& b : d.blocks) want += b;
        EXPECT_EQ(got, want.substr(0, got.size())) << "not every block from the first on";
        EXPECT_GT(got.size(), 0u);
    }
}

// Tries again and again, refused or let in and hung up on, looked up by
// name or not: the descriptors are those of its state, not of its tries;
// all gone with the outputs.
TEST(TcpConnect, ManyTriesLeaveNoDescriptorBehind) {
    TestServer hangs_up, nobody;
    hangs_up.hang_up = true;
    ASSERT_TRUE(hangs_up.up());
    const size_t before = descriptors(::getpid());
    std::vector<std::unique_ptr<Output>> outs;
    std::vector<Output*> raw;
    for (int i = 0; i < 16; ++i) {
        const int port = i % 2 ? hangs_up.port : nobody.port;
        outs.push_back(make_tcp_connect_output({i % 4 < 2 ? "127.0.0.1" : "localhost", uint16_t(port), false}));
        ASSERT_EQ(outs.back()->open(), OutStep::NONE);
        raw.push_back(outs.back().get());
    }
    Drive d(raw);
    d.pump = [&] { hangs_up.pump(); };
    auto tries = [&](size_t n) {
        return [&, n] {
            for (size_t i = 0; i < raw.size(); ++i)
                if (d.noted("next try in", i) < n) return false;
            return true;
        };
    };
    ASSERT_TRUE(d.run(tries(2), 15000)) << d.notes(0) << d.notes(1);
    d.run([] { return false; }, 300); // each waits for its next try now
    const size_t waiting = descriptors(::getpid());
    ASSERT_TRUE(d.run(tries(4), 30000)) << d.notes(0) << d.notes(1);
    d.run([] { return false; }, 300);
    EXPECT_EQ(descriptors(::getpid()), waiting) << "the tries left descriptors behind";
    EXPECT_LE(waiting, before + 2 * outs.size()) << "more than a poller and its wake-up each";
    for (size_t i = 0; i < raw.size(); ++i) EXPECT_GE(d.noted(i % 2 ? "connected to" : "refused", i), 3u) << d.notes(i);
    outs.clear();
    EXPECT_EQ(descriptors(::getpid()), before);
}

// A server whose queue of connections is full answers no connect: after
// kTcpConnectAnswerMs the try is given up, its socket closed, and the
// next one comes after the back-off.
TEST(TcpConnect, AConnectWithoutAnswerIsGivenUp) {
    int port = 0;
    const int full = bound(SOCK_STREAM, "127.0.0.1", &port);
    ASSERT_GE(full, 0);
    ASSERT_EQ(::listen(full, 0), 0);
    Client first; // the one place in its queue, never taken
    ASSERT_TRUE(first.connect("127.0.0.1", port));
    const size_t before = descriptors(::getpid());
    auto out = make_tcp_connect_output({"127.0.0.1", uint16_t(port), false});
    ASSERT_EQ(out->open(), OutStep::NONE);
    Drive d({out.get()});
    d.pause_ms = 200;
    const std::string given_up = "nmea-replay: cannot connect to 127.0.0.1:" + std::to_string(port) + ": no answer in " +
                                 std::to_string(kTcpConnectAnswerMs / 1000) + " s; next try in 1 s";
    ASSERT_TRUE(d.run([&] { return d.noted(given_up) > 0; }, int(kTcpConnectAnswerMs) + 5000)) << d.notes();
    EXPECT_EQ(d.notes(), "nmea-replay: connecting to 127.0.0.1:" + std::to_string(port) + "\n" + given_up + "\n");
    ASSERT_GT(d.blocks.size(), 40u);
    for (auto& e : d.log[0]) EXPECT_LE(e.rc, 0) << "a block taken with no connection";
    EXPECT_EQ(descriptors(::getpid()), before + 1) << "the poller alone, no socket";
    out.reset();
    EXPECT_EQ(descriptors(::getpid()), before);
    ::close(full);
}

// ---- UDP -------------------------------------------------------------------

struct Datagrams {
    int fd = -1;
    std::vector<std::pair<Clock::time_point, std::string>> got;
    ~Datagrams() { if (fd >= 0) ::close(fd); }
    void pump() {
        char buf[70000];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0) got.emplace_back(Clock::now(), std::string(buf, size_t(n)));
    }
    // Runs the program to its close, receiving the while; its status.
    int run(ReplayRun& r, const std::vector<std::string>& args) {
        r.wire_fd = -1;
        r.start(kProgram, args, {}, Spawn().stderr_pipe());
        const bool closed = r.until([&] {
            pump();
            return r.text.find(kClosed) != std::string::npos;
        }, 20000);
        EXPECT_TRUE(closed) << r.text << r.errors;
        const int rc = r.finish();
        pump();
        return rc;
    }
};

struct UdpCase {
    const char* name;
    const char* host;
    const char* size; // --udp-size, or nullptr
};

void PrintTo(const UdpCase& c, std::ostream* os) { *os << c.name; }

class Udp : public ::testing::TestWithParam<UdpCase> {};

// One datagram a block with the block's bytes; a block longer than
// --udp-size comes as several, cut between lines. -n 1 ends the run.
TEST_P(Udp, AReceiverGetsEachBlockInItsDatagrams) {
    const UdpCase& c = GetParam();
    Datagrams rx;
    int port = 0;
    rx.fd = bound(SOCK_DGRAM, c.host, &port);
    ASSERT_GE(rx.fd, 0);
    const std::string file = numbered_file(6, 9, 74); // blocks of 675 to 836 bytes
    ReplayRun r;
    r.dir.write("Valtorix.dat", file);
    const std::string at = (std::string(c.host).find(':') != std::string::npos ? "[" + std::string(c.host) + "]"
                                                                                : std::string(c.host)) +
                           ":" + std::to_string(port);
    std::vector<std::string> args = {"--udp", at, "--pause", "150", "-n", "1"};
    if (c.size != nullptr) args.insert(args.end(), {"--udp-size", c.size});
    EXPECT_EQ(rx.run(r, args), 0);
    EXPECT_EQ(r.text.rfind("COM device initialisiert: udp:" + at + "\n", 0), 0u) << r.text;
    EXPECT_EQ(r.errors, "nmea-replay: sending datagrams to " + at + "\n");

    const auto model = model_blocks(file, 1);
    const auto blocks = ReplayRun::cut_at_gaps(rx.got, 75);
    EXPECT_EQ(blocks, model);
    const size_t max = c.size != nullptr ? std::stoul(c.size) : 1472;
    EXPECT_EQ(rx.got.size() > model.size(), c.size != nullptr) << rx.got.size() << " datagrams";
    for (auto& d : rx.got) {
        EXPECT_LE(d.second.size(), max);
        EXPECT_EQ(d.second.back(), '\n') << "cut inside a sentence";
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, Udp,
                         ::testing::Values(UdpCase{"Ipv4", "127.0.0.1", nullptr}, UdpCase{"Ipv6", "::1", nullptr},
                                           UdpCase{"ABlockCutBetweenLines", "127.0.0.1", "300"}),
                         ByName());

// No route to the host: every block "-" and counted, the reason once.
// In a network namespace of its own, where only loopback is there.
TEST(UdpFailure, EveryBlockFailsAndTheReasonComesOnce) {
    if (::geteuid() != 0 || std::system("unshare -n true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root for a network namespace without routes";
    ReplayRun r;
    r.dir.write("Valtorix.dat", "$GPGGA,1*00\n#$GPGGA,2*00\n#");
    r.wire_fd = -1;
    r.start("/usr/bin/unshare", {"-n", kProgram, "--udp", "192.0.2.77:10110", "--pause", "50", "-n", "3"}, {},
            Spawn().stderr_pipe());
    EXPECT_EQ(r.finish(), 3) << "not one block went out: " << r.text;
    EXPECT_EQ(count_of(r.text, "-"), 6u) << r.text;
    EXPECT_EQ(count_of(r.text, "+"), 0u);
    EXPECT_NE(r.text.find("\n6 times failed"), std::string::npos) << r.text;
    EXPECT_EQ(r.errors, "nmea-replay: sending datagrams to 192.0.2.77:10110\n"
                        "nmea-replay: datagrams to 192.0.2.77:10110 fail: Network is unreachable\n");
}

// By fix, a line of 70 000 bytes (two lines of a block's most, 65 534 and
// 4466 bytes, without a checksum) that no datagram carries: each pass,
// every other line arrives, the rest of the long line's block too, the long
// line does not, and one line on stderr counts it. The block that held the long line alone is "-".
TEST(UdpByFix, ALineLongerThanADatagramIsLeftOutAndToldOnceAPass) {
    Datagrams rx;
    int port = 0;
    rx.fd = bound(SOCK_DGRAM, "127.0.0.1", &port);
    ASSERT_GE(rx.fd, 0);
    const int32_t noon = 12 * 3600000;
    const std::string fix1 = fixmodel::epoch(fixmodel::Style(), noon), fix2 = fixmodel::epoch(fixmodel::Style(), noon + 1000, 1),
                      after = fixmodel::sentence("GPTXT,01,01,02,after the long line") + "\r\n";
    std::string long_line = "$GPTXT,01,01,02,";
    long_line.resize(70000, 'z');
    ReplayRun r;
    r.dir.write("track.nmea", fix1 + long_line + "\n" + after + fix2);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(rx.run(r, {"--udp", at, "--by-fix", "-n", "2", "-q", "--pause", "100", "track.nmea"}), 0);
    std::vector<std::string> got;
    for (auto& d : rx.got) got.push_back(d.second);
    EXPECT_EQ(got, std::vector<std::string>({fix1, after, fix2, fix1, after, fix2}));
    const std::string told = "nmea-replay: checksum missing or wrong in 2 line(s) of this pass (sent as they stand)\n"
                             "nmea-replay: 2 lines of this pass longer than a datagram (1472 bytes) not sent\n";
    EXPECT_EQ(r.errors, "nmea-replay: sending datagrams to " + at + "\n" + told + told);
    const std::string sent = std::to_string(fix1.size() + after.size() + fix2.size()),
                      from = std::to_string(fix1.size() + 70000 + 2 * 2 + after.size() + fix2.size());
    EXPECT_NE(r.text.find("+-++\n" + sent + " bytes transmitted from " + from + "\n1 times failed"), std::string::npos)
        << r.text;
}

// A host name for --udp is read as one, never looked up by the command
// line; a last label all digits is an address written short, and --tcp
// still takes numeric addresses and localhost only.
TEST(UdpName, IsReadAsANameWhereAnAddressIsNone) {
    const struct { const char* text; bool server; bool ok; const char* host; bool numeric; } cases[] = {
        {"gps-rx.test:10110", false, true, "gps-rx.test", false},
        {"plotter:2000", false, true, "plotter", false},
        {"localhost:10110", false, true, "localhost", true},
        {"192.0.2.7:10110", false, true, "192.0.2.7", true},
        {"1.2.3:10110", false, false, "", false},
        {"host.123:10110", false, false, "", false},
        {"-bad.example:10110", false, false, "", false},
        {"a..b:10110", false, false, "", false},
        {"under_score:10110", false, false, "", false},
        {"gps-rx.test:10110", true, false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.server ? " (--tcp)" : ""));
        NetTarget t;
        std::string why;
        ASSERT_EQ(net_target(c.text, c.server, &t, &why), c.ok) << why;
        if (!c.ok) continue;
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, 10110 - (std::string(c.text) == "plotter:2000" ? 8110 : 0));
        EXPECT_EQ(t.addresses.empty(), !c.numeric);
    }
}

// A name for --udp is looked up when the output opens and again when a
// send fails. In a network and a mount namespace of its own (loopback down
// at first, /etc/hosts the test's), the name first gives 127.0.0.1, which
// cannot be reached; moved to 127.0.0.3, the next failing send finds it,
// and once loopback is up a receiver there gets every block whole.
TEST(UdpName, IsLookedUpAtOpenAndAgainWhenASendFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces of its own";
    TempDir dir;
    dir.write("hosts", "127.0.0.1 gps-rx.test\n");
    const pid_t child = ::fork();
    if (child == 0) {
        // This process alone sees the test's /etc/hosts and its own network.
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        UdpOptions to{{}, "gps-rx.test:10110", 1472};
        std::string why;
        EXPECT_TRUE(net_target(to.shown, false, &to.target, &why)) << why;
        auto out = make_udp_output(to);
        EXPECT_EQ(out->describe(), "udp:gps-rx.test:10110");
        EXPECT_EQ(out->open(), OutStep::NONE);
        EXPECT_EQ(out->explain(), std::vector<std::string>{"nmea-replay: sending datagrams to gps-rx.test:10110"});
        EXPECT_TRUE(out->awaits_listener()) << "the first block did not wait for the lookup";
        Drive d({out.get()});
        d.pause_ms = 50;
        const std::string me = "nmea-replay: gps-rx.test:10110 ";
        EXPECT_TRUE(d.run([&] { return d.noted("fail: Network is unreachable") > 0; }, 10000)) << d.notes();
        EXPECT_EQ(d.notes(), me + "is 127.0.0.1:10110\nnmea-replay: datagrams to gps-rx.test:10110 fail: Network is unreachable\n");
        dir.write("hosts", "127.0.0.3 gps-rx.test\n");
        EXPECT_TRUE(d.run([&] { return d.noted("is 127.0.0.3:10110") > 0; }, 10000)) << d.notes();
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::ioctl(ctl, SIOCGIFFLAGS, &lo), 0);
        lo.ifr_flags |= IFF_UP;
        EXPECT_EQ(::ioctl(ctl, SIOCSIFFLAGS, &lo), 0) << std::strerror(errno);
        ::close(ctl);
        Datagrams rx;
        int port = 10110; // a network of its own: the port is free
        rx.fd = bound(SOCK_DGRAM, "127.0.0.3", &port);
        EXPECT_GE(rx.fd, 0);
        const size_t handed = d.log[0].size();
        EXPECT_TRUE(d.run([&] { return rx.pump(), rx.got.size() >= 5; }, 10000));
        out->close();
        rx.pump();
        std::vector<std::string> got;
        for (auto& g : rx.got) got.push_back(g.second);
        EXPECT_TRUE(follows_model(got, d.blocks));
        EXPECT_GT(d.log[0].back().rc, 0);
        EXPECT_LE(d.log[0].size() - handed, got.size() + 2) << "blocks lost after the move";
        EXPECT_EQ(d.noted("fail:"), 1u) << "the reason more than once: " << d.notes();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no namespaces of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures above";
}

// How a block is cut: between lines only, each piece at most max bytes
// but a line longer than max, which goes whole; nothing lost or repeated.
TEST(UdpPieces, CutsBetweenLinesOnly) {
    const struct { const char* name; std::string block; size_t max; std::vector<std::string> want; } cases[] = {
        {"fits", "ab\ncd\n", 6, {"ab\ncd\n"}},
        {"two lines", "ab\ncd\n", 5, {"ab\n", "cd\n"}},
        {"lines gathered", "a\nb\nc\nd\n", 4, {"a\nb\n", "c\nd\n"}},
        {"a line longer than max", "abcdefg\nh\n", 3, {"abcdefg\n", "h\n"}},
        {"no line end at the end", "ab\ncdefg", 4, {"ab\n", "cdefg"}},
        {"empty", "", 4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (auto& p : udp_pieces(c.block.data(), c.block.size(), c.max)) got.push_back(c.block.substr(p.first, p.second));
        EXPECT_EQ(got, c.want);
    }
}

// ---- several outputs in one run --------------------------------------------

// One run to two ports (COM1 a 4800-baud UART by the stand-in, the other a
// pty pair), its own pty, a TCP server with three clients, a server it
// connects to and two UDP receivers: the mode line names all seven, every reader gets every block
// whole and in order over three passes, and each pass ends with one line
// for each output. A '#' ahead of the data gives the clients a pause to
// connect in before the first block.
TEST(SeveralOutputs, EveryReaderGetsEveryBlockWholeAndInOrderOverThreePasses) {
    ReplayRun r;
    Pty second;
    Datagrams rx1, rx2;
    int u1 = 0, u2 = 0;
    rx1.fd = bound(SOCK_DGRAM, "127.0.0.1", &u1);
    rx2.fd = bound(SOCK_DGRAM, "127.0.0.1", &u2);
    ASSERT_TRUE(rx1.fd >= 0 && rx2.fd >= 0);
    const int port = free_port();
    ASSERT_GT(port, 0);
    int far = 0;
    const int srv = bound(SOCK_STREAM, "127.0.0.1", &far);
    ASSERT_TRUE(srv >= 0 && ::listen(srv, 4) == 0);
    const std::string file = "#" + numbered_file(6, 2, 50);
    r.dir.write("Valtorix.dat", file);
    const std::string link = r.dir.file("gps");
    const std::string tcp = "127.0.0.1:" + std::to_string(port), udp1 = "127.0.0.1:" + std::to_string(u1),
                      udp2 = "127.0.0.1:" + std::to_string(u2), connect = "127.0.0.1:" + std::to_string(far);
    const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    r.start(kProgram,
            {"-p", "COM1", "-p", second.path, "--pty=" + link, "--tcp", tcp, "--tcp-connect=" + connect, "--udp", udp1,
             "--udp=" + udp2, "--pause", "600", "-n", "3", "-q"},
            {{"LD_PRELOAD", OUTQ_HELD}, {"OUTQ_BYTES_PER_S", "480"},
             {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}},
            Spawn().stderr_pipe());
    ASSERT_TRUE(r.until([&] { return r.errors.find("serving") != std::string::npos; }, 5000)) << r.text << r.errors;
    Client c1, c2, c3;
    for (Client* c : {&c1, &c2, &c3}) ASSERT_TRUE(c->connect("127.0.0.1", port));
    int own = -1, conn = -1;
    std::string second_got, own_got, conn_got;
    const bool closed = r.until([&] {
        if (own < 0) own = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0) drain(own, own_got);
        if (conn < 0) conn = ::accept4(srv, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn >= 0) drain(conn, conn_got);
        drain(second.master, second_got);
        for (Client* c : {&c1, &c2, &c3}) c->pump();
        rx1.pump();
        rx2.pump();
        return r.text.find(kClosed) != std::string::npos;
    }, 60000);
    EXPECT_TRUE(closed) << r.text << r.errors;
    EXPECT_EQ(r.finish(), 0) << r.text << r.errors;
    if (own >= 0) drain(own, own_got), ::close(own);
    if (conn >= 0) drain(conn, conn_got), ::close(conn);
    ::close(srv);
    drain(second.master, second_got);
    for (Client* c : {&c1, &c2, &c3}) c->pump();
    rx1.pump();
    rx2.pump();

    const std::regex own_name("sending to (/dev/pts/[0-9]+) \\(link");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.errors, m, own_name)) << r.errors;
    const std::string own_pty = m[1];
    EXPECT_EQ(r.text.rfind("COM device initialisiert: COM1:4800,n,8,1 + " + second.path + ":4800,n,8,1 + " + own_pty +
                               ":4800,n,8,1 + tcp:" + tcp + ",wait + tcp-connect:" + connect + " + udp:" + udp1 + " + udp:" +
                               udp2 + "\n",
                           0),
              0u)
        << r.text;

    const std::vector<std::string> model = model_blocks(file, 3);
    std::string stream;
    for (const std::string& b : model) stream += b;
    EXPECT_EQ(r.wire_bytes(), stream) << "COM1";
    EXPECT_EQ(second_got, stream) << second.path;
    EXPECT_EQ(own_got, stream) << own_pty;
    EXPECT_EQ(conn_got, stream) << "the server it connects to";
    for (Client* c : {&c1, &c2, &c3}) {
        std::string got;
        for (auto& ch : c->chunks) got += ch.second;
        EXPECT_EQ(got, stream) << "client " << c->name();
    }
    for (Datagrams* rx : {&rx1, &rx2}) {
        std::vector<std::string> got;
        for (auto& d : rx->got) got.push_back(d.second);
        EXPECT_EQ(got, model) << "one datagram a block";
    }
    for (const std::string& out : {std::string("COM1:4800,n,8,1"), second.path + ":4800,n,8,1", own_pty + ":4800,n,8,1",
                                   "tcp:" + tcp + ",wait", "tcp-connect:" + connect, "udp:" + udp1, "udp:" + udp2}) {
        std::map<size_t, size_t> passes_of; // blocks in a pass: how many passes have that many
        for (auto& pass : wiremodel::replay(file, 3))
            ++passes_of[size_t(std::count_if(pass.blocks.begin(), pass.blocks.end(),
                                             [](const std::string& b) { return !b.empty(); }))];
        for (auto& [blocks, passes] : passes_of) {
            const std::string line = "nmea-replay: " + out + ": " + std::to_string(blocks) +
                                     " blocks taken, 0 refused, 0 dropped" +
                                     (out.compare(0, 4, "tcp:") == 0 ? ", 3 clients" : "") + "\n";
            EXPECT_EQ(count_of(r.errors, line), passes) << line << r.errors;
        }
    }
}

// A pty whose reader stops for 4 s in a run with a 4800-baud port and UDP:
// the pty holds the pace 2 s past its block's line time and leaves it, said
// once; the port and the datagrams go on with every block; once its reader
// has read what it held, the pty gets whole blocks again from a boundary,
// and the blocks it missed are said once.
TEST(SeveralOutputs, APtyWhoseReaderStopsLeavesThePaceAndComesBackWhole) {
    ReplayRun r;
    Datagrams rx;
    int u = 0;
    rx.fd = bound(SOCK_DGRAM, "127.0.0.1", &u);
    ASSERT_GE(rx.fd, 0);
    const std::string file = numbered_file(6, 2, 50);
    r.dir.write("Valtorix.dat", file);
    const std::string link = r.dir.file("gps");
    const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    r.start(kProgram, {"--pty=" + link, "-p", "COM1", "--udp", "127.0.0.1:" + std::to_string(u), "--pause", "300", "-n",
                       "3", "-q"},
            {{"LD_PRELOAD", OUTQ_HELD}, {"OUTQ_BYTES_PER_S", "480"},
             {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}},
            Spawn().stderr_pipe());
    int own = -1;
    std::string got;
    Clock::time_point stopped{};
    const bool closed = r.until([&] {
        if (own < 0) own = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        rx.pump();
        // the reader stops after the second datagram, for 4 s
        if (stopped == Clock::time_point{} && rx.got.size() >= 2) stopped = Clock::now();
        const bool reading = stopped == Clock::time_point{} || Clock::now() - stopped > std::chrono::seconds(4);
        if (own >= 0 && reading) drain(own, got);
        return r.text.find(kClosed) != std::string::npos;
    }, 60000);
    EXPECT_TRUE(closed) << r.text << r.errors;
    EXPECT_EQ(r.finish(), 0) << r.text << r.errors;
    rx.pump();
    if (own >= 0) drain(own, got), ::close(own);

    const std::vector<std::string> model = model_blocks(file, 3);
    std::string stream;
    for (const std::string& b : model) stream += b;
    EXPECT_EQ(r.wire_bytes(), stream) << "the port lost a block";
    std::vector<std::string> datagrams;
    for (auto& d : rx.got) datagrams.push_back(d.second);
    EXPECT_EQ(datagrams, model) << "the datagrams lost a block";
    // Only the one stall held the others, and not past its bound with room
    // for a loaded machine.
    size_t long_gaps = 0;
    for (size_t i = 1; i < rx.got.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(rx.got[i].first - rx.got[i - 1].first);
        if (gap.count() > 1500) ++long_gaps;
        EXPECT_LT(gap.count(), 5000) << "datagram " << i;
    }
    EXPECT_LE(long_gaps, 1u);

    // The pty's stream: whole model blocks in order, with the ones it missed left out.
    size_t missed = 0;
    EXPECT_TRUE(whole_blocks_but_missed(got, model, &missed)) << "the pty";
    EXPECT_GT(missed, 0u) << "it never left the pace";
    EXPECT_EQ(got.compare(got.size() - model.back().size(), std::string::npos, model.back()), 0)
        << "it did not come back";
    EXPECT_EQ(count_of(r.errors, "leaves the pace"), 1u) << r.errors;
    EXPECT_EQ(count_of(r.errors, "is back in the pace, from this block on; it missed " + std::to_string(missed) +
                                     (missed == 1 ? " block\n" : " blocks\n")),
              1u)
        << r.errors;
}

// ---- one output stalled in a run of five -----------------------------------

// A reader's reads with their times: a pty's or a socket's.
void read_into(int fd, std::vector<std::pair<Clock::time_point, std::string>>* chunks) {
    std::string got;
    drain(fd, got);
    if (!got.empty()) chunks->emplace_back(Clock::now(), got);
}

std::string joined(const std::vector<std::pair<Clock::time_point, std::string>>& chunks, size_t from = 0) {
    std::string all;
    for (size_t i = from; i < chunks.size(); ++i) all += chunks[i].second;
    return all;
}

// When each whole model block began to arrive, for a stream that is the
// model's blocks from the first on.
std::vector<std::pair<Clock::time_point, size_t>> arrivals(
    const std::vector<std::pair<Clock::time_point, std::string>>& chunks, const std::vector<std::string>& model) {
    std::vector<std::pair<Clock::time_point, size_t>> t; // (time, block's size)
    size_t got = 0, next = 0, k = 0;
    for (const auto& c : chunks) {
        got += c.second.size();
        while (k < model.size() && next < got) {
            t.emplace_back(c.first, model[k].size());
            next += model[k++].size();
        }
    }
    return t;
}

enum class Stalled { PTY_READER, TCP_CLIENT, TCP_SERVER, UDP_TARGET };

struct StallCase {
    const char* name;
    Stalled what;
    // The TCP ones must be let go past 64 KiB of backlog and their
    // buffers, some 100 KiB, within seconds: the whole run's pace is the
    // port's, so their port is a faster line with blocks near 1 KiB (none
    // cut at the most a block holds: the cut tails are alike, and a stream
    // could not be told to begin at one or another).
    uint32_t baud;
    int lines, line_len, pause_ms;
    const char* said; // on stderr as the stalled one falls behind
    bool once;        // and once only; a UDP receiver that went is not known to the sender: its pass lines
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class SeveralOutputsStalled : public ::testing::TestWithParam<StallCase> {};

// A run to a port (a draining-line stand-in), a pty link, a TCP server with
// a client, a server it connects to and a UDP receiver; one of them stops
// taking its blocks for a while. The others' streams stay whole and in
// order, the port keeps its pace (gaps between blocks near line time plus
// pause, with room for a loaded machine; only a pty holds it, up to its
// leave), the stalled one is let go with one line on stderr, and once it
// takes again it gets whole blocks from a boundary.
TEST_P(SeveralOutputsStalled, TheOthersKeepWholeAndOnTimeAndItComesBackWhole) {
    const StallCase& c = GetParam();
    ReplayRun r;
    Datagrams rx;
    int u = 0;
    rx.fd = bound(SOCK_DGRAM, "127.0.0.1", &u);
    ASSERT_GE(rx.fd, 0);
    const int port = free_port();
    ASSERT_GT(port, 0);
    TestServer far;
    if (c.what == Stalled::TCP_SERVER) far.rcvbuf = 2048;
    ASSERT_TRUE(far.up());
    const std::string file = numbered_file(9, size_t(c.lines), size_t(c.line_len));
    r.dir.write("Valtorix.dat", file);
    const std::string link = r.dir.file("gps");
    const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    r.start(kProgram,
            {"-p", "COM1", "-b", std::to_string(c.baud), "--pty=" + link, "--tcp", "127.0.0.1:" + std::to_string(port),
             "--tcp-connect=127.0.0.1:" + std::to_string(far.port), "--udp", "127.0.0.1:" + std::to_string(u), "--pause",
             std::to_string(c.pause_ms), "-q"},
            {{"LD_PRELOAD", OUTQ_HELD}, {"OUTQ_BYTES_PER_S", std::to_string(c.baud / 10)},
             {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}},
            Spawn().stderr_pipe());
    ASSERT_TRUE(r.until([&] { return r.errors.find("serving") != std::string::npos; }, 5000)) << r.text << r.errors;
    Client client, fresh;
    ASSERT_TRUE(client.connect("127.0.0.1", port, c.what == Stalled::TCP_CLIENT ? 2048 : 0));
    int own = -1;
    std::vector<std::pair<Clock::time_point, std::string>> pty;
    Datagrams rx_again; // the UDP receiver once it is back
    const std::regex said(c.said);
    enum { BEFORE, STALLED, BACK } phase = BEFORE;
    Clock::time_point since{};
    size_t back_from = std::string::npos; // where the pty's reads begin after it is back in the pace
    const auto biggest = [&] {
        size_t most = 0;
        for (const std::string& b : model_blocks(file, 1)) most = std::max(most, b.size());
        return most;
    }();
    // What the stalled one has taken since it came back.
    const auto taken_again = [&]() -> size_t {
        switch (c.what) {
        case Stalled::PTY_READER: return back_from == std::string::npos ? 0 : joined(pty, back_from).size();
        case Stalled::TCP_CLIENT: return joined(fresh.chunks).size();
        case Stalled::TCP_SERVER: return far.conns.size() > 1 ? joined(far.conns.back()->chunks).size() : 0;
        case Stalled::UDP_TARGET: return joined(rx_again.got).size();
        }
        return 0;
    };
    const bool done = r.until([&] {
        // before the pty's next read: its reads from here on begin at the block it is back with
        if (phase == BACK && back_from == std::string::npos && r.errors.find(" is back in the pace") != std::string::npos)
            back_from = pty.size();
        if (own < 0) own = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const bool pty_reads = !(c.what == Stalled::PTY_READER && phase == STALLED);
        if (own >= 0 && pty_reads) read_into(own, &pty);
        if (!(c.what == Stalled::TCP_CLIENT && phase != BEFORE)) client.pump();
        if (fresh.fd >= 0) fresh.pump();
        far.pump();
        if (rx.fd >= 0) rx.pump();
        if (rx_again.fd >= 0) rx_again.pump();
        const auto for_ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count(); };
        if (phase == BEFORE && rx.got.size() >= 3 && !far.conns.empty() && !pty.empty()) {
            phase = STALLED, since = Clock::now();
            if (c.what == Stalled::TCP_SERVER) far.reading_ones.assign(far.reading_ones.size(), false);
            if (c.what == Stalled::UDP_TARGET) ::close(rx.fd), rx.fd = -1; // its port refuses from now on
        } else if (phase == STALLED) {
            bool over = false;
            switch (c.what) {
            case Stalled::PTY_READER: over = for_ms() > 5000; break;
            case Stalled::TCP_CLIENT:
            case Stalled::TCP_SERVER: over = std::regex_search(r.errors, said); break;
            case Stalled::UDP_TARGET: over = for_ms() > 2000; break;
            }
            if (over) {
                phase = BACK, since = Clock::now();
                if (c.what == Stalled::TCP_CLIENT) {
                    EXPECT_TRUE(fresh.connect("127.0.0.1", port));
                }
                if (c.what == Stalled::UDP_TARGET) {
                    int again = u;
                    rx_again.fd = bound(SOCK_DGRAM, "127.0.0.1", &again);
                    EXPECT_GE(rx_again.fd, 0) << "the receiver's port was taken meanwhile";
                }
            }
        }
        return phase == BACK && taken_again() > 3 * biggest;
    }, 30000);
    EXPECT_TRUE(done) << "stuck " << (phase == BEFORE ? "before the stall" : phase == STALLED ? "in the stall" : "after it")
                      << "\n" << r.errors;
    r.key();
    EXPECT_EQ(r.finish(), 0) << r.text << r.errors;
    if (own >= 0) ::close(own);

    const std::vector<std::string> model = model_blocks(file, 400);
    // The port: every block from the first on, its pace kept.
    EXPECT_TRUE(stream_follows_model(r.chunks, model)) << "the port";
    EXPECT_EQ(r.wire_bytes().compare(0, model[0].size(), model[0]), 0) << "the port missed its first block";
    const auto on_port = arrivals(r.chunks, model);
    ASSERT_GT(on_port.size(), 6u);
    size_t held = 0;
    for (size_t i = 1; i < on_port.size(); ++i) {
        const long line_ms = long(on_port[i - 1].second * 10 * 1000 / c.baud);
        const long gap = long(std::chrono::duration_cast<std::chrono::milliseconds>(on_port[i].first - on_port[i - 1].first).count());
        if (gap > line_ms + c.pause_ms + 1500) ++held;
        EXPECT_LT(gap, line_ms + c.pause_ms + long(kFanLeaveMs) + 1500) << "block " << i << " on the port";
    }
    if (c.what != Stalled::PTY_READER) {
        EXPECT_EQ(held, 0u) << "a stall other than a line's held the port";
    }
    EXPECT_LE(held, 1u) << "the pty held the port more than once";

    // The others: whole and in order from where they began.
    if (c.what != Stalled::PTY_READER) {
        EXPECT_TRUE(stream_follows_model(pty, model)) << "the pty";
    }
    if (c.what != Stalled::TCP_CLIENT) {
        EXPECT_TRUE(stream_follows_model(client.chunks, model)) << "the client";
    }
    if (c.what != Stalled::TCP_SERVER) {
        ASSERT_EQ(far.conns.size(), 1u) << "the connection out was lost\n" << r.errors;
        EXPECT_TRUE(stream_follows_model(far.conns[0]->chunks, model)) << "the server connected to";
    }
    if (c.what != Stalled::UDP_TARGET) {
        EXPECT_TRUE(stream_follows_model(rx.got, model)) << "the datagrams";
    }

    // The stalled one: let go with one line, bounded, and whole again after.
    std::smatch m;
    const auto times_said = std::distance(std::sregex_iterator(r.errors.begin(), r.errors.end(), said), std::sregex_iterator());
    if (c.once) {
        EXPECT_EQ(times_said, 1) << c.said << "\n" << r.errors;
    } else {
        EXPECT_GE(times_said, 1) << c.said << "\n" << r.errors;
    }
    switch (c.what) {
    case Stalled::PTY_READER: {
        size_t missed = 0;
        EXPECT_TRUE(whole_blocks_but_missed(joined(pty), model, &missed)) << "the pty";
        ASSERT_NE(back_from, std::string::npos) << "never back in the pace\n" << r.errors;
        EXPECT_TRUE(stream_follows_model({pty.begin() + long(back_from), pty.end()}, model)) << "the pty, back";
        EXPECT_EQ(count_of(r.errors, " is back in the pace, from this block on; it missed "), 1u) << r.errors;
        break;
    }
    case Stalled::TCP_CLIENT:
    case Stalled::TCP_SERVER:
        ASSERT_TRUE(std::regex_search(r.errors, m, said));
        EXPECT_LE(std::stoul(m[1]), size_t(kTcpBacklog)) << "its backlog passed the bound";
        EXPECT_TRUE(stream_follows_model(c.what == Stalled::TCP_CLIENT ? fresh.chunks : far.conns.back()->chunks, model))
            << "the one that came back";
        break;
    case Stalled::UDP_TARGET:
        EXPECT_TRUE(stream_follows_model(rx.got, model)) << "the datagrams, before";
        EXPECT_TRUE(stream_follows_model(rx_again.got, model)) << "the datagrams, again";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SeveralOutputs, SeveralOutputsStalled,
    ::testing::Values(
        StallCase{"PtyReaderStops", Stalled::PTY_READER, 4800, 2, 50, 300,
                  " holds its block 2 s past its line time: it leaves the pace", true},
        StallCase{"TcpClientStopsReading", Stalled::TCP_CLIENT, 460800, 10, 80, 30,
                  "nmea-replay: client 127\\.0\\.0\\.1:[0-9]+ dropped: ([0-9]+) bytes behind\n", true},
        StallCase{"ServerConnectedToStopsReading", Stalled::TCP_SERVER, 460800, 10, 80, 30,
                  "nmea-replay: connection to 127\\.0\\.0\\.1:[0-9]+ dropped: ([0-9]+) bytes behind; next try in 1 s\n", true},
        StallCase{"UdpReceiverGone", Stalled::UDP_TARGET, 4800, 2, 50, 300, "nmea-replay: udp:127\\.0\\.0\\.1:[0-9]+: [0-9]+ blocks? taken", false}),
    [](const ::testing::TestParamInfo<StallCase>& i) { return std::string(i.param.name); });

} // namespace

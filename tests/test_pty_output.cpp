// The pseudo-terminal output against listeners that open its slave, by
// name or through its link, as gpsd or a serial program would.
#include "output/ends.h"
#include "output/pty_output.h"
#include "output/pty_link.h"

#include "tests/pty_util.h"
#include "wait/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

namespace {

using testpty::TempDir;

PtyOptions pty_settings(uint32_t baud = 4800, const std::string& link = "") { return PtyOptions{baud, link}; }

// The slave's name, as the mode string shows it.
std::string slave_of(const Output& out) {
    std::string d = out.describe();
    return d.substr(0, d.find(':'));
}

std::string link_target(const std::string& link) {
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (d != nullptr) {
        struct dirent* e = ::readdir(d);
        if (e == nullptr) break;
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    if (d != nullptr) ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// One round of the program's wait, as the replay's sleep runs it: the
// output sees listeners come, read and go, and passes its block on.
void round_of_wait(Output& out, uint32_t ms = 20) {
    WaitSet set;
    out.arm(set, nullptr);
    os_wait(set, now_ms() + ms);
    out.serve(set);
}

// A program that opens the slave by path and reads it, like gpsd.
struct Listener {
    int fd = -1;
    explicit Listener(const std::string& path) { fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }
    ~Listener() { if (fd >= 0) ::close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Up to want bytes, within a bound; with out, the program waits
    // meanwhile (it writes nothing before it has seen a listener open).
    std::string read(size_t want, Output* out = nullptr) {
        std::string got;
        auto end = testpty::Clock::now() + std::chrono::seconds(2);
        while (got.size() < want && testpty::Clock::now() < end) {
            char buf[4096];
            ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
            if (n > 0) got.append(buf, size_t(n));
            else if (out != nullptr) round_of_wait(*out);
            else {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 20);
            }
        }
        return got;
    }
};

// A line as the replay sends it, then every byte value (0x0A, 0x0D, XON,
// XOFF, the signal keys, 8-bit bytes among them).
std::string every_byte() {
    std::string b = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\n";
    for (int c = 0; c < 256; ++c) b += char(c);
    return b;
}

// Block number i of a run: distinct bytes, so that order and cuts show.
std::string block(int i, size_t size) {
    std::string b(size, char('A' + i % 26));
    b.replace(0, std::min(size, std::to_string(i).size()), std::to_string(i));
    return b;
}

uint32_t queued_of(Output& out) {
    uint32_t n = 0xFFFFFFFF;
    EXPECT_TRUE(out.queued(&n));
    return n;
}

} // namespace

TEST(PtyOpen, GivesAPtsSlaveOfOursRawAtTheBaud) {
    const struct { uint32_t baud; speed_t speed; } cases[] = {
        {4800, B4800}, {38400, B38400}, {115200, B115200}, {4000000, B4000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        auto out = make_pty_output(pty_settings(c.baud));
        ASSERT_EQ(out->open(), OutStep::NONE);
        const std::string name = slave_of(*out);
        EXPECT_TRUE(std::regex_match(name, std::regex("/dev/pts/[0-9]+"))) << name;
        EXPECT_EQ(out->describe(), name + ":" + std::to_string(c.baud) + ",n,8,1");
        EXPECT_EQ(out->explain(), std::vector<std::string>{"nmea-replay: sending to " + name});

        struct stat st{};
        ASSERT_EQ(::stat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::getuid());
        EXPECT_EQ(st.st_gid, ::getgid());

        Listener l(name);
        struct termios t{};
        ASSERT_EQ(::tcgetattr(l.fd, &t), 0);
        EXPECT_EQ(::cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
        EXPECT_TRUE(out->close());
        EXPECT_TRUE(out->explain().empty());
    }
}

TEST(PtyOpen, RefusesABaudWithoutALineSpeed) {
    auto out = make_pty_output(pty_settings(12345));
    EXPECT_EQ(out->open(), OutStep::BUILD_DCB);
    EXPECT_EQ(out->explain(),
              std::vector<std::string>{"nmea-replay: 12345 is not a line speed this system supports"});
    uint32_t n = 0;
    EXPECT_FALSE(out->queued(&n));
    EXPECT_LT(out->hand_over("x", 1), 1);
}

TEST(PtyOutput, NotOpenTakesNothing) {
    auto out = make_pty_output(pty_settings());
    uint32_t n = 0;
    EXPECT_FALSE(out->queued(&n));
    EXPECT_LT(out->hand_over("x", 1), 1);
    ASSERT_EQ(out->open(), OutStep::NONE);
    EXPECT_TRUE(out->close());
    EXPECT_FALSE(out->queued(&n));
    EXPECT_LT(out->hand_over("x", 1), 1);
    EXPECT_TRUE(out->close());
}

// Nothing added, dropped or interpreted, whether the listener is there
// before the bytes or comes after them, by name or through the link.
TEST(PtyListener, ReadsEveryByteAsHandedOver) {
    const struct { const char* how; bool via_link; bool listener_first; } cases[] = {
        {"by name, listening first", false, true},
        {"via the link, opened after the write", true, false},
    };
    const std::string bytes = every_byte();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        const std::string link = dir.file("gps");
        auto out = make_pty_output(pty_settings(4800, c.via_link ? link : ""));
        ASSERT_EQ(out->open(), OutStep::NONE);
        const std::string path = c.via_link ? link : slave_of(*out);
        std::unique_ptr<Listener> l;
        if (c.listener_first) l = std::make_unique<Listener>(path);
        ASSERT_EQ(out->hand_over(bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
        if (!c.listener_first) l = std::make_unique<Listener>(path);
        ASSERT_GE(l->fd, 0);
        EXPECT_EQ(l->read(bytes.size(), out.get()), bytes);
        EXPECT_EQ(queued_of(*out), 0u); // nothing follows: no byte was added
        char more;
        EXPECT_EQ(::read(l->fd, &more, 1), -1);
    }
}

TEST(PtyQueued, IsTheListenersUnreadCount) {
    auto out = make_pty_output(pty_settings());
    ASSERT_EQ(out->open(), OutStep::NONE);
    const std::string b = block(0, 1000);
    // Before anyone listens the block stays unread.
    ASSERT_EQ(out->hand_over(b.data(), 1000), 1000);
    EXPECT_EQ(queued_of(*out), 1000u);
    Listener l(slave_of(*out));
    EXPECT_EQ(l.read(1000, out.get()), b);
    EXPECT_EQ(queued_of(*out), 0u);

    // Part read: the rest is counted; asked right after the write, too,
    // where the kernel may not yet have moved the bytes to the slave.
    const size_t reads[] = {1, 300, 999, 1000};
    for (int round = 0; round < 50; ++round) {
        for (size_t first : reads) {
            SCOPED_TRACE(first);
            ASSERT_EQ(out->hand_over(b.data(), 1000), 1000);
            EXPECT_EQ(queued_of(*out), 1000u);
            EXPECT_EQ(l.read(first).size(), first);
            EXPECT_EQ(queued_of(*out), 1000u - first);
            EXPECT_EQ(l.read(1000 - first).size(), 1000 - first);
            EXPECT_EQ(queued_of(*out), 0u);
        }
    }
}

TEST(PtyDrain, IsTheLineTimeAtTheBaudAtLeastOneMs) {
    auto out = make_pty_output(pty_settings(4800));
    EXPECT_EQ(out->drain_ms(0), 1u);
    EXPECT_EQ(out->drain_ms(480), 1000u); // 4800 baud, 10 bits a byte: 480 bytes a second
    EXPECT_EQ(out->drain_ms(481), 1003u); // a part of a ms is waited in full
    EXPECT_EQ(make_pty_output(pty_settings(115200))->drain_ms(1), 1u);
}

// The link is there while the pty is open, and gone however the output
// ends, unless it no longer leads to our slave.
TEST(PtyLink, MadeAtOpenAndRemovedAtTheEnd) {
    enum class End { CLOSE, RELEASE, SIGNAL_HOOK };
    const struct { const char* how; End end; bool relinked; } cases[] = {
        {"close", End::CLOSE, false},
        {"release", End::RELEASE, false},
        {"signal hook", End::SIGNAL_HOOK, false},
        {"close, the link made anew by someone else", End::CLOSE, true},
        {"signal hook, the link made anew by someone else", End::SIGNAL_HOOK, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        const std::string link = dir.file("gps");
        auto out = make_pty_output(pty_settings(4800, link));
        ASSERT_EQ(out->open(), OutStep::NONE);
        const std::string name = slave_of(*out);
        EXPECT_EQ(out->explain(), std::vector<std::string>{"nmea-replay: sending to " + name + " (link " + link + ")"});
        EXPECT_EQ(link_target(link), name);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"gps"});
        if (c.relinked) {
            ASSERT_EQ(::unlink(link.c_str()), 0);
            ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
        }
        switch (c.end) {
        case End::CLOSE: EXPECT_TRUE(out->close()); break;
        case End::RELEASE: out->release(); break;
        case End::SIGNAL_HOOK: output_ends_at_signal(); break; // what the open added
        }
        if (c.relinked) {
            EXPECT_EQ(link_target(link), "/dev/null");
        } else {
            EXPECT_FALSE(exists(link));
        }
        if (c.end == End::SIGNAL_HOOK) {
            EXPECT_TRUE(out->close());
        }
        EXPECT_EQ(names_in(dir.path).size(), c.relinked ? 1u : 0u);
    }
}

// A run with several links: the signal hook removes each that is still
// its own, and not a link another program made where one was closed.
TEST(PtyLink, TheSignalHookRemovesEveryLinkOfTheRun) {
    TempDir dir;
    std::vector<std::unique_ptr<Output>> outs;
    for (int i = 0; i < 3; ++i) {
        outs.push_back(make_pty_output(pty_settings(4800, dir.file("gps" + std::to_string(i)))));
        ASSERT_EQ(outs.back()->open(), OutStep::NONE);
    }
    EXPECT_TRUE(outs[1]->close());
    ASSERT_EQ(::symlink("/dev/null", dir.file("gps1").c_str()), 0);
    pty_unlink_for_signal();
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"gps1"});
    EXPECT_EQ(link_target(dir.file("gps1")), "/dev/null");
    for (auto& o : outs) o->release();
}

// The deadly-signal path for real: a process that ends by SIGTERM with the
// hook in its handler leaves no link behind.
TEST(PtyLink, GoneAfterSigterm) {
    TempDir dir;
    const std::string link = dir.file("gps");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        auto out = make_pty_output(pty_settings(4800, link));
        if (out->open() != OutStep::NONE) ::_exit(3);
        struct sigaction sa{};
        sa.sa_handler = [](int sig) {
            output_ends_at_signal();
            ::signal(sig, SIG_DFL);
            ::raise(sig);
        };
        ::sigaction(SIGTERM, &sa, nullptr);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(4);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_TRUE(std::regex_match(link_target(link), std::regex("/dev/pts/[0-9]+")));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(exists(link));
}

// What is at LINK before the start: taken only when nothing is there or an
// earlier run's dangling link to a pty; otherwise left as it was.
TEST(PtyLink, RefusedUnlessFreeOrAnEarlierRunsDanglingLink) {
    enum class There { NOTHING, FILE, DIR, LIVE_LINK, DANGLING_PTS, DANGLING_ELSEWHERE, NO_DIR, DIR_IS_FILE, DIR_IS_LINK };
    const struct { const char* how; There there; const char* why; } cases[] = {
        {"nothing there", There::NOTHING, ""},
        {"a dangling link to a pty of an earlier run", There::DANGLING_PTS, ""},
        {"a regular file", There::FILE, "exists already (a regular file)"},
        {"a directory", There::DIR, "exists already (a directory)"},
        {"a live link", There::LIVE_LINK, "exists already (a link to @/data)"},
        {"a dangling link elsewhere", There::DANGLING_ELSEWHERE,
         "exists already (a link to @/gone, not to a pseudo-terminal)"},
        {"in a missing directory", There::NO_DIR, "is in a directory that does not exist (@/none)"},
        {"in a file", There::DIR_IS_FILE, "is in @/data, which is not a directory"},
        {"in a symbolic link to a directory", There::DIR_IS_LINK,
         "is in @/here, which is a symbolic link: name the directory it leads to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        dir.write("data", "keep me");
        std::string link = dir.file("gps");
        switch (c.there) {
        case There::NOTHING: break;
        case There::FILE: dir.write("gps", "keep me"); break;
        case There::DIR: ASSERT_EQ(::mkdir(link.c_str(), 0700), 0); break;
        case There::LIVE_LINK: ASSERT_EQ(::symlink(dir.file("data").c_str(), link.c_str()), 0); break;
        case There::DANGLING_PTS: ASSERT_EQ(::symlink("/dev/pts/987654", link.c_str()), 0); break;
        case There::DANGLING_ELSEWHERE: ASSERT_EQ(::symlink(dir.file("gone").c_str(), link.c_str()), 0); break;
        case There::NO_DIR: link = dir.file("none/gps"); break;
        case There::DIR_IS_FILE: link = dir.file("data/gps"); break;
        case There::DIR_IS_LINK:
            ASSERT_EQ(::symlink(".", dir.file("here").c_str()), 0);
            link = dir.file("here/gps");
            break;
        }
        const std::string want_why = std::regex_replace(c.why, std::regex("@"), dir.path);
        const std::vector<std::string> before = names_in(dir.path);
        const std::string target_before = link_target(link);

        std::string why = "unset";
        EXPECT_EQ(pty_link_usable(link, &why), want_why.empty());
        EXPECT_EQ(why, want_why);

        auto out = make_pty_output(pty_settings(4800, link));
        if (want_why.empty()) {
            ASSERT_EQ(out->open(), OutStep::NONE);
            EXPECT_EQ(link_target(link), slave_of(*out));
            Listener l(link);
            ASSERT_EQ(out->hand_over("$\n", 2), 2);
            EXPECT_EQ(l.read(2), "$\n");
            EXPECT_TRUE(out->close());
            EXPECT_FALSE(exists(link));
        } else {
            EXPECT_EQ(out->open(), OutStep::OPEN);
            EXPECT_EQ(out->explain(),
                      std::vector<std::string>{"nmea-replay: cannot make the link " + link + ": " + want_why});
            EXPECT_EQ(names_in(dir.path), before);
            EXPECT_EQ(link_target(link), target_before);
            uint32_t n = 0;
            EXPECT_FALSE(out->queued(&n));
        }
        std::ifstream data(dir.file("data"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(data), {}), "keep me");
    }
}

// Driven as the replay drives it: a block is handed over once queued()
// says 0. The listener reads a little at a time; whenever a block is
// handed over, it must have read every byte before it.
TEST(PtyPacing, NoBlockBeforeTheListenerReadTheLastOne) {
    auto out = make_pty_output(pty_settings(115200));
    ASSERT_EQ(out->open(), OutStep::NONE);
    const int kBlocks = 12;
    const size_t kSize = 300;
    std::string sent;
    for (int i = 0; i < kBlocks; ++i) sent += block(i, kSize);

    // Nobody listens yet: the first block stays queued.
    ASSERT_EQ(out->hand_over(sent.data(), int32_t(kSize)), int32_t(kSize));
    EXPECT_EQ(queued_of(*out), kSize);

    std::mutex m; // the listener's read and its count, as one step
    size_t read_total = 0;
    std::string got;
    std::thread slow([&] {
        Listener l(slave_of(*out));
        while (got.size() < sent.size()) {
            {
                std::lock_guard<std::mutex> g(m);
                char buf[16];
                ssize_t n = ::read(l.fd, buf, sizeof buf);
                if (n > 0) got.append(buf, size_t(n)), read_total += size_t(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    size_t handed = kSize;
    bool saw_part_read = false;
    for (int i = 1; i < kBlocks;) {
        uint32_t q = 0;
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(out->queued(&q));
        if (q == 0) {
            EXPECT_EQ(read_total, handed) << "block " << i;
            ASSERT_EQ(out->hand_over(sent.data() + handed, int32_t(kSize)), int32_t(kSize));
            handed += kSize;
            ++i;
            continue;
        }
        EXPECT_EQ(q, handed - read_total);
        saw_part_read = saw_part_read || q < kSize;
        g.unlock();
        WaitSet set;
        out->arm(set, nullptr);
        os_wait(set, now_ms() + out->drain_ms(q));
        out->serve(set);
    }
    slow.join();
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(saw_part_read);
    EXPECT_EQ(queued_of(*out), 0u);
}

// Nothing is written before a listener opens; what a listener throws away
// goes again whole, and one that comes back starts at a block's beginning.
TEST(PtyListener, GetsTheBlockItThrewAwayOrLeftAgainWhole) {
    enum class Then { NOTHING, FLUSH, CLOSE_AND_REOPEN };
    const struct { const char* how; size_t read_first; Then then; bool again; } cases[] = {
        {"read as it comes", 0, Then::NOTHING, false},
        {"flushed before a byte was read", 0, Then::FLUSH, true},
        {"flushed after a part was read", 100, Then::FLUSH, true},
        {"flushed after all was read (gpsd empties its own buffer too)", 1000, Then::FLUSH, true},
        {"gone after a part, back again", 100, Then::CLOSE_AND_REOPEN, true},
        {"gone after all of it, back again", 1000, Then::CLOSE_AND_REOPEN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        auto out = make_pty_output(pty_settings());
        ASSERT_EQ(out->open(), OutStep::NONE);
        const std::string b = block(0, 1000);
        ASSERT_EQ(out->hand_over(b.data(), 1000), 1000);
        round_of_wait(*out);
        EXPECT_EQ(queued_of(*out), 1000u) << "held for a listener";
        auto l = std::make_unique<Listener>(slave_of(*out));
        uint32_t q = 0;
        ASSERT_TRUE(out->queued(&q)); // sees the open, writes the block
        EXPECT_EQ(l->read(c.read_first), b.substr(0, c.read_first));
        if (c.then == Then::FLUSH) {
            ASSERT_EQ(::tcflush(l->fd, TCIFLUSH), 0);
        }
        if (c.then == Then::CLOSE_AND_REOPEN) {
            round_of_wait(*out); // the reads are seen before the close
            l.reset();
            round_of_wait(*out);
            l = std::make_unique<Listener>(slave_of(*out));
        }
        round_of_wait(*out);
        const std::string rest = l->read(c.again ? 1000 : 1000 - c.read_first, out.get());
        EXPECT_EQ(rest, c.again ? b : b.substr(c.read_first));
        EXPECT_EQ(queued_of(*out), 0u);
        char more;
        EXPECT_EQ(::read(l->fd, &more, 1), -1) << "the block came twice";
        // the next block follows as ever
        const std::string next = block(1, 500);
        ASSERT_EQ(out->hand_over(next.data(), 500), 500);
        EXPECT_EQ(l->read(500, out.get()), next);
    }
}

// Handed over without waiting until the pty is full: each block is taken
// whole or refused whole, and what was taken arrives whole and in order.
TEST(PtyFull, TakesABlockWholeOrNotAtAll) {
    auto out = make_pty_output(pty_settings());
    ASSERT_EQ(out->open(), OutStep::NONE);
    const size_t kSize = 1000;
    Listener l(slave_of(*out)); // there, but not reading yet
    std::string taken;
    int refused = 0;
    for (int i = 0; i < 200 && refused < 3; ++i) {
        const std::string b = block(i, kSize);
        int32_t r = out->hand_over(b.data(), int32_t(kSize));
        ASSERT_TRUE(r == 0 || r == int32_t(kSize)) << r;
        if (r == 0) ++refused;
        else taken += b;
    }
    ASSERT_EQ(refused, 3);
    EXPECT_GT(taken.size(), 4096u); // more than the slave's own buffer

    std::string got;
    while (got.size() < taken.size()) {
        uint32_t q = 0;
        ASSERT_TRUE(out->queued(&q)); // passes on the rest of a block cut by the master
        ASSERT_GT(q, 0u) << "lost after " << got.size() << " of " << taken.size();
        got += l.read(std::min<size_t>({512, q, taken.size() - got.size()}));
    }
    EXPECT_EQ(got, taken);
    EXPECT_EQ(queued_of(*out), 0u);
}

// What the listener writes to the pty (gpsd's probes) is read and dropped
// while the program waits, so the listener's writes never stall.
TEST(PtyListener, WritesAreTakenWhileTheProgramWaits) {
    auto out = make_pty_output(pty_settings());
    ASSERT_EQ(out->open(), OutStep::NONE);
    Listener l(slave_of(*out));
    const std::string chunk(4096, 'w');
    size_t written = 0;
    const size_t kTotal = 256 * 1024;
    for (int round = 0; round < 5000 && written < kTotal; ++round) {
        ssize_t n = ::write(l.fd, chunk.data(), std::min(chunk.size(), kTotal - written));
        if (n > 0) written += size_t(n);
        WaitSet set;
        out->arm(set, nullptr);
        os_wait(set, now_ms() + 50);
        out->serve(set);
    }
    EXPECT_EQ(written, kTotal);
}

// The pty's link made by root in a directory another user controls: that
// user swaps the directory for a symbolic link to a root-only directory
// while the link is made and while it is removed, or puts things at its
// name and at a temporary name first. Nothing outside the directory named
// may be made or removed, and nothing of theirs or root's touched.
//
// Run as root in a private mount namespace, on a tmpfs of the test's own,
// so that every file there can be listed before and after each round; the
// other user is nobody, in a forked child.
#include "output/pty_link.h"

#include "tests/replay_run.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include <dirent.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

using namespace testpty;

const std::string kProgram = NMEA_REPLAY;
constexpr uid_t kNobody = 65534;
const char* const kNoOnesPty = "/dev/pts/987654"; // above any pty/max: never open

// Every file below path, with what tells it from another: type, owner,
// mode, inode, and a file's bytes or a link's target. Times are left out
// (the swaps change the directories' own).
using Tree = std::map<std::string, std::string>;

void walk(const std::string& path, Tree* tree) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path + "/" + name;
        struct stat st{};
        if (::lstat(full.c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) + " ino " +
                           std::to_string(st.st_ino);
        char buf[4096];
        if (S_ISLNK(st.st_mode)) {
            ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
            what += " -> " + std::string(buf, size_t(n > 0 ? n : 0));
        } else if (S_ISREG(st.st_mode)) {
            int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf);
            if (fd >= 0) ::close(fd);
            what += " holds " + std::string(buf, size_t(n > 0 ? n : 0));
        }
        (*tree)[full] = what;
        if (S_ISDIR(st.st_mode)) walk(full, tree);
    }
    ::closedir(d);
}

Tree tree_of(const std::string& root) {
    Tree t;
    walk(root, &t);
    return t;
}

// The other user: swaps the named directory and a symbolic link beside it
// (RENAME_EXCHANGE) in a loop while told to go; told to pause, it swaps
// back if need be, so that the directory is at its name again, and says so.
struct Swapper {
    pid_t pid = -1;
    int sock = -1;

    Swapper(const std::string& dir, const std::string& evil) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(sv[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
            run(sv[1], dir.c_str(), evil.c_str());
        }
        ::close(sv[1]);
        sock = sv[0];
    }
    ~Swapper() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (sock >= 0) ::close(sock);
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    // Sends a command and waits for its answer; false when the child is gone.
    bool tell(char c) {
        char got = 0;
        return ::send(sock, &c, 1, MSG_NOSIGNAL) == 1 && ::recv(sock, &got, 1, 0) == 1 && got == c;
    }
    bool go() { return tell('g'); }     // answered after the first swap: from then on it races
    bool pause() { return tell('p'); }  // answered with the directory at its name

    [[noreturn]] static void run(int sock, const char* dir, const char* evil) {
        long swaps = 0;
        bool going = false;
        for (;;) {
            char c = 0;
            ssize_t n = ::recv(sock, &c, 1, going ? MSG_DONTWAIT : 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) ::_exit(0);
            if (n == 1) {
                going = c == 'g';
                if (!going && swaps % 2 != 0 && ::renameat2(AT_FDCWD, dir, AT_FDCWD, evil, RENAME_EXCHANGE) == 0)
                    ++swaps;
                if (going && ::renameat2(AT_FDCWD, dir, AT_FDCWD, evil, RENAME_EXCHANGE) == 0) ++swaps;
                if (::send(sock, &c, 1, MSG_NOSIGNAL) != 1) ::_exit(0);
                continue;
            }
            if (going && ::renameat2(AT_FDCWD, dir, AT_FDCWD, evil, RENAME_EXCHANGE) == 0) ++swaps;
        }
    }
};

// Root's own link in a root-only directory, to the same pty: what a
// removal by path would take, as a replacement by path would replace it.
// The other user's directory sits beside it, and beside that directory the
// other user's link to root's: the two are what the swaps exchange.
class LinkAgainstAnotherUser : public ::testing::Test {
protected:
    static inline std::string root_; // a tmpfs of the test's own
    static inline std::string skip_;

    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_ = "needs root, to make links in another user's directory";
            return;
        }
        char tmpl[] = "/tmp/nrlink.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", tmpl, "tmpfs", 0, "mode=0755") != 0) {
            skip_ = std::string("cannot mount a tmpfs in a private mount namespace: ") + std::strerror(errno);
            return;
        }
        root_ = tmpl;
    }
    static void TearDownTestSuite() {
        if (root_.empty()) return;
        ::umount2(root_.c_str(), MNT_DETACH);
        ::rmdir(root_.c_str());
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        fresh();
    }

    // The two directories and the link between them, as at the start.
    void fresh() {
        if (dir_fd >= 0) ::close(dir_fd);
        ASSERT_EQ(std::system(("rm -rf " + root_ + "/*").c_str()), 0);
        ASSERT_EQ(::mkdir(victim().c_str(), 0700), 0);
        ASSERT_EQ(::symlink(target().c_str(), (victim() + "/gps").c_str()), 0);
        put_file(victim() + "/data", "keep me", 0);
        ASSERT_EQ(::mkdir(shared().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir().c_str(), 0755), 0);
        ASSERT_EQ(::symlink(victim().c_str(), evil().c_str()), 0);
        for (const std::string& p : {shared(), dir(), evil()}) ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
        dir_fd = ::open(dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
    }
    void TearDown() override {
        if (dir_fd >= 0) ::close(dir_fd);
    }

    std::string victim() const { return root_ + "/root-only"; }
    std::string shared() const { return root_ + "/theirs"; }
    std::string dir() const { return shared() + "/spot"; } // the directory named
    std::string evil() const { return shared() + "/evil"; }
    std::string link() const { return dir() + "/gps"; }
    std::string target() const { return pty.path; }

    static void put_file(const std::string& path, const std::string& bytes, uid_t owner) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return; // there from an earlier round
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        EXPECT_EQ(::fchown(fd, owner, owner), 0);
        ::close(fd);
    }
    static void put_link(const std::string& path, const char* to, uid_t owner) {
        if (::symlink(to, path.c_str()) == 0) {
            EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0);
        }
    }

    // What the named directory holds at name, through its own descriptor,
    // wherever the swaps have put it.
    std::string in_dir(const char* name) const {
        char buf[4096];
        ssize_t n = ::readlinkat(dir_fd, name, buf, sizeof buf);
        return n < 0 ? std::string() : std::string(buf, size_t(n));
    }

    Pty pty; // the pseudo-terminal the link leads to
    int dir_fd = -1;
};

enum class There { NOTHING, OWN_DANGLING, FILE, OTHERS_DANGLING, OLD_TEMP_NAME };

TEST_F(LinkAgainstAnotherUser, NothingOutsideTheDirectoryIsMadeOrRemovedIn1000Rounds) {
    const std::string swapped = "is in " + dir() + ", which is a symbolic link: name the directory it leads to";
    // The name a temporary link had before: guessable from the pid.
    const std::string old_temp = ".nmea-replay." + std::to_string(::getpid()) + ".link";
    const struct {
        const char* how;
        There there;
        bool swap_at_open, swap_at_close;
        std::string why; // "" when the link is made
    } cases[] = {
        {"the directory swapped during the open", There::NOTHING, true, false, ""},
        {"the directory swapped during the close", There::NOTHING, false, true, ""},
        {"the program's own dangling link, the directory swapped all along", There::OWN_DANGLING, true, true, ""},
        {"an existing file", There::FILE, false, false, "exists already (a regular file)"},
        {"another user's dangling link", There::OTHERS_DANGLING, false, false,
         std::string("exists already (another user's link, to ") + kNoOnesPty + ")"},
        {"the old temporary name made first by another user", There::OLD_TEMP_NAME, false, false, ""},
    };
    const std::regex temp_name(R"(\.nmea-replay\.[0-9a-f]{16}\.link)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        fresh();
        Swapper other(dir(), evil());
        ASSERT_TRUE(other.pause()) << "the other user's child did not start";
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(watch, dir().c_str(), IN_CREATE | IN_MOVED_TO), 0);
        std::set<std::string> temp_names;
        int made = 0, refused = 0;
        for (int round = 0; round < 1000; ++round) {
            switch (c.there) {
            case There::NOTHING: break;
            case There::OWN_DANGLING: put_link(link(), kNoOnesPty, 0); break;
            case There::FILE: put_file(link(), "theirs", kNobody); break;
            case There::OTHERS_DANGLING: put_link(link(), kNoOnesPty, kNobody); break;
            case There::OLD_TEMP_NAME: put_link(dir() + "/" + old_temp, (victim() + "/data").c_str(), kNobody); break;
            }
            Tree want = tree_of(root_);

            ASSERT_TRUE(!c.swap_at_open || other.go());
            PtyLink l;
            std::string why;
            const bool ok = l.make(link(), target(), &why);
            if (ok) {
                ++made;
                if (c.there == There::OWN_DANGLING) want.erase(link()); // taken over, then removed
                EXPECT_TRUE(c.why.empty()) << "made over what is refused";
                EXPECT_EQ(in_dir("gps"), target()) << "made, but not in the directory named";
            } else {
                ++refused;
                // The swaps may have the directory a symbolic link when it is opened.
                if (!(c.swap_at_open && why == swapped)) {
                    EXPECT_EQ(why, c.why) << "round " << round;
                }
            }
            if (c.swap_at_open != c.swap_at_close) {
                ASSERT_TRUE(c.swap_at_close ? other.go() : other.pause());
            }
            l.remove();
            ASSERT_TRUE(!c.swap_at_close || other.pause());

            char events[4096];
            for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
                for (char* p = events; p < events + n;) {
                    auto* e = reinterpret_cast<inotify_event*>(p);
                    const std::string name = e->len > 0 ? e->name : "";
                    if (std::regex_match(name, temp_name)) temp_names.insert(name);
                    else if (name != "gps" && name != old_temp) {
                        ADD_FAILURE() << "made in the directory: " << name;
                    }
                    p += sizeof(inotify_event) + e->len;
                }
            }
            const Tree got = tree_of(root_);
            if (got != want) {
                EXPECT_EQ(got, want) << "round " << round;
                break;
            }
        }
        ::close(watch);
        if (c.why.empty()) {
            EXPECT_GT(made, 0);
            // A fresh random name each time the link was made.
            EXPECT_EQ(temp_names.size(), size_t(made));
        } else {
            EXPECT_EQ(refused, 1000);
            EXPECT_TRUE(temp_names.empty()) << "a refusal made a temporary name";
        }
        if (c.swap_at_open) {
            EXPECT_GT(refused, 0) << "the swaps never met the open";
        }
    }
}

// Over the program's own dangling link the new one is exchanged, and the
// old one removed only when it is the one that was looked at. The
// directory's owner, exchanging a dangling link of their own with it all
// along, never loses theirs, whatever the make ends in, and nothing outside
// the directory changes.
TEST_F(LinkAgainstAnotherUser, TheirLinkSwappedWithTheOwnDanglingOneIsNeverRemoved) {
    const std::string theirs = dir() + "/theirs";
    put_link(theirs, kNoOnesPty, kNobody);
    struct stat st{};
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
    const ino_t their_ino = st.st_ino;
    auto outside = [&] {
        Tree t = tree_of(root_);
        for (auto i = t.begin(); i != t.end();) i = i->first.rfind(dir() + "/", 0) == 0 ? t.erase(i) : std::next(i);
        return t;
    };
    const Tree want = outside();
    const std::set<std::string> whys = {std::string("exists already (another user's link, to ") + kNoOnesPty + ")",
                                        "changed while the link was made", "was replaced as it was made"};
    Swapper other(link(), theirs);
    ASSERT_TRUE(other.pause());
    int made = 0;
    for (int round = 0; round < 1000; ++round) {
        // Theirs at its name, our own dangling link at the link's, nothing else.
        for (const auto& [path, what] : tree_of(dir())) {
            ::lstat(path.c_str(), &st);
            if (st.st_ino != their_ino) {
                ASSERT_EQ(::unlink(path.c_str()), 0);
            } else if (path != theirs) {
                ASSERT_EQ(::rename(path.c_str(), theirs.c_str()), 0);
            }
        }
        put_link(link(), kNoOnesPty, 0);

        ASSERT_TRUE(other.go());
        PtyLink l;
        std::string why;
        if (l.make(link(), target(), &why)) ++made;
        else EXPECT_EQ(whys.count(why), 1u) << why;
        ASSERT_TRUE(other.pause());
        l.remove();
        ASSERT_EQ(outside(), want) << "round " << round;
        size_t theirs_left = 0;
        for (const auto& [path, what] : tree_of(dir())) {
            theirs_left += ::lstat(path.c_str(), &st) == 0 && st.st_ino == their_ino && st.st_uid == kNobody &&
                           what.find(std::string(" -> ") + kNoOnesPty) != std::string::npos;
        }
        ASSERT_EQ(theirs_left, 1u) << "their link is gone, round " << round;
    }
    EXPECT_GT(made, 0);
}

// The same against the real program, which makes the link at its start and
// removes it when a stop request ends it, the directory swapped all along.
// Refused at the command line, at the open, or made and removed: the other
// user's files and root's are unchanged.
TEST_F(LinkAgainstAnotherUser, TheProgramRunWhileTheDirectoryIsSwappedTouchesNothingElse) {
    Swapper other(dir(), evil());
    ASSERT_TRUE(other.pause());
    const Tree want = tree_of(root_);
    for (int run = 0; run < 20; ++run) {
        ReplayRun r;
        r.dir.write("Valtorix.dat", vocab::kWorked);
        ASSERT_TRUE(other.go());
        r.start(kProgram, {"--pty=" + link()}, {}, Spawn().stderr_pipe());
        r.until([&] {
            return r.errors.find("sending to") != std::string::npos ||
                   r.errors.find("cannot make the link") != std::string::npos || !r.child.running();
        }, 5000);
        if (r.child.pid > 0) ::kill(r.child.pid, SIGTERM);
        const int status = r.finish();
        ASSERT_TRUE(other.pause());
        EXPECT_TRUE(status == 255 || status == 2) << status << "\n" << r.errors;
        const Tree got = tree_of(root_);
        if (got != want) {
            EXPECT_EQ(got, want) << "run " << run << "\n" << r.errors;
            break;
        }
    }
}

} // namespace

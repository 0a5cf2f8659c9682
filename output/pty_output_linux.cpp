// The program's own pseudo-terminal on Linux. See pty_output.h.
#include "output/pty_output.h"

#include "app/settings.h"
#include "serial/tty_speed_linux.h"
#include "wait/wait.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The link and its target for the signal hook, which can reach static
// storage only; armed only while both are whole.
constexpr size_t kPathMax = 4096;
char g_sig_link[kPathMax];
char g_sig_target[kPathMax];
volatile sig_atomic_t g_sig_armed = 0;

// Whether link is a symbolic link to target. Async-signal-safe.
bool points_to(const char* link, const char* target) {
    char buf[kPathMax];
    ssize_t n = ::readlink(link, buf, sizeof buf);
    if (n < 0 || size_t(n) >= sizeof buf) return false;
    ssize_t i = 0;
    while (i < n && target[i] == buf[i]) ++i;
    return i == n && target[i] == '\0';
}

void unlink_if_ours(const char* link, const char* target) {
    if (link[0] != '\0' && points_to(link, target)) ::unlink(link);
}

void arm_signal_unlink(const std::string& link, const std::string& target) {
    g_sig_armed = 0;
    if (link.size() >= kPathMax || target.size() >= kPathMax) return;
    std::memcpy(g_sig_link, link.c_str(), link.size() + 1);
    std::memcpy(g_sig_target, target.c_str(), target.size() + 1);
    g_sig_armed = 1;
}

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// /dev/pts/N: what a run of ours links to.
bool is_pts_name(const std::string& s) {
    const std::string prefix = "/dev/pts/";
    if (s.compare(0, prefix.size(), prefix) != 0 || s.size() == prefix.size()) return false;
    return s.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

std::string link_target(const std::string& link) {
    char buf[kPathMax];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n < 0 || size_t(n) >= sizeof buf ? std::string() : std::string(buf, size_t(n));
}

// Why no link can be made at link; "" when it can. ours: the pty just made
// (or "" before it is): an earlier run's dangling link to /dev/pts/N is
// live again when the new pty got that number, the lowest free one.
std::string link_refusal(const std::string& link, const std::string& ours = "") {
    if (link.empty()) return "is not a path";
    const std::string dir = dir_of(link);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0)
        return errno == ENOENT ? "is in a directory that does not exist (" + dir + ")"
                               : "cannot be made in " + dir + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "is in " + dir + ", which is not a directory";
    if (::lstat(link.c_str(), &st) != 0) return errno == ENOENT ? "" : std::strerror(errno);
    if (!S_ISLNK(st.st_mode)) return "exists already";
    const std::string target = link_target(link);
    if (!ours.empty() && target == ours) return "";
    if (::stat(link.c_str(), &st) == 0) return "exists already (a link to " + target + ")";
    if (!is_pts_name(target)) return "exists already (a link to " + target + ", not to a pseudo-terminal)";
    return "";
}

// Makes link point to target: a new name in the same directory, renamed
// into place, so that a listener never sees a half-made link.
bool make_link(const std::string& link, const std::string& target, std::string* why) {
    *why = link_refusal(link, target);
    if (!why->empty()) return false;
    const std::string tmp = dir_of(link) + "/.nmea-replay." + std::to_string(::getpid()) + ".link";
    ::unlink(tmp.c_str()); // left by a killed run that had our pid
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st{};
    const bool replace = ::lstat(link.c_str(), &st) == 0; // an earlier run's dangling link
    int r = replace ? ::rename(tmp.c_str(), link.c_str())
                    : ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, link.c_str(), RENAME_NOREPLACE);
    if (r != 0 && !replace && errno == EINVAL) r = ::rename(tmp.c_str(), link.c_str()); // no NOREPLACE here
    if (r == 0) return true;
    *why = errno == EEXIST ? "exists already" : std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
}

// The close's bounded wait for the listener, as on a serial line.
constexpr uint32_t kDrainGiveUpMs = 500;
constexpr uint32_t kDrainPollMs = 10;

uint32_t ms_between(const struct timespec& a, const struct timespec& b) {
    return uint32_t((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000);
}

// Moves fd above 0..2, so that a process started with those closed does
// not take the pty for its stdin or stdout.
int above_std(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return hi;
}

class PtyOutput final : public Output {
public:
    explicit PtyOutput(const Settings& s) : baud_(s.baud), want_link_(s.pty_link) {}
    ~PtyOutput() override { shut(); }

    OutStep open() override {
        shut();
        explain_.clear();
        OutStep step = make();
        if (step != OutStep::NONE) {
            shut();
            return step;
        }
        std::string line = "nmea-replay: sending to " + name_;
        if (!link_.empty()) line += " (link " + link_ + ")";
        explain_.push_back(line);
        return OutStep::NONE;
    }

    std::string describe() const override { return name_ + ":" + std::to_string(baud_) + ",n,8,1"; }

    bool queued(uint32_t* n) override {
        if (master_ < 0 || !push_pending()) return false;
        // The poll moves what the kernel still holds on its way to the
        // slave into the slave's buffer; only then is the count true.
        pollfd p{slave_, POLLIN, 0};
        if (::poll(&p, 1, 0) < 0) return false;
        int waiting = 0;
        if ((p.revents & POLLIN) && ::ioctl(slave_, FIONREAD, &waiting) != 0) return false;
        *n = uint32_t(waiting) + uint32_t(pending_.size());
        return true;
    }

    // The listener reads when it likes: the pause alone paces the blocks.
    bool drains_at_line_speed() const override { return false; }

    uint32_t drain_ms(uint32_t n) const override { return LINE_MS(n, baud_); }

    int32_t hand_over(const char* bytes, int32_t n) override {
        if (master_ < 0 || n < 0 || !push_pending()) return -1;
        if (!pending_.empty()) return 0; // the earlier block first, whole
        ssize_t w = ::write(master_, bytes, size_t(n));
        if (w < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
        if (w < n) pending_.assign(bytes + w, size_t(n - w));
        return n;
    }

    // As a serial line's close: what was sent is given a bounded time to be
    // read (a run that ends after its passes must not cut the last block
    // off), and a listener that reads nothing for kDrainGiveUpMs is not
    // waited for.
    bool close() override {
        explain_.clear();
        uint32_t last = UINT32_MAX, n = 0;
        struct timespec since{}, now{};
        ::clock_gettime(CLOCK_MONOTONIC, &since);
        while (master_ >= 0 && queued(&n) && n > 0) {
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (n < last) {
                last = n;
                since = now;
            } else if (ms_between(since, now) >= kDrainGiveUpMs) {
                break;
            }
            drop_input();
            push_pending();
            ::usleep(kDrainPollMs * 1000);
        }
        shut();
        return true;
    }

    void release() override { shut(); }

    std::vector<std::string> explain() const override { return explain_; }

    void arm(WaitSet& set, uint64_t*) override {
        if (master_ >= 0) set.add(master_, WAIT_IN | (pending_.empty() ? 0u : unsigned(WAIT_OUT)));
    }

    void serve(const WaitSet& set) override {
        if (master_ < 0 || !set.fired(master_)) return;
        drop_input();
        push_pending();
    }

private:
    OutStep make() {
        master_ = above_std(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        char name[64];
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0)
            return fail(OutStep::OPEN, "cannot make a pseudo-terminal", errno);
        name_ = name;
        slave_ = above_std(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (slave_ < 0) return fail(OutStep::OPEN, "cannot open " + name_, errno);
        if (::fchown(slave_, ::getuid(), ::getgid()) != 0 || ::fchmod(slave_, 0600) != 0)
            return fail(OutStep::OPEN, "cannot make " + name_ + " the user's own", errno);
        OutStep step = make_raw();
        if (step != OutStep::NONE || want_link_.empty()) return step;
        std::string why;
        if (!make_link(want_link_, name_, &why)) {
            explain_.push_back("nmea-replay: cannot make the link " + want_link_ + ": " + why);
            return OutStep::OPEN;
        }
        link_ = want_link_;
        arm_signal_unlink(link_, name_);
        return OutStep::NONE;
    }

    // Raw, as the serial port: no byte added, dropped or interpreted (no
    // CR/NL mapping, no XON/XOFF, no echo, no signal keys), 8N1 at the
    // baud, which a listener reading the settings sees. A read returns once
    // a byte is there (VMIN 1): a listener such as cat reading with no
    // settings of its own would take VMIN 0 for the end of the data.
    OutStep make_raw() {
        struct termios t{};
        if (::tcgetattr(slave_, &t) != 0) return fail(OutStep::GET_STATE, "cannot read the settings of " + name_, errno);
        speed_t speed = TTY_SPEED(baud_);
        if (speed == B0) {
            explain_.push_back("nmea-replay: " + std::to_string(baud_) + " is not a line speed this system supports");
            return OutStep::BUILD_DCB;
        }
        ::cfmakeraw(&t); // also CS8, no parity, VMIN 1, VTIME 0
        t.c_iflag &= ~(IXOFF | IXANY | IUCLC);
        t.c_cflag &= ~(CSTOPB | CRTSCTS);
        t.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        if (::tcsetattr(slave_, TCSANOW, &t) != 0) return fail(OutStep::SET_STATE, "cannot set up " + name_, errno);
        return OutStep::NONE;
    }

    OutStep fail(OutStep step, const std::string& what, int err) {
        explain_.push_back("nmea-replay: " + what + ": " + std::strerror(err));
        return step;
    }

    // Passes on the rest of a block the master took only in part. False
    // when the master fails.
    bool push_pending() {
        if (pending_.empty()) return true;
        ssize_t w = ::write(master_, pending_.data(), pending_.size());
        if (w < 0) return errno == EAGAIN || errno == EINTR;
        pending_.erase(0, size_t(w));
        return true;
    }

    // What the listener wrote to us; nobody wants it, but unread it would
    // block the listener's next write.
    void drop_input() {
        char buf[4096];
        for (int i = 0; i < 16 && ::read(master_, buf, sizeof buf) > 0; ++i) {
        }
    }

    void shut() {
        if (!link_.empty()) {
            g_sig_armed = 0;
            unlink_if_ours(link_.c_str(), name_.c_str());
            link_.clear();
        }
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
        slave_ = master_ = -1;
        pending_.clear();
    }

    uint32_t baud_;
    std::string want_link_; // "" for none
    int master_ = -1;
    int slave_ = -1; // our own: writes never fail for want of a listener
    std::string name_; // the slave's path
    std::string link_; // made by us, "" when none
    std::string pending_; // the rest of a block the master took only in part
    std::vector<std::string> explain_;
};

} // namespace

std::unique_ptr<Output> MAKE_PTY_OUTPUT(const Settings& s) { return std::make_unique<PtyOutput>(s); }

bool PTY_LINK_USABLE(const std::string& link, std::string* why) {
    *why = link_refusal(link);
    return why->empty();
}

void PTY_UNLINK_FOR_SIGNAL() {
    if (g_sig_armed) unlink_if_ours(g_sig_link, g_sig_target);
}

// The program's own pseudo-terminal on Linux. See pty_output.h.
#include "output/pty_output.h"
#include "output/pty_link.h"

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
        if (link_.made()) line += " (link " + want_link_ + ")";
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
        if (!link_.make(want_link_, name_, &why)) {
            explain_.push_back("nmea-replay: cannot make the link " + want_link_ + ": " + why);
            return OutStep::OPEN;
        }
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
        link_.remove();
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
    PtyLink link_; // at want_link_ while made
    std::string pending_; // the rest of a block the master took only in part
    std::vector<std::string> explain_;
};

} // namespace

std::unique_ptr<Output> MAKE_PTY_OUTPUT(const Settings& s) { return std::make_unique<PtyOutput>(s); }

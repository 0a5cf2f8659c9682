// The program's own pseudo-terminal on Linux. See pty_output.h.
#include "output/pty_output.h"
#include "output/ends.h"
#include "output/pty_link.h"

#include "serial/tty_speed_linux.h"
#include "wait/wait.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Moves fd above 0..2, so that a process started with those closed does
// not take the pty for its stdin or stdout.
int above_std(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return hi;
}

// A deadly signal removes the link made, if it is still the one made.
void unlink_at_signal(intptr_t) { pty_unlink_for_signal(); }

class PtyOutput final : public Output {
public:
    explicit PtyOutput(const PtyOptions& o) : baud_(o.baud), want_link_(o.link) {}
    ~PtyOutput() override { shut(); }

    OutStep open() override {
        shut();
        explain_.clear();
        OutStep step = make();
        if (step != OutStep::NONE) {
            shut();
            return step;
        }
        end_.add(unlink_at_signal, 0);
        std::string line = "nmea-replay: sending to " + name_;
        if (link_.made()) line += " (link " + want_link_ + ")";
        explain_.push_back(line);
        return OutStep::NONE;
    }

    std::string describe() const override { return name_ + ":" + std::to_string(baud_) + ",n,8,1"; }

    bool queued(uint32_t* n) override {
        // A look of its own stands for the hand-over that follows; one it
        // skipped does not stand for another.
        const bool looks = !fresh_;
        if (master_ < 0 || !look()) return false;
        bool failed = false;
        const bool all = read_to_end(&failed);
        fresh_ = looks;
        if (all) return *n = 0, true;
        // read_to_end() counted already when the block was all with the master
        if (failed || (sent_ < block_.size() && !recount())) return false;
        *n = unread_ + uint32_t(block_.size() - sent_);
        return true;
    }

    // The listener reads when it likes: the pause alone paces the blocks.
    bool drains_at_line_speed() const override { return false; }

    // Until the first listener opens, the replay waits before the first
    // block, so that its pause starts when that block can go, not before.
    bool awaits_listener() const override { return master_ >= 0 && !listened_ && readers_ == 0; }
    std::string state() const override {
        return readers_ == 0 ? "pty: waiting" : readers_ == 1 ? "pty: reader" : "pty: " + std::to_string(readers_) + " readers";
    }

    uint32_t drain_ms(uint32_t n) const override { return line_ms(n, baud_); }

    int32_t hand_over(const char* bytes, int32_t n) override {
        if (master_ < 0 || n < 0 || !look()) return -1;
        if (sent_ < block_.size()) return 0; // the earlier block first, whole
        block_.assign(bytes, size_t(n));
        sent_ = 0;
        read_ = false;
        return push() ? n : -1;
    }

    // The run sequence has given the listener its time to read
    // (drain_for_close); what is still unread is dropped with the pty.
    bool close() override {
        explain_.clear();
        shut();
        return true;
    }

    void release() override { shut(); }

    std::vector<std::string> explain() const override { return explain_; }

    void arm(WaitSet& set, uint64_t*) override {
        fresh_ = false;
        if (master_ < 0) return;
        set.add(master_, WAIT_IN | (readers_ > 0 && sent_ < block_.size() ? unsigned(WAIT_OUT) : 0u));
        if (notify_ >= 0) set.add(notify_, WAIT_IN);
    }

    // The round's own poll of the master and the watch is the look that
    // catch_up() would make: what it saw is taken in without a second one.
    void serve(const WaitSet& set) override {
        if (master_ < 0) return;
        const bool watched = set.has(master_) && (notify_ < 0 || set.has(notify_));
        const bool input = set.fired(master_), news = notify_ >= 0 && set.fired(notify_);
        if (!input && !news) {
            fresh_ = watched;
            return;
        }
        const bool was_held = readers_ == 0;
        if (watched) {
            take_in(input, news);
            push();
        } else {
            catch_up();
        }
        fresh_ = watched;
        // a listener came, or the block has been read to its end
        if (was_held && readers_ > 0) changed_ = true;
        if (!read_ && read_to_end()) changed_ = true;
    }

    bool take_changed() override {
        const bool c = changed_;
        changed_ = false;
        return c;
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
        if (step != OutStep::NONE) return step;
        watch_listeners();
        if (want_link_.empty()) return step;
        std::string why;
        if (!link_.make(want_link_, name_, &why)) {
            explain_.push_back("nmea-replay: cannot make the link " + want_link_ + ": " + why);
            return OutStep::OPEN;
        }
        return OutStep::NONE;
    }

    // Who has the slave open, and when a listener throws its input away.
    // Our own descriptor was opened before the watch, so only listeners'
    // opens and closes are counted; a listener's read is seen as well, so
    // that the wait learns at once when a block has been read. Packet mode
    // on the master reports a flush of the slave's input (TIOCPKT_FLUSHREAD).
    // Without inotify (no instance left) every block goes at once, as if a
    // listener were there.
    void watch_listeners() {
        int one = 1;
        packets_ = ::ioctl(master_, TIOCPKT, &one) == 0;
        notify_ = above_std(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (notify_ >= 0 && ::inotify_add_watch(notify_, name_.c_str(), IN_OPEN | IN_CLOSE | IN_ACCESS) < 0) {
            ::close(notify_);
            notify_ = -1;
        }
        readers_ = notify_ < 0 ? 1 : 0;
    }

    // Raw, as the serial port: no byte added, dropped or interpreted (no
    // CR/NL mapping, no XON/XOFF, no echo, no signal keys), 8N1 at the
    // baud, which a listener reading the settings sees. A read returns once
    // a byte is there (VMIN 1): a listener such as cat reading with no
    // settings of its own would take VMIN 0 for the end of the data.
    OutStep make_raw() {
        struct termios t{};
        if (::tcgetattr(slave_, &t) != 0) return fail(OutStep::GET_STATE, "cannot read the settings of " + name_, errno);
        speed_t speed = tty_speed(baud_);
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

    // unread_: what the listener has not yet read of what the master took.
    // The poll moves what the kernel still holds on its way to the slave
    // into the slave's buffer; only then is the count true. The master is
    // polled in the same call, after the slave: a flush that emptied the
    // slave has its report there by then, and the block goes again.
    // False when the query fails.
    bool recount() {
        pollfd p[2] = {{slave_, POLLIN, 0}, {master_, POLLIN, 0}};
        if (::poll(p, 2, 0) < 0) return false;
        int waiting = 0;
        if ((p[0].revents & POLLIN) && ::ioctl(slave_, FIONREAD, &waiting) != 0) return false;
        unread_ = uint32_t(waiting);
        if (p[1].revents != 0 && take_input()) thrown_away();
        return true;
    }

    // Takes in what happened since the last look, unless queued() or the
    // wait's round has just looked (nothing since but the replay's own
    // steps; what comes meanwhile is seen at the next look, as if it came
    // just after). False when the master fails.
    bool look() {
        if (fresh_) {
            fresh_ = false;
            return push();
        }
        return catch_up();
    }

    // Takes in what happened since the last look, flushes first: a flush
    // seen now came after what was written before this look, and an open
    // seen now has not yet been written to. Then passes on what the
    // listeners may have. False when the master fails.
    bool catch_up() {
        pollfd p[2] = {{master_, POLLIN, 0}, {notify_, POLLIN, 0}};
        if (::poll(p, notify_ >= 0 ? 2 : 1, 0) > 0) take_in(p[0].revents != 0, notify_ >= 0 && p[1].revents != 0);
        return push();
    }

    void take_in(bool input, bool news) {
        if (input && take_input()) thrown_away();
        if (news) count_listeners();
    }

    // A listener flushed its input: what it had of the block went with it,
    // the part it had not read and, for a reader that empties its own
    // buffer with its input (gpsd changing speed), the part it had. So the
    // last block goes again, whole; our own flush first clears what of it
    // may still be there, so that it never arrives twice.
    void thrown_away() {
        if (block_.empty() || sent_ == 0) return; // nothing of it was there
        clear_slave();
        sent_ = 0;
        read_ = false;
    }

    // The last listener closed: the rest of a block it did not read is
    // taken back, so that the next one starts at a block's beginning and
    // gets that block whole.
    void count_listeners() {
        char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
        const int before = readers_;
        // A read that leaves room for another event has taken all there was.
        for (ssize_t got = sizeof buf; got > ssize_t(sizeof buf / 2) && (got = ::read(notify_, buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->mask & IN_OPEN) ++readers_, listened_ = true;
                if ((e->mask & IN_CLOSE) && readers_ > 0) --readers_;
                if (e->mask & IN_Q_OVERFLOW) readers_ = std::max(readers_, 1); // the count is lost: assume one
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        if (before == 0 || readers_ > 0 || block_.empty() || sent_ == 0 || read_to_end()) return;
        clear_slave();
        sent_ = 0;
    }

    // Whether the listener has read the block to its end (*failed when the
    // query failed). A slave found empty may also have been flushed
    // (recount()), and then the block goes again.
    bool read_to_end(bool* failed = nullptr) {
        if (read_ || block_.empty()) return true;
        if (sent_ < block_.size()) return false;
        if (!recount()) {
            if (failed != nullptr) *failed = true;
            return false;
        }
        if (sent_ < block_.size() || unread_ > 0) return false;
        read_ = true;
        return true;
    }

    // Empties the slave's input and reads the flush's own report back.
    void clear_slave() {
        ::tcflush(slave_, TCIFLUSH);
        take_input();
    }

    // Passes on what the master has not yet taken of the block, while a
    // listener is there. False when the master fails.
    bool push() {
        if (readers_ == 0 || sent_ >= block_.size()) return true;
        ssize_t w = ::write(master_, block_.data() + sent_, block_.size() - sent_);
        if (w < 0) return errno == EAGAIN || errno == EINTR;
        sent_ += size_t(w);
        return true;
    }

    // What the listener wrote to us (nobody wants it, but unread it would
    // block the listener's next write), and in packet mode the master's
    // reports. True when one of them said the slave's input was flushed.
    bool take_input() {
        char buf[4096];
        bool flushed = false;
        for (int i = 0; i < 16; ++i) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            if (packets_ && buf[0] != TIOCPKT_DATA && (buf[0] & TIOCPKT_FLUSHREAD)) flushed = true;
        }
        return flushed;
    }

    void shut() {
        end_.drop();
        link_.remove();
        if (notify_ >= 0) ::close(notify_);
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
        notify_ = slave_ = master_ = -1;
        readers_ = 0;
        listened_ = false;
        block_.clear();
        sent_ = 0;
        read_ = false;
        changed_ = false;
        fresh_ = false;
        unread_ = 0;
    }

    uint32_t baud_;
    std::string want_link_; // "" for none
    int master_ = -1;
    int slave_ = -1; // our own: writes never fail for want of a listener
    int notify_ = -1; // inotify on the slave: listeners' opens, reads, closes
    bool packets_ = false; // the master reports flushes (TIOCPKT)
    int readers_ = 0; // listeners that have the slave open
    bool listened_ = false; // a listener has opened the slave since open()
    std::string name_; // the slave's path
    EndAtSignal end_; // the link's removal, while it is open
    PtyLink link_; // at want_link_ while made
    std::string block_; // the last block handed over, until the next one
    size_t sent_ = 0; // how much of block_ the master has taken
    bool read_ = false; // the listener has read block_ to its end
    bool changed_ = false; // for take_changed()
    bool fresh_ = false; // the last look was just now: the next may be skipped (look())
    uint32_t unread_ = 0; // the slave's unread count at the last recount()
    std::vector<std::string> explain_;
};

} // namespace

std::unique_ptr<Output> make_pty_output(const PtyOptions& o) { return std::make_unique<PtyOutput>(o); }

// The UDP datagram output. See udp_output.h.
#include "output/udp_output.h"

#include <string>

#include "output/net_os.h"
#include "output/net_target.h"

namespace {

const std::string kMe = "nmea-replay: ";

class UdpOutput final : public Output {
public:
    explicit UdpOutput(const UdpOptions& o) : max_(o.datagram_max) {
        NetTarget t;
        if (NET_TARGET(o.target, false, &t, &why_)) {
            to_ = t.addresses[0];
            shown_ = NET_TEXT(to_);
            known_ = true;
        }
    }
    ~UdpOutput() override { NET_CLOSE(s_); }

    OutStep open() override {
        explain_.clear();
        NET_CLOSE(s_);
        s_ = NET_NONE;
        if (!known_) return fail_open(why_);
        int err = 0;
        s_ = NET_DATAGRAM(to_.v6, &err);
        if (s_ == NET_NONE) return fail_open(NET_REASON(err));
        explain_.push_back(kMe + "sending datagrams to " + shown_);
        return OutStep::NONE;
    }

    std::string describe() const override { return "udp:" + shown_; }

    bool queued(uint32_t* n) override {
        *n = 0;
        return s_ != NET_NONE;
    }
    uint32_t drain_ms(uint32_t) const override { return 1; }
    bool drains_at_line_speed() const override { return false; }

    // A line no datagram can carry is left out, the rest of the block goes:
    // what was sent is what was taken, and a block of such lines alone fails.
    int32_t hand_over(const char* bytes, int32_t n) override {
        if (s_ == NET_NONE || n < 0) return -1;
        int32_t sent = 0;
        for (const auto& p : UDP_PIECES(bytes, size_t(n), max_)) {
            if (p.second > max_) {
                too_long_ += 1;
                continue;
            }
            int err = 0;
            if (NET_SEND_TO(s_, to_, bytes + p.first, p.second, &err) < 0) {
                note_failure(err);
                return -1;
            }
            sent += int32_t(p.second);
        }
        return sent; // an empty block is no datagram and 0: failed, as on a port
    }

    void end_of_pass() override {
        if (too_long_ == 0) return;
        notes_.push_back(kMe + std::to_string(too_long_) + (too_long_ == 1 ? " line" : " lines") +
                         " of this pass longer than a datagram (" + std::to_string(max_) + " bytes) not sent");
        too_long_ = 0;
    }

    bool close() override {
        explain_.clear();
        const bool was_open = s_ != NET_NONE;
        NET_CLOSE(s_);
        s_ = NET_NONE;
        if (!was_open) explain_.push_back(kMe + "udp:" + shown_ + " could not be closed: it was not open");
        return was_open;
    }

    void release() override {
        NET_CLOSE(s_);
        s_ = NET_NONE;
    }

    std::vector<std::string> explain() const override { return explain_; }

    std::vector<std::string> take_notes() override {
        std::vector<std::string> n;
        n.swap(notes_);
        return n;
    }

    void arm(WaitSet&, uint64_t* wake_at_ms) override {
        if (wake_at_ms != nullptr && !notes_.empty()) *wake_at_ms = 0; // to stderr as they come
    }

private:
    OutStep fail_open(const std::string& why) {
        explain_.push_back(kMe + "cannot send datagrams to " + (shown_.empty() ? std::string("that address") : shown_) +
                           ": " + why);
        return OutStep::OPEN;
    }

    // The reason once, not for every block: again only when it changes.
    void note_failure(int err) {
        if (err == last_err_) return;
        last_err_ = err;
        notes_.push_back(kMe + "datagrams to " + shown_ + " fail: " + NET_REASON(err));
    }

    uint32_t max_;
    NetAddress to_;
    bool known_ = false;
    std::string shown_, why_;
    NetSocket s_ = NET_NONE;
    int last_err_ = 0;
    uint64_t too_long_ = 0; // lines of this pass left out
    std::vector<std::string> explain_;
    std::vector<std::string> notes_;
};

} // namespace

std::vector<std::pair<size_t, size_t>> UDP_PIECES(const char* bytes, size_t n, size_t max) {
    std::vector<std::pair<size_t, size_t>> pieces;
    size_t at = 0;
    while (at < n) {
        size_t len = n - at;
        if (len > max) {
            // the last line end within max, else the end of this one long line
            size_t cut = 0;
            for (size_t i = at + max; i > at; --i)
                if (bytes[i - 1] == '\n') {
                    cut = i;
                    break;
                }
            if (cut == 0) {
                cut = at + max;
                while (cut < n && bytes[cut - 1] != '\n') ++cut;
            }
            len = cut - at;
        }
        pieces.emplace_back(at, len);
        at += len;
    }
    return pieces;
}

std::unique_ptr<Output> MAKE_UDP_OUTPUT(const UdpOptions& o) { return std::make_unique<UdpOutput>(o); }

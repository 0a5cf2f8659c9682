// The UDP datagram output. See udp_output.h.
#include "output/udp_output.h"

#include <string>

#include "output/net_lookup.h"
#include "output/net_os.h"
#include "output/net_output.h"
#include "output/net_target.h"
#include "wait/wait.h"

namespace {

const std::string kMe = "nmea-replay: ";

class UdpOutput final : public NetOutput {
public:
    explicit UdpOutput(const UdpOptions& o) : max_(o.datagram_max) {
        const NetTarget& t = o.target;
        if (t.addresses.empty()) {
            name_ = t.host;
            port_ = t.port;
            shown_ = o.shown;
        } else {
            to_ = t.addresses[0];
            shown_ = net_text(to_);
            known_ = true;
        }
    }
    ~UdpOutput() override { shut(); }

    // A name is looked up now, away from the replay: the first block waits
    // for its answer (awaits_listener), and its socket is made then.
    OutStep open() override {
        explain_.clear();
        shut();
        int err = 0;
        if (!name_.empty()) {
            known_ = answered_ = false;
            if ((poller_ = net_poller_open(&err)) == nullptr || !net_poller_wakeable(poller_, &err))
                return fail_open(net_reason(err));
            look_up();
        } else if ((s_ = net_datagram(to_.v6, &err)) == kNetNone) {
            return fail_open(net_reason(err));
        }
        explain_.push_back(kMe + "sending datagrams to " + shown_);
        return OutStep::NONE;
    }

    bool awaits_listener() const override { return !name_.empty() && !answered_ && lookup_.busy(); }

    std::string describe() const override { return "udp:" + shown_; }

    bool queued(uint32_t* n) override {
        *n = 0;
        return s_ != kNetNone || poller_ != nullptr;
    }
    uint32_t drain_ms(uint32_t) const override { return 1; }
    bool drains_at_line_speed() const override { return false; }

    // A line no datagram can carry is left out, the rest of the block goes:
    // what was sent is what was taken, and a block of such lines alone fails.
    int32_t hand_over(const char* bytes, int32_t n) override {
        if (s_ == kNetNone || !known_ || n < 0) {
            look_up();
            return -1;
        }
        int32_t sent = 0;
        for (const auto& p : udp_pieces(bytes, size_t(n), max_)) {
            if (p.second > max_) {
                too_long_ += 1;
                continue;
            }
            int err = 0;
            if (net_send_to(s_, to_, bytes + p.first, p.second, &err) < 0) {
                note_failure(net_reason(err));
                look_up(); // a name may have moved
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
        const bool was_open = s_ != kNetNone || poller_ != nullptr;
        shut();
        if (!was_open) explain_.push_back(kMe + "udp:" + shown_ + " could not be closed: it was not open");
        return was_open;
    }

    void release() override { shut(); }

    void arm(WaitSet& set, uint64_t* wake_at_ms) override {
        if (poller_ != nullptr) set.add(net_poller_handle(poller_), WAIT_IN);
        if (wake_at_ms != nullptr && !notes_.empty()) *wake_at_ms = 0; // to stderr as they come
    }

    void serve(const WaitSet& set) override {
        if (poller_ == nullptr || !set.fired(net_poller_handle(poller_))) return;
        NetEvent ev[4];
        net_poller_ready(poller_, ev, 4); // only the lookup's wake-up is in it
        std::vector<NetAddress> found;
        std::string why;
        if (!lookup_.take(&found, &why)) return;
        answered_ = true;
        looked_at_ = now_ms();
        if (found.empty()) return note_failure("cannot look up " + name_ + ": " + why);
        take_address(found[0]);
    }

private:
    // A lookup of the name, unless one runs or the last ended less than
    // UDP_LOOKUP_MS ago: a name server is not asked for every block.
    void look_up() {
        if (name_.empty() || poller_ == nullptr || lookup_.busy()) return;
        if (answered_ && now_ms() < looked_at_ + kLookupMs) return;
        lookup_.start(name_, port_, false, poller_);
    }

    // The socket follows the address's family.
    void take_address(const NetAddress& a) {
        const bool moved = !known_ || net_text(a) != net_text(to_);
        if (s_ != kNetNone && a.v6 != to_.v6) {
            net_close(s_);
            s_ = kNetNone;
        }
        to_ = a;
        known_ = true;
        int err = 0;
        if (s_ == kNetNone && (s_ = net_datagram(a.v6, &err)) == kNetNone)
            return note_failure(net_reason(err));
        if (moved) notes_.push_back(kMe + shown_ + " is " + net_text(a));
    }

    void shut() {
        lookup_.forget();
        net_close(s_);
        s_ = kNetNone;
        net_poller_free(poller_);
        poller_ = nullptr;
    }

    OutStep fail_open(const std::string& why) {
        explain_.push_back(kMe + "cannot send datagrams to " + (shown_.empty() ? std::string("that address") : shown_) +
                           ": " + why);
        return OutStep::OPEN;
    }

    // The reason once, not for every block: again only when it changes.
    void note_failure(const std::string& reason) {
        if (reason == last_failure_) return;
        last_failure_ = reason;
        notes_.push_back(kMe + "datagrams to " + shown_ + " fail: " + reason);
    }

    static constexpr uint64_t kLookupMs = 1000;

    uint32_t max_;
    NetAddress to_;
    bool known_ = false; // to_ is where the datagrams go
    std::string name_;   // the host's name, looked up; "" for a numeric address
    uint16_t port_ = 0;
    std::string shown_;
    NetSocket s_ = kNetNone;
    NetPoller* poller_ = nullptr; // with a name: the lookup's wake-up
    NetLookup lookup_;
    bool answered_ = false;   // a lookup has answered since open()
    uint64_t looked_at_ = 0;  // when the last one did
    std::string last_failure_;
    uint64_t too_long_ = 0; // lines of this pass left out
};

} // namespace

std::vector<std::pair<size_t, size_t>> udp_pieces(const char* bytes, size_t n, size_t max) {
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

std::unique_ptr<Output> make_udp_output(const UdpOptions& o) { return std::make_unique<UdpOutput>(o); }

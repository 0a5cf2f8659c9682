// The TCP server output. See tcp_output.h.
#include "output/tcp_output.h"

#include <algorithm>
#include <string>
#include <vector>

#include "output/net_backlog.h"
#include "output/net_os.h"
#include "output/net_output.h"
#include "output/net_target.h"
#include "wait/wait.h"

namespace {

constexpr uint32_t kSendBuffer = 16384;  // the kernel's part of a client's backlog
constexpr size_t kInputPerRound = 16384; // what a client may send between two looks
constexpr int kAcceptsPerRound = 16;
constexpr int kEventsPerRound = 64;
constexpr uint64_t kListenerKey = uint64_t(1) << 63; // a poller key with this bit: listener number
constexpr uint32_t kRestMs = 1000; // a listener left alone when no descriptor is left

const std::string kMe = "nmea-replay: ";


struct Client {
    NetSocket s = kNetNone;
    std::string name;    // "127.0.0.1:40312"
    std::string backlog; // what its socket has not taken yet, whole blocks but the first
    uint32_t gen = 0;    // counts the slot's uses, so a key of a client gone is no other's
    bool used = false;
    bool input_ended = false; // it has shut its sending side: only sent to now
};

class TcpOutput final : public NetOutput {
public:
    explicit TcpOutput(const TcpOptions& o) : target_(o.target), max_clients_(o.max_clients), wait_(o.wait) {
        if (!target_.addresses.empty()) shown_ = net_text(target_.addresses[0]);
        else why_ = "no address"; // the command line gives one: not reached from there
    }
    ~TcpOutput() override { shut(); }

    OutStep open() override {
        explain_.clear();
        if (target_.addresses.empty()) return fail_open("cannot serve " + shown_ + ": " + why_);
        int err = 0;
        if (poller_ == nullptr && (poller_ = net_poller_open(&err)) == nullptr)
            return fail_open("cannot serve " + shown_ + ": " + net_reason(err));
        std::string reason;
        if (!bind_all(&reason)) {
            next_try_ = now_ms() + kTcpRetryMs;
            return fail_open("cannot serve " + reason + "; trying again every " + std::to_string(kTcpRetryMs / 1000) +
                             " s");
        }
        explain_.push_back(serving_line());
        return OutStep::NONE;
    }

    std::string describe() const override { return "tcp:" + shown_ + (wait_ ? ",wait" : ""); }

    // Nobody waits for clients: what they owe is theirs alone.
    bool queued(uint32_t* n) override {
        *n = 0;
        return !listeners_.empty();
    }
    uint32_t drain_ms(uint32_t) const override { return 1; }
    bool drains_at_line_speed() const override { return false; }

    int32_t clients() const override { return int32_t(live_); }
    bool awaits_listener() const override { return wait_ && !started_ && live_ == 0 && !listeners_.empty(); }
    std::string state() const override {
        return listeners_.empty() ? "tcp: not bound" : live_ == 0 ? "tcp: waiting" : "tcp: " + counted(live_, "client");
    }

    int32_t hand_over(const char* bytes, int32_t n) override {
        // A server that waits for its first client binds in the wait, so
        // that its first served block waits for one too.
        if (listeners_.empty() && (!wait_ || started_)) retry_if_due();
        if (listeners_.empty() || n < 0) return -1;
        started_ = true;
        if (n == 0) return 0;
        for (Client& c : clients_)
            if (c.used) deliver(c, bytes, size_t(n));
        return n;
    }

    bool close() override {
        explain_.clear();
        for (Client& c : clients_) flush(c); // once: what fits now
        shut();
        if (!ever_served_) explain_.push_back(kMe + "tcp:" + shown_ + " was never served: its address could not be bound");
        return ever_served_;
    }

    void release() override { shut(); }

    void arm(WaitSet& set, uint64_t* wake_at_ms) override {
        if (poller_ != nullptr) set.add(net_poller_handle(poller_), WAIT_IN);
        if (wake_at_ms == nullptr) return;
        if (!notes_.empty()) *wake_at_ms = 0; // to stderr as they come
        else if (listeners_.empty() && poller_ != nullptr) *wake_at_ms = std::min(*wake_at_ms, next_try_);
        else if (resting_) *wake_at_ms = std::min(*wake_at_ms, rest_until_);
    }

    void serve(const WaitSet& set) override {
        if (poller_ == nullptr) return;
        if (listeners_.empty()) retry_if_due();
        if (resting_ && now_ms() >= rest_until_) wake_listeners();
        if (set.fired(net_poller_handle(poller_))) serve_sockets();
    }

private:
    OutStep fail_open(const std::string& what) {
        explain_.push_back(kMe + what);
        return OutStep::OPEN;
    }

    std::string serving_line() const {
        std::string line = kMe + "serving ";
        for (size_t i = 0; i < listening_.size(); ++i) line += (i > 0 ? " and " : "") + listening_[i];
        return line;
    }

    // Binds every address, or none: "ADDR:PORT: reason" in *reason.
    bool bind_all(std::string* reason) {
        for (size_t i = 0; i < target_.addresses.size(); ++i) {
            const NetAddress& a = target_.addresses[i];
            int err = 0;
            NetSocket s = net_listen(a, &err);
            if (s == kNetNone && target_.loopback_pair && i > 0 && net_not_here(err)) continue; // no IPv6 here
            if (s == kNetNone || !net_poller_add(poller_, s, kListenerKey | listeners_.size(), NET_IN)) {
                if (s != kNetNone) net_close(s);
                *reason = net_text(a) + ": " + net_reason(err);
                close_listeners();
                return false;
            }
            listeners_.push_back(s);
            listening_.push_back(net_text(a));
        }
        ever_served_ = true;
        return true;
    }

    void retry_if_due() {
        if (poller_ == nullptr || now_ms() < next_try_) return;
        std::string reason;
        if (bind_all(&reason)) notes_.push_back(serving_line());
        else next_try_ = now_ms() + kTcpRetryMs;
    }

    // What the poller says is ready; where it cannot say (Windows), all.
    void serve_sockets() {
        NetEvent ev[kEventsPerRound];
        const int n = net_poller_ready(poller_, ev, kEventsPerRound);
        if (n < 0) return try_everything();
        for (int i = 0; i < n; ++i) {
            if ((ev[i].key & kListenerKey) != 0) {
                accept_from(size_t(ev[i].key & ~kListenerKey));
                continue;
            }
            const size_t slot = size_t(ev[i].key & 0xFFFFFFFFu);
            if (slot >= clients_.size() || !clients_[slot].used || key_of(slot, clients_[slot].gen) != ev[i].key)
                continue; // gone earlier in this round
            Client& c = clients_[slot];
            if (ev[i].hup) {
                failed(c, net_socket_error(c.s));
                continue;
            }
            if (ev[i].in && !c.input_ended) drop_input(c);
            if (ev[i].out) flush(c);
        }
    }

    void try_everything() {
        for (size_t i = 0; i < listeners_.size(); ++i) accept_from(i);
        for (size_t i = 0; i < clients_.size(); ++i) {
            if (clients_[i].used && !clients_[i].input_ended) drop_input(clients_[i]);
            flush(clients_[i]);
        }
    }

    void accept_from(size_t listener) {
        if (listener >= listeners_.size() || resting_) return;
        for (int i = 0; i < kAcceptsPerRound && accept_one(listeners_[listener]); ++i) {
        }
    }

    // False when none is waiting, or when no descriptor is left: then the
    // listeners are left alone for kRestMs (a connection waits in the
    // kernel's queue meanwhile), said once until a client is taken again.
    bool accept_one(NetSocket listener) {
        NetAddress peer;
        int err = 0;
        NetSocket s = net_accept(listener, kSendBuffer, &peer, &err);
        if (s == kNetNone) {
            if (net_no_descriptors(err)) rest_listeners(err);
            return false; // none waiting, or one that left before it was taken
        }
        told_rest_ = false;
        const std::string name = net_text(peer);
        if (live_ >= max_clients_) {
            net_close(s);
            notes_.push_back(kMe + "client " + name + " refused: " + counted(max_clients_, "client") + " already");
            return true;
        }
        const size_t slot = free_.empty() ? clients_.size() : free_.back();
        if (slot == clients_.size()) clients_.emplace_back();
        Client& c = clients_[slot];
        if (!net_poller_add(poller_, s, key_of(slot, c.gen + 1), NET_IN)) {
            net_close(s);
            notes_.push_back(kMe + "client " + name + " refused: it cannot be watched");
            return true;
        }
        if (!free_.empty()) free_.pop_back();
        c.s = s;
        c.name = name;
        c.backlog.clear();
        c.gen += 1;
        c.used = true;
        c.input_ended = false;
        live_ += 1;
        notes_.push_back(kMe + "client " + c.name + " connected");
        return true;
    }

    static uint64_t key_of(size_t slot, uint32_t gen) { return (uint64_t(gen) << 32 | uint64_t(slot)) & ~kListenerKey; }

    void rest_listeners(int err) {
        resting_ = true;
        rest_until_ = now_ms() + kRestMs;
        for (size_t i = 0; i < listeners_.size(); ++i) net_poller_set(poller_, listeners_[i], kListenerKey | i, 0);
        if (told_rest_) return;
        told_rest_ = true;
        notes_.push_back(kMe + "cannot take clients: " + net_reason(err) + "; trying again every " +
                         std::to_string(kRestMs / 1000) + " s");
    }

    void wake_listeners() {
        resting_ = false;
        for (size_t i = 0; i < listeners_.size(); ++i) net_poller_set(poller_, listeners_[i], kListenerKey | i, NET_IN);
    }

    // Its input thrown away; at its end, no longer watched: a client that
    // has only shut its sending side is still sent every block.
    void drop_input(Client& c) {
        int err = 0;
        long r = net_discard(c.s, kInputPerRound, &err);
        if (r == 0) {
            c.input_ended = true;
            watch(c);
        } else if (r < 0 && !net_would_block(err)) {
            failed(c, err);
        }
    }

    void watch(Client& c) {
        net_poller_set(poller_, c.s, key_of(size_t(&c - clients_.data()), c.gen),
                       (c.input_ended ? 0u : unsigned(NET_IN)) | (c.backlog.empty() ? 0u : unsigned(NET_OUT)));
    }

    // Passes on what c still owes; false when c is gone.
    bool flush(Client& c) {
        if (!c.used || c.backlog.empty()) return c.used;
        int err = 0;
        if (!net_flush(c.s, &c.backlog, &err)) {
            failed(c, err);
            return false;
        }
        if (c.backlog.empty()) watch(c);
        return true;
    }

    void deliver(Client& c, const char* bytes, size_t n) {
        const bool owed = !c.backlog.empty();
        int err = 0;
        switch (net_deliver(c.s, &c.backlog, bytes, n, kTcpBacklog, &err)) {
        case NetDeliver::FAILED: return failed(c, err);
        case NetDeliver::FULL: return gone(c, "dropped: " + counted(c.backlog.size(), "byte") + " behind");
        case NetDeliver::SENT:
        case NetDeliver::KEPT: break;
        }
        if (owed != !c.backlog.empty()) watch(c); // room to send is watched while it owes
    }

    // A client that left is "disconnected"; any other error is said.
    void failed(Client& c, int err) {
        gone(c, err == 0 || net_peer_left(err) ? "disconnected" : "gone: " + net_reason(err));
    }

    // Closed and its slot free at once: it no longer counts.
    void gone(Client& c, const std::string& why) {
        if (!c.used) return;
        c.used = false;
        notes_.push_back(kMe + "client " + c.name + " " + why);
        net_poller_remove(poller_, c.s);
        net_close(c.s);
        c.s = kNetNone;
        std::string().swap(c.backlog);
        free_.push_back(uint32_t(&c - clients_.data()));
        live_ -= 1;
    }

    void close_listeners() {
        for (NetSocket s : listeners_) {
            net_poller_remove(poller_, s);
            net_close(s);
        }
        listeners_.clear();
        listening_.clear();
    }

    void shut() {
        for (Client& c : clients_)
            if (c.used) net_close(c.s);
        clients_.clear();
        free_.clear();
        live_ = 0;
        if (poller_ != nullptr) close_listeners();
        net_poller_free(poller_);
        poller_ = nullptr;
    }

    NetTarget target_;
    std::string shown_; // the first address, for the mode string
    std::string why_;   // why the settings' address is none
    uint32_t max_clients_;
    bool wait_;           // the first block waits for the first client
    bool started_ = false; // a block was handed over while served
    NetPoller* poller_ = nullptr;
    std::vector<NetSocket> listeners_;
    std::vector<std::string> listening_;
    std::vector<Client> clients_; // slots, used or free
    std::vector<uint32_t> free_;  // the free slots
    size_t live_ = 0;             // the used slots
    bool resting_ = false;        // the listeners are left alone until rest_until_
    bool told_rest_ = false;
    uint64_t rest_until_ = 0;
    bool ever_served_ = false;
    uint64_t next_try_ = 0;
};

} // namespace

std::unique_ptr<Output> make_tcp_output(const TcpOptions& o) { return std::make_unique<TcpOutput>(o); }

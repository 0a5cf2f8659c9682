// The TCP server output. See tcp_output.h.
#include "output/tcp_output.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/settings.h"
#include "output/net_os.h"
#include "output/net_target.h"
#include "wait/wait.h"

namespace {

constexpr uint32_t kSendBuffer = 16384;  // the kernel's part of a client's backlog
constexpr size_t kInputPerRound = 16384; // what a client may send between two looks
constexpr int kAcceptsPerRound = 16;

const std::string kMe = "nmea-replay: ";

struct Client {
    NetSocket s = NET_NONE;
    std::string name;    // "127.0.0.1:40312"
    std::string backlog; // what its socket has not taken yet, whole blocks but the first
    bool gone = false;
};

class TcpOutput final : public Output {
public:
    explicit TcpOutput(const Settings& s) : max_clients_(s.max_clients) {
        std::string why;
        if (NET_TARGET(s.tcp, true, &target_, &why)) shown_ = NET_TEXT(target_.addresses[0]);
        else why_ = why; // the command line checked it: not reached from there
    }
    ~TcpOutput() override { shut(); }

    OutStep open() override {
        explain_.clear();
        if (target_.addresses.empty()) return fail_open("cannot serve " + shown_ + ": " + why_);
        int err = 0;
        if (poller_ == nullptr && (poller_ = NET_POLLER_OPEN(&err)) == nullptr)
            return fail_open("cannot serve " + shown_ + ": " + NET_REASON(err));
        std::string reason;
        if (!bind_all(&reason)) {
            next_try_ = NOW_MS() + TCP_RETRY_MS;
            return fail_open("cannot serve " + reason + "; trying again every " + std::to_string(TCP_RETRY_MS / 1000) +
                             " s");
        }
        explain_.push_back(serving_line());
        return OutStep::NONE;
    }

    std::string describe() const override { return "tcp:" + shown_; }

    // Nobody waits for clients: what they owe is theirs alone.
    bool queued(uint32_t* n) override {
        *n = 0;
        return !listeners_.empty();
    }
    uint32_t drain_ms(uint32_t) const override { return 1; }
    bool drains_at_line_speed() const override { return false; }

    int32_t hand_over(const char* bytes, int32_t n) override {
        if (listeners_.empty()) retry_if_due();
        if (listeners_.empty() || n < 0) return -1;
        if (n == 0) return 0;
        if (NET_POLLER_TAKE(poller_)) serve_sockets();
        for (Client& c : clients_) deliver(c, bytes, size_t(n));
        forget_gone();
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

    std::vector<std::string> explain() const override { return explain_; }

    std::vector<std::string> take_notes() override {
        std::vector<std::string> n;
        n.swap(notes_);
        return n;
    }

    void arm(WaitSet& set, uint64_t* wake_at_ms) override {
        if (poller_ != nullptr) set.add(NET_POLLER_HANDLE(poller_), WAIT_IN);
        if (wake_at_ms == nullptr) return;
        if (!notes_.empty()) *wake_at_ms = 0; // to stderr as they come
        else if (listeners_.empty() && poller_ != nullptr) *wake_at_ms = std::min(*wake_at_ms, next_try_);
    }

    void serve(const WaitSet& set) override {
        if (poller_ == nullptr) return;
        if (listeners_.empty()) retry_if_due();
        if (set.fired(NET_POLLER_HANDLE(poller_)) && NET_POLLER_TAKE(poller_)) serve_sockets();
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
            NetSocket s = NET_LISTEN(a, &err);
            if (s == NET_NONE && target_.loopback_pair && i > 0 && NET_NOT_HERE(err)) continue; // no IPv6 here
            if (s == NET_NONE || !NET_POLLER_ADD(poller_, s, false)) {
                if (s != NET_NONE) NET_CLOSE(s);
                *reason = NET_TEXT(a) + ": " + NET_REASON(err);
                close_listeners();
                return false;
            }
            listeners_.push_back(s);
            listening_.push_back(NET_TEXT(a));
        }
        ever_served_ = true;
        return true;
    }

    void retry_if_due() {
        if (poller_ == nullptr || NOW_MS() < next_try_) return;
        std::string reason;
        if (bind_all(&reason)) notes_.push_back(serving_line());
        else next_try_ = NOW_MS() + TCP_RETRY_MS;
    }

    // New clients, their input, their backlogs.
    void serve_sockets() {
        for (NetSocket l : listeners_)
            for (int i = 0; i < kAcceptsPerRound && accept_one(l); ++i) {
            }
        for (Client& c : clients_) {
            drop_input(c);
            if (!c.gone) flush(c);
        }
        forget_gone();
    }

    bool accept_one(NetSocket listener) {
        NetAddress peer;
        int err = 0;
        NetSocket s = NET_ACCEPT(listener, kSendBuffer, &peer, &err);
        if (s == NET_NONE) return false; // none waiting, or one that left before it was taken
        Client c;
        c.s = s;
        c.name = NET_TEXT(peer);
        if (clients_.size() >= max_clients_ || !NET_POLLER_ADD(poller_, s, false)) {
            NET_CLOSE(s);
            notes_.push_back(kMe + "client " + c.name + " refused: " + std::to_string(max_clients_) +
                             " clients already");
            return true;
        }
        notes_.push_back(kMe + "client " + c.name + " connected");
        clients_.push_back(std::move(c));
        return true;
    }

    void drop_input(Client& c) {
        int err = 0;
        long r = NET_DISCARD(c.s, kInputPerRound, &err);
        if (r == 0) gone(c, "disconnected");
        else if (r < 0 && !NET_WOULD_BLOCK(err)) gone(c, "gone: " + NET_REASON(err));
    }

    // Passes on what c still owes; false when c is gone.
    bool flush(Client& c) {
        if (c.gone || c.backlog.empty()) return !c.gone;
        int err = 0;
        long w = NET_SEND(c.s, c.backlog.data(), c.backlog.size(), &err);
        if (w < 0) {
            gone(c, "gone: " + NET_REASON(err));
            return false;
        }
        c.backlog.erase(0, size_t(w));
        if (c.backlog.empty()) NET_POLLER_WANT_OUT(poller_, c.s, false);
        return true;
    }

    void deliver(Client& c, const char* bytes, size_t n) {
        if (!flush(c)) return;
        if (!c.backlog.empty()) {
            if (c.backlog.size() + n > TCP_BACKLOG) {
                gone(c, "dropped: " + std::to_string(c.backlog.size()) + " bytes behind");
                return;
            }
            c.backlog.append(bytes, n);
            return;
        }
        int err = 0;
        long w = NET_SEND(c.s, bytes, n, &err);
        if (w < 0) return gone(c, "gone: " + NET_REASON(err));
        if (size_t(w) < n) {
            c.backlog.assign(bytes + w, n - size_t(w));
            NET_POLLER_WANT_OUT(poller_, c.s, true);
        }
    }

    void gone(Client& c, const std::string& why) {
        if (c.gone) return;
        c.gone = true;
        notes_.push_back(kMe + "client " + c.name + " " + why);
        NET_POLLER_REMOVE(poller_, c.s);
        NET_CLOSE(c.s);
        c.s = NET_NONE;
    }

    void forget_gone() {
        clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.gone; }),
                       clients_.end());
    }

    void close_listeners() {
        for (NetSocket s : listeners_) {
            NET_POLLER_REMOVE(poller_, s);
            NET_CLOSE(s);
        }
        listeners_.clear();
        listening_.clear();
    }

    void shut() {
        for (Client& c : clients_) NET_CLOSE(c.s);
        clients_.clear();
        if (poller_ != nullptr) close_listeners();
        NET_POLLER_FREE(poller_);
        poller_ = nullptr;
    }

    NetTarget target_;
    std::string shown_; // the first address, for the mode string
    std::string why_;   // why the settings' address is none
    uint32_t max_clients_;
    NetPoller* poller_ = nullptr;
    std::vector<NetSocket> listeners_;
    std::vector<std::string> listening_;
    std::vector<Client> clients_;
    bool ever_served_ = false;
    uint64_t next_try_ = 0;
    std::vector<std::string> explain_;
    std::vector<std::string> notes_;
};

} // namespace

std::unique_ptr<Output> MAKE_TCP_OUTPUT(const Settings& s) { return std::make_unique<TcpOutput>(s); }

// The TCP connection out. See tcp_connect_output.h.
#include "output/tcp_connect_output.h"

#include <algorithm>
#include <string>
#include <vector>

#include "output/net_backlog.h"
#include "output/net_lookup.h"
#include "output/net_os.h"
#include "output/net_output.h"
#include "output/tcp_output.h"
#include "wait/wait.h"

namespace {

constexpr uint32_t kSendBuffer = 16384;  // the kernel's part of the backlog, as for a server's client
constexpr size_t kInputPerRound = 16384; // what the server may send between two looks
constexpr int kEventsPerRound = 8;

const std::string kMe = "nmea-replay: ";


class TcpConnectOutput final : public NetOutput {
public:
    explicit TcpConnectOutput(const TcpConnectOptions& o) : host_(o.host), port_(o.port), wait_(o.wait) {
        shown_ = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
        NetAddress a;
        if (net_parse(host_, port_, &a)) numeric_.push_back(a);
    }
    ~TcpConnectOutput() override { shut(); }

    OutStep open() override {
        explain_.clear();
        shut();
        int err = 0;
        if (host_.empty() || port_ == 0) return fail_open("no server to connect to");
        // a lookup's answer wakes the poller: only a name needs that
        if ((poller_ = net_poller_open(&err)) == nullptr || (numeric_.empty() && !net_poller_wakeable(poller_, &err)))
            return fail_open(net_reason(err));
        delay_ms_ = kTcpConnectFirstMs;
        notes_.push_back(kMe + "connecting to " + shown_);
        begin();
        return OutStep::NONE;
    }

    std::string describe() const override { return "tcp-connect:" + shown_; }
    std::string state() const override {
        return state_ == State::CONNECTED ? "tcp-connect: connected" : "tcp-connect: waiting";
    }

    // Nobody waits for the server: what it owes is its own.
    bool queued(uint32_t* n) override {
        *n = 0;
        return true;
    }
    uint32_t drain_ms(uint32_t) const override { return 1; }
    bool drains_at_line_speed() const override { return false; }

    bool awaits_listener() const override { return wait_ && !ever_connected_ && poller_ != nullptr; }

    int32_t hand_over(const char* bytes, int32_t n) override {
        if (state_ == State::WAITING && now_ms() >= next_try_) begin();
        if (state_ != State::CONNECTED || n < 0) return -1;
        if (n == 0) return 0;
        const bool owed = !backlog_.empty();
        int err = 0;
        switch (net_deliver(s_, &backlog_, bytes, size_t(n), kTcpBacklog, &err)) {
        case NetDeliver::FAILED: lost("lost: " + net_reason(err)); return -1;
        case NetDeliver::FULL: lost("dropped: " + counted(backlog_.size(), "byte") + " behind"); return -1;
        case NetDeliver::SENT:
        case NetDeliver::KEPT: break;
        }
        if (owed != !backlog_.empty()) watch();
        return n;
    }

    bool close() override {
        explain_.clear();
        if (state_ == State::CONNECTED) {
            int err = 0;
            net_flush(s_, &backlog_, &err); // once: what fits now
        }
        shut();
        if (!ever_connected_) explain_.push_back(kMe + describe() + " was never connected");
        return ever_connected_;
    }

    void release() override { shut(); }

    void arm(WaitSet& set, uint64_t* wake_at_ms) override {
        if (poller_ == nullptr) return;
        set.add(net_poller_handle(poller_), WAIT_IN);
        if (wake_at_ms == nullptr) return;
        if (!notes_.empty()) *wake_at_ms = 0; // to stderr as they come
        else if (state_ == State::WAITING) *wake_at_ms = std::min(*wake_at_ms, next_try_);
        else if (state_ == State::CONNECTING) *wake_at_ms = std::min(*wake_at_ms, answer_by_);
    }

    void serve(const WaitSet& set) override {
        if (poller_ == nullptr) return;
        if (set.fired(net_poller_handle(poller_))) serve_events();
        const uint64_t now = now_ms();
        if (state_ == State::WAITING && now >= next_try_) begin();
        if (state_ == State::CONNECTING && now >= answer_by_) {
            drop_socket();
            last_why_ = "no answer in " + std::to_string(kTcpConnectAnswerMs / 1000) + " s";
            next_address();
        }
    }

private:
    enum class State : uint8_t { CLOSED, WAITING, LOOKING, CONNECTING, CONNECTED };

    OutStep fail_open(const std::string& why) {
        explain_.push_back(kMe + "cannot connect to " + shown_ + ": " + why);
        return OutStep::OPEN;
    }

    // A connect: a name is looked up first, each time, so that a server
    // that moved is found.
    void begin() {
        refused_ = false;
        last_why_.clear();
        if (!numeric_.empty()) {
            addresses_ = numeric_;
            at_ = 0;
            return connect_next();
        }
        state_ = State::LOOKING;
        lookup_.start(host_, port_, true, poller_);
    }

    void serve_events() {
        NetEvent ev[kEventsPerRound];
        const int n = net_poller_ready(poller_, ev, kEventsPerRound);
        if (state_ == State::LOOKING) looked_up(); // whoever woke the poller
        if (n < 0) return serve_socket(true, true, false); // this OS cannot say which: try it, which never blocks
        for (int i = 0; i < n; ++i)
            if (ev[i].key == gen_ && s_ != kNetNone) serve_socket(ev[i].in, ev[i].out, ev[i].hup);
    }

    void looked_up() {
        std::vector<NetAddress> found;
        std::string why;
        if (!lookup_.take(&found, &why)) return;
        if (found.empty()) return failed("cannot look up " + host_ + ": " + why);
        addresses_.swap(found);
        at_ = 0;
        connect_next();
    }

    // The next address of this connect, or the connect has failed.
    void connect_next() {
        for (; at_ < addresses_.size(); ++at_) {
            int err = 0;
            s_ = net_stream(addresses_[at_].v6, kSendBuffer, &err);
            const bool watched = s_ != kNetNone && net_poller_add(poller_, s_, ++gen_, NET_IN | NET_OUT);
            if (watched && net_connect(s_, addresses_[at_], &err)) {
                state_ = State::CONNECTING;
                answer_by_ = now_ms() + kTcpConnectAnswerMs;
                return;
            }
            if (s_ != kNetNone && !watched) last_why_ = "its socket cannot be watched";
            drop_socket();
            tried(err);
        }
        // One address that refused says it all: the server is not there.
        failed(refused_ || last_why_.empty() ? "" : last_why_);
    }

    // What one address said: a refusal, or a reason to show.
    void tried(int err) {
        if (net_refused(err)) refused_ = true;
        else if (err != 0) last_why_ = net_reason(err);
    }

    void next_address() {
        ++at_;
        connect_next();
    }

    void serve_socket(bool in, bool out, bool hup) {
        if (state_ == State::CONNECTING) {
            if (!in && !out && !hup) return;
            int err = 0;
            const int r = net_connected(s_, &err);
            if (r == 0) return;
            if (r > 0) return connected();
            drop_socket();
            tried(err);
            return next_address();
        }
        if (state_ != State::CONNECTED) return;
        if (hup) {
            const int err = net_socket_error(s_);
            return lost(err == 0 ? "lost" : "lost: " + net_reason(err));
        }
        if (in && !input_ended_) {
            int err = 0;
            const long r = net_discard(s_, kInputPerRound, &err);
            if (r == 0) {
                input_ended_ = true; // a half-close: the blocks go on
                watch();
            } else if (r < 0 && !net_would_block(err)) {
                return lost("lost: " + net_reason(err));
            }
        }
        if (out && !backlog_.empty()) {
            int err = 0;
            if (!net_flush(s_, &backlog_, &err)) return lost("lost: " + net_reason(err));
            if (backlog_.empty()) watch();
        }
    }

    void connected() {
        state_ = State::CONNECTED;
        connected_at_ = now_ms();
        ever_connected_ = true;
        told_.clear();
        input_ended_ = false;
        backlog_.clear();
        watch();
        const std::string to = net_text(addresses_[at_]);
        notes_.push_back(kMe + "connected to " + shown_ + (to == shown_ ? "" : " (" + to + ")"));
    }

    void watch() {
        net_poller_set(poller_, s_, gen_,
                       (input_ended_ ? 0u : unsigned(NET_IN)) | (backlog_.empty() ? 0u : unsigned(NET_OUT)));
    }

    // A connect that found nobody: the next one after the back-off.
    void failed(const std::string& why) {
        const std::string what = why.empty() ? "connection to " + shown_ + " refused"
                                             : "cannot connect to " + shown_ + ": " + why;
        const bool longest = delay_ms_ >= kTcpConnectMostMs;
        const std::string when = schedule();
        // At the longest delay the same failure is said once, not every try.
        if (longest && what == told_) return;
        told_ = longest ? what : "";
        notes_.push_back(kMe + what + "; " + when +
                         (longest ? ", and so on while it stays so" : ""));
    }

    // A connection that ends: one that held starts the back-off anew.
    void lost(const std::string& how) {
        if (now_ms() - connected_at_ >= kTcpConnectHeldMs) delay_ms_ = kTcpConnectFirstMs;
        drop_socket();
        std::string().swap(backlog_);
        notes_.push_back(kMe + "connection to " + shown_ + " " + how + "; " + schedule());
    }

    // "next try in 2 s", and the delay after it doubled.
    std::string schedule() {
        state_ = State::WAITING;
        next_try_ = now_ms() + delay_ms_;
        const std::string when = "next try in " + std::to_string(delay_ms_ / 1000) + " s";
        delay_ms_ = std::min(delay_ms_ * 2, kTcpConnectMostMs);
        return when;
    }

    void drop_socket() {
        if (s_ == kNetNone) return;
        net_poller_remove(poller_, s_);
        net_close(s_);
        s_ = kNetNone;
    }

    void shut() {
        lookup_.forget();
        if (poller_ != nullptr) drop_socket();
        net_poller_free(poller_);
        poller_ = nullptr;
        std::string().swap(backlog_);
        state_ = State::CLOSED;
    }

    std::string host_;
    uint16_t port_;
    bool wait_;
    std::string shown_;              // "gps.local:10110", "[::1]:10110"
    std::vector<NetAddress> numeric_; // the host's address when it is one: no lookup
    State state_ = State::CLOSED;
    NetPoller* poller_ = nullptr;
    NetLookup lookup_;
    std::vector<NetAddress> addresses_; // of this connect, tried in turn
    size_t at_ = 0;
    bool refused_ = false;  // an address of this connect refused it
    std::string last_why_;  // another reason one failed
    NetSocket s_ = kNetNone;
    uint64_t gen_ = 0; // the socket's poller key: a stale event names an earlier one
    uint64_t answer_by_ = 0;
    uint64_t connected_at_ = 0;
    uint64_t next_try_ = 0;
    uint32_t delay_ms_ = kTcpConnectFirstMs;
    bool ever_connected_ = false;
    std::string told_; // the failure said at the longest delay, not said again
    bool input_ended_ = false;
    std::string backlog_;
};

} // namespace

std::unique_ptr<Output> make_tcp_connect_output(const TcpConnectOptions& o) {
    return std::make_unique<TcpConnectOutput>(o);
}

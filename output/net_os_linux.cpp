// The socket primitives on Linux. See net_os.h.
#include "output/net_os.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// Carries out the net_os.h calls with non-blocking, close-on-exec descriptors, and gathers an
// output's sockets in one epoll instance, whose own descriptor the program's wait watches. Each
// socket is registered with a caller's key, which net_poller_ready hands back when the socket is
// ready. An eventfd in the same epoll set lets another thread end the wait; it exists only after
// net_poller_wakeable, which has to succeed before net_poller_wake is called.
struct NetPoller {
    int ep = -1;
    int wake = -1; // an eventfd in ep, once wakeable
};

namespace {

const sockaddr* sa(const NetAddress& a) { return reinterpret_cast<const sockaddr*>(a.raw); }

// The -1 serves as a failed count and, being equal to kNetNone, as a failed socket. Call it
// straight after the failing call, before another one can change errno.
int fail(int* err) {
    *err = errno;
    return -1;
}

// Above 0..2, so that a process started with those closed never sends
// its console output to a client.
int above_std(int fd) {
    // A failed call's -1 passes through with errno untouched, so callers can still hand it to
    // fail.
    if (fd < 0 || fd > 2) return fd;
    // Takes the lowest free descriptor from 3 up. Close-on-exec is not carried over by a
    // duplicate, so it is asked for again; non-blocking mode is shared by both and stays.
    int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return hi;
}

void set_int(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

} // namespace

bool net_start() { return true; }

NetSocket net_listen(const NetAddress& a, int* err) {
    int s = above_std(::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s < 0) return fail(err);
    // A restart must not wait for the last run's connections in TIME_WAIT.
    set_int(s, SOL_SOCKET, SO_REUSEADDR, 1);
    // Otherwise a listener on the IPv6 wildcard address could take the IPv4 port as well, and a
    // separate IPv4 listener would fail to bind.
    if (a.v6) set_int(s, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    if (::bind(s, sa(a), socklen_t(a.len)) != 0 || ::listen(s, 64) != 0) {
        // Before the close, which may overwrite errno.
        fail(err);
        ::close(s);
        return kNetNone;
    }
    return s;
}

NetSocket net_accept(NetSocket listener, uint32_t send_buffer, NetAddress* peer, int* err) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given here.
    int s = above_std(::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (s < 0) return fail(err);
    set_int(s, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int(s, SOL_SOCKET, SO_SNDBUF, int(send_buffer));
    *peer = NetAddress{};
    std::memcpy(peer->raw, &ss, len <= sizeof peer->raw ? len : sizeof peer->raw);
    peer->len = len;
    peer->v6 = ss.ss_family == AF_INET6;
    return s;
}

long net_send(NetSocket s, const char* bytes, size_t n, int* err) {
    ssize_t w = ::send(s, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return long(w);
    // A full send buffer is no failure: 0 tells net_deliver to keep the bytes, where -1 would make
    // it report FAILED.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return fail(err);
}

NetSocket net_stream(bool v6, uint32_t send_buffer, int* err) {
    int s = above_std(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s < 0) return fail(err);
    set_int(s, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int(s, SOL_SOCKET, SO_SNDBUF, int(send_buffer));
    return s;
}

bool net_connect(NetSocket s, const NetAddress& a, int* err) {
    // EINPROGRESS is the usual answer of a non-blocking socket; net_connected tells later how it
    // ended.
    if (::connect(s, sa(a), socklen_t(a.len)) == 0 || errno == EINPROGRESS) return true;
    fail(err);
    return false;
}

// SO_ERROR holds how a connect failed; a socket without one that has a
// peer is connected, one without a peer is still under way.
int net_connected(NetSocket s, int* err) {
    // The error is asked for first because a failed connect has no peer either and would pass for
    // one still under way. Reading SO_ERROR also clears it, so a failure is told once.
    const int e = net_socket_error(s);
    if (e != 0) {
        *err = e;
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0) return 1;
    if (errno == ENOTCONN) return 0;
    return fail(err);
}

long net_discard(NetSocket s, size_t max, int* err) {
    static char sink[65536];
    // max must be above 0: a read of no bytes gives 0, which callers take for the peer's end.
    ssize_t r = ::recv(s, sink, max < sizeof sink ? max : sizeof sink, MSG_DONTWAIT);
    // Unlike net_send, having to wait comes back as -1 here, so the caller sorts it out with
    // net_would_block.
    return r < 0 ? fail(err) : long(r);
}

NetSocket net_datagram(bool v6, int* err) {
    int s = above_std(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s < 0) return fail(err);
    if (v6) {
        set_int(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1);
    } else {
        set_int(s, SOL_SOCKET, SO_BROADCAST, 1);
        set_int(s, IPPROTO_IP, IP_MULTICAST_TTL, 1);
    }
    return s;
}

long net_send_to(NetSocket s, const NetAddress& a, const char* bytes, size_t n, int* err) {
    ssize_t w = ::sendto(s, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT, sa(a), socklen_t(a.len));
    // A full buffer is -1 with EAGAIN, not 0 as in net_send: a datagram goes whole or not at all.
    return w < 0 ? fail(err) : long(w);
}

void net_close(NetSocket s) {
    if (s >= 0) ::close(s);
}

bool net_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// EADDRNOTAVAIL is missing from net_never_here, since an address absent now may appear when an
// interface comes up.
bool net_not_here(int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL; }

std::string net_reason(int err) { return std::strerror(err); }

NetPoller* net_poller_open(int* err) {
    int ep = above_std(::epoll_create1(EPOLL_CLOEXEC));
    if (ep < 0) {
        fail(err);
        return nullptr;
    }
    return new NetPoller{ep};
}

void net_poller_free(NetPoller* p) {
    if (p == nullptr) return;
    if (p->wake >= 0) ::close(p->wake);
    ::close(p->ep);
    delete p;
}

bool net_never_here(int err) { return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EINVAL; }

bool net_no_descriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

bool net_refused(int err) { return err == ECONNREFUSED; }

bool net_peer_left(int err) { return err == ECONNRESET || err == EPIPE; }

int net_socket_error(NetSocket s) {
    int e = 0;
    socklen_t len = sizeof e;
    // When getsockopt itself fails, its own errno is the answer, so a bad descriptor is not taken
    // for a socket without error.
    return ::getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len) == 0 ? e : errno;
}

namespace {
// EPOLLRDHUP with the input: the peer's end of sending shows even when
// nothing is read. EPOLLHUP and EPOLLERR come without asking.
bool control(NetPoller* p, int op, NetSocket s, uint64_t key, unsigned want) {
    epoll_event ev{};
    // EPOLLRDHUP hangs on NET_IN so that a caller can silence a peer whose input has ended; it
    // would otherwise be reported in every round.
    ev.events = ((want & NET_IN) != 0 ? EPOLLIN | EPOLLRDHUP : 0u) | ((want & NET_OUT) != 0 ? EPOLLOUT : 0u);
    ev.data.u64 = key;
    return ::epoll_ctl(p->ep, op, s, &ev) == 0;
}
} // namespace

bool net_poller_add(NetPoller* p, NetSocket s, uint64_t key, unsigned want) {
    return control(p, EPOLL_CTL_ADD, s, key, want);
}

void net_poller_set(NetPoller* p, NetSocket s, uint64_t key, unsigned want) {
    control(p, EPOLL_CTL_MOD, s, key, want);
}

void net_poller_remove(NetPoller* p, NetSocket s) { ::epoll_ctl(p->ep, EPOLL_CTL_DEL, s, nullptr); }

bool net_poller_wakeable(NetPoller* p, int* err) {
    if (p->wake >= 0) return true;
    int w = above_std(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (w < 0) return fail(err), false;
    // No socket may be registered under kNetWakeKey, as net_poller_ready takes that key for the
    // eventfd.
    if (!control(p, EPOLL_CTL_ADD, w, kNetWakeKey, NET_IN)) {
        fail(err);
        ::close(w);
        return false;
    }
    // Set only once the eventfd is registered, so a failed try leaves -1 and can be repeated.
    p->wake = w;
    return true;
}

void net_poller_wake(NetPoller* p) {
    const uint64_t one = 1;
    // The eventfd adds up its writes: three wakes before the next read show as one event.
    ssize_t w = ::write(p->wake, &one, sizeof one); // full at 2^64-2: it fires already
    (void)w;
}

WaitHandle net_poller_handle(const NetPoller* p) { return p->ep; }

int net_poller_ready(NetPoller* p, NetEvent* out, int max) {
    epoll_event ev[64];
    // At most 64 a call: with max 100 and 80 sockets ready, 64 come now. Registration is
    // level-triggered, so those left over are still ready at the next call.
    int n = ::epoll_wait(p->ep, ev, max < 64 ? max : 64, 0);
    for (int i = 0; i < n; ++i) {
        out[i].key = ev[i].data.u64;
        out[i].in = (ev[i].events & (EPOLLIN | EPOLLRDHUP)) != 0;
        out[i].out = (ev[i].events & EPOLLOUT) != 0;
        // An error counts as hup too, so a refused connect shows up here even when want was 0.
        out[i].hup = (ev[i].events & (EPOLLHUP | EPOLLERR)) != 0;
        if (out[i].key == kNetWakeKey) {
            uint64_t count = 0;
            ssize_t r = ::read(p->wake, &count, sizeof count); // fires again only when woken again
            (void)r;
        }
    }
    // A failed wait, such as an interrupted one, counts as nothing ready, because -1 would tell
    // the caller to try every socket.
    return n < 0 ? 0 : n;
}

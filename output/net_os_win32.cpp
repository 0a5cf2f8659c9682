// The socket primitives on Windows (Winsock 2). See net_os.h.
//
// Every socket of an output is tied to the output's one event
// (WSAEventSelect), which also makes it non-blocking; the event is
// manual-reset and reset by net_poller_ready before the front tries the
// sockets: whatever is still to do then (data left unread, room again
// after a send that would have blocked) sets it anew.
#include "output/net_os.h"

#include <cstdio>
#include <cstring>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "os/wide_win32.h"

struct NetPoller {
    WSAEVENT ev = WSA_INVALID_EVENT;
};

namespace {

const sockaddr* sa(const NetAddress& a) { return reinterpret_cast<const sockaddr*>(a.raw); }

// Winsock is started once, on first use, and left to the process's end.
bool started() {
    static const bool ok = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    return ok;
}

NetSocket fail(int* err) {
    *err = WSAGetLastError();
    return kNetNone;
}

void set_int(SOCKET s, int level, int name, int value) {
    ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

void no_inherit(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

void non_blocking(SOCKET s) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
}

} // namespace

bool net_start() { return started(); }

NetSocket net_listen(const NetAddress& a, int* err) {
    if (!started()) return fail(err);
    SOCKET s = ::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return fail(err);
    no_inherit(s);
    // Not SO_REUSEADDR, which on Windows lets a second program take a port
    // in use: the port is ours alone while we serve it.
    set_int(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
    if (a.v6) set_int(s, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    if (::bind(s, sa(a), int(a.len)) != 0 || ::listen(s, 64) != 0) {
        fail(err);
        ::closesocket(s);
        return kNetNone;
    }
    non_blocking(s);
    return NetSocket(s);
}

NetSocket net_accept(NetSocket listener, uint32_t send_buffer, NetAddress* peer, int* err) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET s = ::accept(SOCKET(listener), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) return fail(err);
    no_inherit(s);
    non_blocking(s);
    set_int(s, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int(s, SOL_SOCKET, SO_SNDBUF, int(send_buffer));
    *peer = NetAddress{};
    std::memcpy(peer->raw, &ss, size_t(len) <= sizeof peer->raw ? size_t(len) : sizeof peer->raw);
    peer->len = uint32_t(len);
    peer->v6 = ss.ss_family == AF_INET6;
    return NetSocket(s);
}

// FD_WRITE is posted again only after a send that would have blocked: a
// send that took part of the bytes is followed by another until all are
// taken or one would block, so the room for the rest is always told.
long net_send(NetSocket s, const char* bytes, size_t n, int* err) {
    size_t sent = 0;
    while (sent < n) {
        const int w = ::send(SOCKET(s), bytes + sent, int(n - sent), 0);
        if (w > 0) {
            sent += size_t(w);
            continue;
        }
        if (w == 0) break;
        const int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK || e == WSAEINTR || sent > 0) break; // an error is seen at the next send
        *err = e;
        return -1;
    }
    return long(sent);
}

NetSocket net_stream(bool v6, uint32_t send_buffer, int* err) {
    if (!started()) return fail(err);
    SOCKET s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return fail(err);
    no_inherit(s);
    non_blocking(s);
    set_int(s, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int(s, SOL_SOCKET, SO_SNDBUF, int(send_buffer));
    return NetSocket(s);
}

bool net_connect(NetSocket s, const NetAddress& a, int* err) {
    if (::connect(SOCKET(s), sa(a), int(a.len)) == 0) return true;
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) return true;
    *err = e;
    return false;
}

// A zero timeout: select only looks. Winsock puts a failed connect in the
// exception set, a finished one in the write set.
int net_connected(NetSocket s, int* err) {
    fd_set w, x;
    FD_ZERO(&w);
    FD_ZERO(&x);
    FD_SET(SOCKET(s), &w);
    FD_SET(SOCKET(s), &x);
    timeval now{0, 0};
    if (::select(0, nullptr, &w, &x, &now) < 0) {
        *err = WSAGetLastError();
        return -1;
    }
    if (FD_ISSET(SOCKET(s), &x)) {
        const int e = net_socket_error(s);
        *err = e != 0 ? e : WSAECONNREFUSED;
        return -1;
    }
    return FD_ISSET(SOCKET(s), &w) ? 1 : 0;
}

// FD_CLOSE is told once, and FD_READ after a read only while data is
// left: the reads go on until none would wait, so that the end of a client
// that sent and closed in one go is seen in the round that told of it, not
// never. What came before the end is thrown away with it.
long net_discard(NetSocket s, size_t max, int* err) {
    static char sink[65536];
    if (max > sizeof sink) max = sizeof sink;
    size_t got = 0;
    while (got < max) {
        const int r = ::recv(SOCKET(s), sink, int(max - got), 0);
        if (r == 0) return 0; // the peer's sending side has ended
        if (r > 0) {
            got += size_t(r);
            continue;
        }
        if (got > 0) return long(got); // would block (or an error, seen at the next read)
        *err = WSAGetLastError();
        return -1;
    }
    return long(got);
}

NetSocket net_datagram(bool v6, int* err) {
    if (!started()) return fail(err);
    SOCKET s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return fail(err);
    no_inherit(s);
    non_blocking(s);
    if (v6) {
        set_int(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1);
    } else {
        set_int(s, SOL_SOCKET, SO_BROADCAST, 1);
        set_int(s, IPPROTO_IP, IP_MULTICAST_TTL, 1);
    }
    return NetSocket(s);
}

long net_send_to(NetSocket s, const NetAddress& a, const char* bytes, size_t n, int* err) {
    int w = ::sendto(SOCKET(s), bytes, int(n), 0, sa(a), int(a.len));
    if (w >= 0) return long(w);
    *err = WSAGetLastError();
    return -1;
}

void net_close(NetSocket s) {
    if (s != kNetNone) ::closesocket(SOCKET(s));
}

bool net_would_block(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR; }

bool net_not_here(int err) { return err == WSAEAFNOSUPPORT || err == WSAEADDRNOTAVAIL; }

bool net_never_here(int err) { return err == WSAEAFNOSUPPORT || err == WSAEPROTONOSUPPORT || err == WSAEINVAL; }

bool net_no_descriptors(int err) { return err == WSAEMFILE || err == WSAENOBUFS; }

bool net_refused(int err) { return err == WSAECONNREFUSED; }

bool net_peer_left(int err) { return err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN; }

int net_socket_error(NetSocket s) {
    int e = 0;
    int len = sizeof e;
    return ::getsockopt(SOCKET(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) == 0 ? e
                                                                                                : WSAGetLastError();
}

// English words for the errors a user meets here; Wine and some Windows
// installations have no English message table for Winsock's numbers.
std::string net_reason(int err) {
    static const struct { int err; const char* text; } known[] = {
        {WSAEADDRINUSE, "Address already in use"},
        {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
        {WSAEACCES, "Permission denied"},
        {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
        {WSAENETUNREACH, "Network is unreachable"},
        {WSAEHOSTUNREACH, "No route to host"},
        {WSAECONNRESET, "Connection reset by peer"},
        {WSAEINVAL, "Invalid argument"},
        {WSAEMSGSIZE, "Message too long"},
        {WSAENOBUFS, "No buffer space available"},
        {WSAEMFILE, "Too many open files"},
        {WSAECONNABORTED, "Software caused connection abort"},
        {WSAECONNREFUSED, "Connection refused"},
        {WSAETIMEDOUT, "Connection timed out"},
    };
    for (const auto& k : known)
        if (k.err == err) return k.text;
    const std::string words = os_words(DWORD(err));
    if (!words.empty()) return words;
    return "Windows Sockets error " + std::to_string(err);
}

NetPoller* net_poller_open(int* err) {
    if (!started()) {
        *err = WSANOTINITIALISED;
        return nullptr;
    }
    WSAEVENT ev = WSACreateEvent();
    if (ev == WSA_INVALID_EVENT) {
        *err = WSAGetLastError();
        return nullptr;
    }
    return new NetPoller{ev};
}

void net_poller_free(NetPoller* p) {
    if (p == nullptr) return;
    WSACloseEvent(p->ev);
    delete p;
}

// FD_WRITE comes only after a send that would have blocked, FD_CONNECT at
// the end of a connect: always asked for. Without NET_IN a socket is not told of input or of connections (a
// client whose input has ended, a listener left alone for a while).
bool net_poller_add(NetPoller* p, NetSocket s, uint64_t, unsigned want) {
    const long what = FD_WRITE | FD_CONNECT | FD_CLOSE | ((want & NET_IN) != 0 ? FD_READ | FD_ACCEPT : 0);
    return WSAEventSelect(SOCKET(s), p->ev, what) == 0;
}

void net_poller_set(NetPoller* p, NetSocket s, uint64_t key, unsigned want) { net_poller_add(p, s, key, want); }

void net_poller_remove(NetPoller*, NetSocket s) { WSAEventSelect(SOCKET(s), nullptr, 0); }

// The one event stands for everything: setting it makes the front try all.
bool net_poller_wakeable(NetPoller*, int*) { return true; }

void net_poller_wake(NetPoller* p) { WSASetEvent(p->ev); }

WaitHandle net_poller_handle(const NetPoller* p) { return p->ev; }

int net_poller_ready(NetPoller* p, NetEvent*, int) {
    if (WaitForSingleObject(p->ev, 0) != WAIT_OBJECT_0) return 0;
    WSAResetEvent(p->ev);
    return -1;
}

// net_os.h: the thin per-OS socket primitives beneath the network outputs.
//
// How it works: the portable fronts (tcp_output.cpp, udp_output.cpp) keep
// the policy: who is served, what each client is owed, when one is dropped,
// how a block is cut into datagrams. An OS supplies only these calls: parse
// a numeric address, make a listening or a datagram socket, accept, send
// and receive without ever blocking, connect without waiting, close, and
// one poller per output that stands for all of its sockets in the
// program's one wait (wait/wait.h): an epoll descriptor on Linux, one Winsock event shared by every socket on
// Windows. The poller says which sockets are ready where the OS can; the
// front serves those the poller names (on Windows: tries each, which never
// blocks). One file per OS implements them (net_os_linux.cpp,
// net_os_win32.cpp).
//
// How they report failure: kNetNone, false or a negative count, with the
// OS's error number in *err; they print nothing. net_would_block tells the
// error that means "not now", net_reason gives an error's English words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wait/wait.h"

#ifdef _WIN32
using NetSocket = uintptr_t; // SOCKET
#else
using NetSocket = int;
#endif
constexpr NetSocket kNetNone = NetSocket(-1);

// An IPv4 or IPv6 address with its port, as the OS keeps it.
struct NetAddress {
    alignas(8) unsigned char raw[128] = {};
    uint32_t len = 0;
    bool v6 = false;
};

// Makes the sockets usable (Winsock's start, once); false when they are not.
bool net_start();
// Fills *out from a numeric address (no name lookup: "127.0.0.1", "::1",
// "fe80::1%eth0") and a port. False when host is no such address.
// (net_target.cpp: the same calls on every OS.)
bool net_parse(const std::string& host, uint16_t port, NetAddress* out);
// "127.0.0.1:10110", "[::1]:40312".
std::string net_text(const NetAddress& a);

// A listening TCP socket bound to a, non-blocking, never inherited; an
// IPv6 one serves IPv6 only (::1 and 127.0.0.1 are two sockets).
NetSocket net_listen(const NetAddress& a, int* err);
// The next waiting connection, non-blocking, its sends handed on at once
// and its send buffer kept at send_buffer bytes; kNetNone with *err when
// none is waiting (net_would_block) or on failure.
NetSocket net_accept(NetSocket listener, uint32_t send_buffer, NetAddress* peer, int* err);
// What of n bytes a connected socket takes now (0..n), never raising
// SIGPIPE; -1 with *err on failure.
long net_send(NetSocket s, const char* bytes, size_t n, int* err);
// Reads what the peer sent, up to max bytes (at most 64 KiB) in one read,
// and throws it away: the bytes read, 0 when the peer's sending side has
// ended, -1 with *err when nothing is there (net_would_block) or on failure.
long net_discard(NetSocket s, size_t max, int* err);

// A TCP socket for a v6 or v4 peer, non-blocking, never inherited, its
// sends handed on at once and its send buffer kept at send_buffer bytes.
NetSocket net_stream(bool v6, uint32_t send_buffer, int* err);
// Starts connecting s to a without waiting: true when under way (or done),
// false with *err when it failed at once. Add s to its poller first, for
// NET_OUT: the end of the connect is seen there (room to send, or a reset).
bool net_connect(NetSocket s, const NetAddress& a, int* err);
// Whether the connect has ended, without waiting: 1 connected, 0 still
// under way, -1 failed with *err.
int net_connected(NetSocket s, int* err);

// A datagram socket for v6 or v4 destinations, non-blocking: broadcast
// allowed (v4), multicast kept to the local network (TTL / hop limit 1).
NetSocket net_datagram(bool v6, int* err);
// One datagram of n bytes to a: n, or -1 with *err.
long net_send_to(NetSocket s, const NetAddress& a, const char* bytes, size_t n, int* err);

void net_close(NetSocket s);

bool net_would_block(int err);
// The error means the address cannot be served here at all (no IPv6 on
// this machine), not that it is busy.
bool net_not_here(int err);
// The error means the address can never be served here: its family is
// not supported (no IPv6), or the OS refuses it outright (EINVAL).
bool net_never_here(int err);
// The error means the process or the system has no descriptor (or no
// memory) left: EMFILE, ENFILE. An accept fails until one is freed.
bool net_no_descriptors(int err);
// The error means the peer has gone (its reset, or a write after its
// close): a client that left, not a fault.
bool net_peer_left(int err);
// The error means nobody listens there: the peer refused the connection.
bool net_refused(int err);
// The error a connected socket holds (its reset, ...), 0 when none.
int net_socket_error(NetSocket s);
std::string net_reason(int err);

// One output's sockets in the program's wait. Each socket is registered
// once with a key of the front's choosing (which client, which listener),
// and net_poller_ready hands back the keys of the sockets that are ready,
// so a round costs what is ready, not what is connected.
enum : unsigned { NET_IN = 1, NET_OUT = 2 };
struct NetEvent {
    uint64_t key = 0;
    bool in = false;  // input, or its end, to read
    bool out = false; // room to send
    bool hup = false; // reset, or both directions shut: the connection is over
};
struct NetPoller;
NetPoller* net_poller_open(int* err);
void net_poller_free(NetPoller* p);
// Watch s for what want says (NET_IN, NET_OUT, either or none: a reset is
// always reported); stop before closing it.
bool net_poller_add(NetPoller* p, NetSocket s, uint64_t key, unsigned want);
void net_poller_set(NetPoller* p, NetSocket s, uint64_t key, unsigned want);
void net_poller_remove(NetPoller* p, NetSocket s);
// Lets another thread wake p (a name looked up, net_lookup.h): after this,
// net_poller_wake, from any thread, makes p's handle fire and
// net_poller_ready report kNetWakeKey (where it names keys at all).
constexpr uint64_t kNetWakeKey = UINT64_MAX;
bool net_poller_wakeable(NetPoller* p, int* err);
void net_poller_wake(NetPoller* p);
// What the wait waits on for all of p's sockets.
WaitHandle net_poller_handle(const NetPoller* p);
// The sockets ready now, without waiting: up to max of them into ev, and
// their number; -1 when this OS cannot say which (Windows' one event): then
// every socket is to be tried, which never blocks.
int net_poller_ready(NetPoller* p, NetEvent* ev, int max);

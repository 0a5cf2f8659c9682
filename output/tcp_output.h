// tcp_output.h: a TCP server as an output (NMEA over TCP, port 10110).
//
// How it works: open() binds its options' address (loopback only, 127.0.0.1
// and ::1, unless an address is named) and listens. Clients are taken in
// the program's wait (arm/serve), up to its options' max_clients; one more
// is closed at once. Until the first block has gone, a server that waits
// (the default; not with --no-wait) holds it back while no client is there
// (awaits_listener), so the first client gets the data from its start.
// hand_over() gives the whole block to every client connected at that
// moment, in order, and returns at once: a block is "+" also when no client
// is there. A client that connects gets the blocks from the next hand-over
// on, never a part of one.
//
// What the kernel does not take at once is kept for that client alone (its
// backlog, at most kTcpBacklog bytes) and passed on when it has room; a
// client whose backlog a block no longer fits is dropped. So a slow or
// stalled client never holds the others, the pacing or the replay:
// queued() is always 0, and the pause alone paces the blocks. What clients
// send is read and thrown away, a bounded amount a round, never
// interpreted. Each socket is one registration in the poller, so a round
// costs what is ready, not every client.
//
// When a client has ended: the end of its input (a FIN: `nc -N`, `socat -
// </dev/null`) is a half-close, and it goes on getting every block; its
// input is no longer watched. A reset, or both directions shut (EPOLLHUP or
// EPOLLERR), or a send that fails, is its end: it is closed and no longer
// counts against max_clients, in a pause too, within the wait's round. TCP
// shows nothing of a client that closed after reading everything until a
// block reaches it: its kernel answers that block with a reset, and it is
// freed then. On Windows the same, found by the next send.
//
// With no descriptor left (EMFILE, ENFILE), the listeners are left alone
// for a second at a time (new clients wait in the kernel's queue), with one
// note until a client is taken again: no round is spent on failing accepts.
//
// A connect, a refused client, a drop and a client gone are one note each
// (take_notes), e.g. "nmea-replay: client [::1]:40312 dropped: 65536 bytes
// behind".
//
// How it reports failure: an address that cannot be bound (in use, not an
// address of this machine, no permission) gives OutStep::OPEN from open()
// with the English reason in explain(); every block then fails, and the
// bind is tried again every kTcpRetryMs (a note says when it is served).
// close() fails when the address was never served (explain() says so).
#pragma once

#include <cstdint>
#include <memory>

#include "output/net_target.h"
#include "output/output.h"

#include <string>

// What the run asks of its TCP server.
struct TcpOptions {
    NetTarget target;         // the address to serve, as the command line read it
    uint32_t max_clients = 0; // clients served at once
    bool wait = false;        // the first block waits for the first client
};

constexpr uint32_t kTcpBacklog = 65536;  // bytes kept for one client beyond what its socket holds
constexpr uint32_t kTcpRetryMs = 3000;  // between attempts to bind

// The server for o; not yet open.
std::unique_ptr<Output> make_tcp_output(const TcpOptions& o);

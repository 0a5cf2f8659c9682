// tcp_connect_output.h: a TCP connection out to a server as an output
// (a multiplexer, a Signal K server, anything that takes NMEA over TCP).
//
// How it works: open() begins the first connect and returns at once.
// Everything after runs in the program's one wait (arm/serve): a name is
// looked up on a thread of its own (net_lookup.h) for every connect, never
// on the path of a block; the connect is non-blocking and its end is seen
// in the wait; each address the name has is tried in turn. While connected,
// hand_over() gives the server each block whole and returns at once: a
// block is "+" once the kernel or the backlog has it. A block while not
// connected is not taken ("-"), so the server gets whole blocks from a
// block boundary on after every connect.
//
// A refused, failed or lost connection is tried again after a back-off of
// kTcpConnectFirstMs, doubled each time to kTcpConnectMostMs, back to
// the first after a connection that held kTcpConnectHeldMs. A connect
// that gets no answer in kTcpConnectAnswerMs counts as failed. Each
// change is one note (take_notes): "nmea-replay: connecting to
// gps.local:10110", "... connected to gps.local:10110 (192.0.2.7:10110)",
// "... connection to gps.local:10110 refused; next try in 2 s", "... lost:
// ...", "... dropped: 65536 bytes behind; ...".
//
// What the kernel does not take is kept, as for a TCP server's client, in
// a backlog of at most kTcpBacklog bytes (net_backlog.h), passed on when
// the socket has room; a block that does not fit drops the connection,
// which is then tried again: a server that stops reading never holds the
// pacing or the replay. queued() is always 0. What the server sends is
// read, a bounded amount a round, and thrown away; its end of sending is a
// half-close (the blocks go on), a reset or a failed send is a lost
// connection.
//
// Until it is first connected, an output that waits (the default) holds
// the first block back (awaits_listener), so the server gets the data from
// its start.
//
// How it reports failure: open() gives OutStep::OPEN only when nothing can
// be waited on (no poller); an unreachable server is no failure of open()
// but blocks that fail and notes. close() fails when it was never
// connected (explain() says so).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "output/output.h"

constexpr uint32_t kTcpConnectFirstMs = 1000;
constexpr uint32_t kTcpConnectMostMs = 30000;
constexpr uint32_t kTcpConnectHeldMs = 5000;
constexpr uint32_t kTcpConnectAnswerMs = 10000;

// net_target(text, false, ...) (net_target.h) reads "HOST:PORT" into host
// and port, a name left for this output to look up.
struct TcpConnectOptions {
    std::string host;  // a numeric IPv4 address, an IPv6 address without brackets, or a name
    uint16_t port = 0; // 1..65535
    bool wait = true;  // the first block waits for the first connection
};

// The connection out to o.host, o.port; not yet open.
std::unique_ptr<Output> make_tcp_connect_output(const TcpConnectOptions& o);

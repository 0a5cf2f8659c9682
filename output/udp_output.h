// udp_output.h: UDP datagrams as an output (NMEA over UDP, port 10110).
//
// How it works: open() makes one datagram socket for its options' address
// (IPv4 or IPv6; broadcast allowed; a multicast group is kept to the local
// network, TTL 1). A host name is looked up at open() on a thread of its
// own (net_lookup.h): the first block waits for the answer, its socket is
// made then, and the name is looked up again when a send fails (at most
// once a second), so a receiver that moved is found again; a new address
// is a note. hand_over() sends each block as one datagram, or, when
// it is longer than its options' datagram_max, as several cut between
// lines (udp_pieces), never inside a sentence. A line longer than
// datagram_max (whose limit is what one datagram over IPv4 carries) is left
// out and the rest of its block goes; those lines are counted and said in
// one note a pass (end_of_pass). Nothing waits: queued() is always 0, the
// pause alone paces the blocks.
//
// How it reports failure: a block whose datagram the system refuses (no
// route, host unreachable, too long) fails, and the replay counts it; the
// English reason is a note (take_notes) the first time it comes, not for
// every block, and once more when it changes; a name that cannot be
// looked up fails its blocks the same way. open() gives OutStep::OPEN
// when the socket cannot be made.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "output/net_target.h"
#include "output/output.h"

#include <string>

// What the run asks of its datagrams.
struct UdpOptions {
    NetTarget target;          // where to, as the command line read it: an address, or a name to look up
    std::string shown;         // "HOST:PORT" as given, for messages
    uint32_t datagram_max = 0; // the most bytes one datagram carries
};

// The datagrams of a block of n bytes: (offset, length) pieces of at most
// max bytes each, cut after a line feed; a line longer than max is one
// piece of its own, whole (and not sent). An empty block has no pieces.
std::vector<std::pair<size_t, size_t>> udp_pieces(const char* bytes, size_t n, size_t max);

// The datagrams for o; not yet open.
std::unique_ptr<Output> make_udp_output(const UdpOptions& o);

// net_target.h: where a network output goes, read from the command line's
// text: "[ADDR:]PORT" for the TCP server, "HOST:PORT" for datagrams.
//
// How it works: ADDR and HOST are numeric IPv4 addresses in full (four
// numbers, as 127.0.0.1: no short forms, "0" is refused for 0.0.0.0), IPv6
// addresses in brackets ("[::1]:10110", "[fe80::1%eth0]:10110"; "[]" and
// an IPv4-mapped "[::ffff:127.0.0.1]" are refused: write the IPv4 address
// itself), or "localhost". The server's address is none of multicast or
// broadcast: no connection comes to those. The
// server without ADDR (or with localhost) serves loopback only, 127.0.0.1
// and ::1 both; datagrams to localhost go to 127.0.0.1. HOST may also be a
// name ("gps.local"; its last label not all digits, so that "1.2.3" stays
// refused); no name is looked up here, nothing here waits for a name
// server: a name leaves the addresses empty, for its output to look up
// (net_lookup.h).
//
// How it reports failure: false, with *why the rest of a message after
// "--tcp: " ("70000: 70000 is not a port (1 to 65535)").
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "output/net_os.h"

// The same address and port: the same bytes the OS would get.
inline bool operator==(const NetAddress& a, const NetAddress& b) {
    return a.len == b.len && a.v6 == b.v6 && std::memcmp(a.raw, b.raw, a.len) == 0;
}

struct NetTarget {
    std::vector<NetAddress> addresses; // the server's: one, or 127.0.0.1 and ::1; none for a name
    bool loopback_pair = false;        // the default: ::1 may be missing on this machine
    std::string host;                  // HOST or ADDR as written, without brackets
    uint16_t port = 0;
    bool operator==(const NetTarget& o) const {
        return loopback_pair == o.loopback_pair && addresses == o.addresses && host == o.host && port == o.port;
    }
};

// server: "[ADDR:]PORT" (ADDR may be left out); else "HOST:PORT".
bool net_target(const std::string& text, bool server, NetTarget* out, std::string* why);
// Whether a can ever be served on this machine: false, with the reason,
// for an error that no retry clears (no IPv6 here, an address the OS
// refuses outright). An address in use, or not on this machine yet (its
// interface may come up later), is servable: the server tries it again.
bool net_servable(const NetAddress& a, std::string* why);

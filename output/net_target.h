// net_target.h: where a network output goes, read from the command line's
// text: "[ADDR:]PORT" for the TCP server, "HOST:PORT" for datagrams.
//
// How it works: ADDR and HOST are numeric IPv4 or IPv6 addresses, IPv6 in
// brackets ("[::1]:10110", "[fe80::1%eth0]:10110"), or "localhost". The
// server without ADDR (or with localhost) serves loopback only, 127.0.0.1
// and ::1 both; datagrams to localhost go to 127.0.0.1. No name is looked
// up: nothing here waits for a name server.
//
// How it reports failure: false, with *why the rest of a message after
// "--tcp: " ("70000: 70000 is not a port (1 to 65535)").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output/net_os.h"

struct NetTarget {
    std::vector<NetAddress> addresses; // the server's: one, or 127.0.0.1 and ::1
    bool loopback_pair = false;        // the default: ::1 may be missing on this machine
};

// server: "[ADDR:]PORT" (ADDR may be left out); else "HOST:PORT".
bool NET_TARGET(const std::string& text, bool server, NetTarget* out, std::string* why);

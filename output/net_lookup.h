// net_lookup.h: a host name to its addresses, away from the replay.
//
// How it works: getaddrinfo may wait seconds for a name server, and a
// block or a pause must never wait for it; so a lookup runs on a thread of
// its own, one at a time for each NetLookup, and when it has its answer it
// wakes the poller it was given (net_poller_wake): the owner takes the
// answer in its serve(), within the one wait's round. An owner that goes
// while a lookup runs leaves it behind: the thread ends on its own and
// touches nothing of the owner's then.
//
// How it reports failure: take() says true once the answer is there; no
// addresses then, and the resolver's English words in *why, when the name
// is unknown or the lookup failed (no thread could be made, no name server).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output/net_os.h"

class NetLookup {
public:
    NetLookup() = default;
    NetLookup(const NetLookup&) = delete;
    NetLookup& operator=(const NetLookup&) = delete;
    ~NetLookup() { forget(); }

    // Looks host up for port: IPv4 and IPv6 addresses for TCP (stream) or
    // datagrams, in the resolver's order; wake (made net_poller_wakeable)
    // fires when the answer is there. A lookup still running is forgotten.
    void start(const std::string& host, uint16_t port, bool stream, NetPoller* wake);
    // A lookup is running, its answer not yet taken.
    bool busy() const { return job_ != nullptr; }
    // The answer, once: true when it is there (and the lookup is over).
    bool take(std::vector<NetAddress>* addresses, std::string* why);
    // Drops the running lookup, if any: its answer goes nowhere, and its
    // thread no longer wakes the poller (which may go now).
    void forget();

private:
    struct Job;
    std::shared_ptr<Job> job_;
};

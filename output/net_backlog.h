// net_backlog.h: what one TCP peer is owed, block by block, without ever
// blocking: the TCP server's clients and the connection out.
//
// How it works: a block goes to the socket at once; what the kernel does
// not take is kept in the peer's backlog (a string of whole blocks but the
// first) and passed on when the socket has room. A block that would make
// the backlog pass its bound is not taken at all: the peer is too far
// behind and its owner lets it go, so it never gets a block in part.
//
// How it reports failure: FAILED with the OS's error in *err when a send
// fails (the peer reset, or left); FULL when the bound is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "output/net_os.h"

// Passes on what *backlog holds, as far as the socket takes it now; false,
// with *err, when the send failed.
bool net_flush(NetSocket s, std::string* backlog, int* err);

enum class NetDeliver : uint8_t { SENT, KEPT, FULL, FAILED };
// Hands a whole block on after what is owed: SENT when all of it went to
// the kernel, KEPT when some waits in *backlog (watch for room), FULL when
// it would pass most bytes (nothing of it taken), FAILED (*err).
NetDeliver net_deliver(NetSocket s, std::string* backlog, const char* bytes, size_t n, size_t most, int* err);

// What a TCP peer is owed. See net_backlog.h.
#include "output/net_backlog.h"

// Sends a peer's owed bytes before any new ones, so its stream stays in order: net_deliver flushes
// first and offers a new block to the socket only once the backlog is empty.
bool net_flush(NetSocket s, std::string* backlog, int* err) {
    if (backlog->empty()) return true;
    long w = net_send(s, backlog->data(), backlog->size(), err);
    if (w < 0) return false;
    backlog->erase(0, size_t(w));
    return true;
}

NetDeliver net_deliver(NetSocket s, std::string* backlog, const char* bytes, size_t n, size_t most, int* err) {
    if (!net_flush(s, backlog, err)) return NetDeliver::FAILED;
    if (!backlog->empty()) {
        if (backlog->size() + n > most) return NetDeliver::FULL;
        backlog->append(bytes, n);
        return NetDeliver::KEPT;
    }
    long w = net_send(s, bytes, n, err);
    if (w < 0) return NetDeliver::FAILED;
    if (size_t(w) == n) return NetDeliver::SENT;
    // With no room at all w is 0 and the whole block is kept.
    backlog->assign(bytes + w, n - size_t(w));
    return NetDeliver::KEPT;
}

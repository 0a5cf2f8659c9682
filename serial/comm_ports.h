// comm_ports.h: what every backend of the comm layer keeps alike: the port
// names it knows and the table of open ports, whose index is the id handed
// out (0 included), never an OS handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

// 1..9 for "COM1".."COM9", 0 for any other name.
inline int COM_NUMBER(const char* name) {
    if (name == nullptr || name[0] != 'C' || name[1] != 'O' || name[2] != 'M') return 0;
    if (name[3] < '1' || name[3] > '9' || name[4] != '\0') return 0;
    return name[3] - '0';
}

template <class Port, int N>
struct PortTable {
    Port ports[N];
    // The open port under id, or nullptr.
    Port* of(int16_t id) {
        if (id < 0 || id >= N || !ports[id].used) return nullptr;
        return &ports[id];
    }
    // A free id, or -1 when all are taken.
    int16_t free_id() const {
        for (int i = 0; i < N; ++i)
            if (!ports[i].used) return int16_t(i);
        return -1;
    }
};

// Waits for a port to send what it holds, so a close neither cuts the last
// block short nor hangs on a line that flow control holds. queued(&n) reads
// the output queue (false when it cannot). Returns false when it gave up
// because the queue had not shrunk for half a second.
template <class Query>
bool DRAIN_BOUNDED(Query queued) {
    uint32_t n = 0;
    if (!queued(&n) || n == 0) return true;
    auto last_progress = std::chrono::steady_clock::now();
    uint32_t last = n;
    while (std::chrono::steady_clock::now() - last_progress < std::chrono::milliseconds(500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!queued(&n) || n == 0) return true;
        if (n < last) {
            last = n;
            last_progress = std::chrono::steady_clock::now();
        }
    }
    return false;
}

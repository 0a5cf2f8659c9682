// comm_ports.h: what every backend of the comm layer keeps alike: the port
// names it knows and the table of open ports, whose index is the id handed
// out (0 included), never an OS handle.
#pragma once

#include <cstdint>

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

// A comm layer whose port opens fine but never drains its output queue, as a
// line held by flow control with nobody on it: the program built on it must
// still end on a stop request.
#include "serial/comm.h"

#include <chrono>

int16_t OpenComm(const char*, uint32_t) { return 0; }
int16_t comm_open_or_wait(const char*, uint32_t, const DCB&, int16_t* waiting) {
    *waiting = -1;
    return 0;
}
int16_t GetCommState(int16_t id, DCB* d) {
    d->Id = id;
    return 0;
}
int16_t BuildCommDCB(const char*, DCB* d) {
    d->BaudRate = 4800;
    return 0;
}
int16_t SetCommState(const DCB*) { return 0; }
int16_t comm_line_result(int16_t) { return 0; }
int16_t GetCommError(int16_t, COMSTAT* st) {
    st->cbOutQue = 2000;
    return 0;
}
int32_t WriteComm(int16_t, const void*, int32_t n) { return n; }
int16_t CloseComm(int16_t) { return 0; }
int16_t comm_release(int16_t) { return 0; }
void comm_release_for_signal(int16_t) {}
bool comm_baud_supported(uint32_t) { return true; }
CommFailure comm_last_failure() { return CommFailure(); }
CommFailure comm_port_failure(int16_t) { return CommFailure(); }
void comm_os_reason(int, char* text, unsigned size) {
    if (size > 0) text[0] = '\0';
}
bool comm_room_handle(int16_t, WaitHandle*, unsigned*) { return false; }
// As the layer does with a queue that has not shrunk for half a second:
// it is given up, and the close goes on.
bool g_given_up = false;
int16_t comm_drain(int16_t, uint32_t* left) {
    static const auto first = std::chrono::steady_clock::now();
    *left = std::chrono::steady_clock::now() - first < std::chrono::milliseconds(500) ? 2000 : 0;
    g_given_up = *left == 0;
    return 0;
}
uint32_t comm_given_up(int16_t) { return g_given_up ? 2000 : 0; }
bool comm_device_there(int16_t, CommFailure* why) {
    *why = CommFailure();
    return true;
}

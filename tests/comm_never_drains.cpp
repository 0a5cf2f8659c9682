// A comm layer whose port opens fine but never drains its output queue, as a
// line held by flow control with nobody on it: the program built on it must
// still end on a stop request.
#include "serial/comm.h"

#include <chrono>

int16_t OpenComm(const char*, uint32_t) { return 0; }
int16_t OpenCommOrWait(const char*, uint32_t, const DCB&, int16_t* waiting) {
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
int16_t COMM_LINE_RESULT(int16_t) { return 0; }
int16_t GetCommError(int16_t, COMSTAT* st) {
    st->cbOutQue = 2000;
    return 0;
}
int32_t WriteComm(int16_t, const void*, int32_t n) { return n; }
int16_t CloseComm(int16_t) { return 0; }
int16_t COMM_RELEASE(int16_t) { return 0; }
void COMM_RELEASE_FOR_SIGNAL(int16_t) {}
bool COMM_BAUD_SUPPORTED(uint32_t) { return true; }
CommFailure COMM_LAST_FAILURE() { return CommFailure(); }
CommFailure COMM_PORT_FAILURE(int16_t) { return CommFailure(); }
void COMM_OS_REASON(int, char* text, unsigned size) {
    if (size > 0) text[0] = '\0';
}
bool COMM_ROOM_HANDLE(int16_t, WaitHandle*, unsigned*) { return false; }
// As the layer does with a queue that has not shrunk for half a second:
// it is given up, and the close goes on.
bool g_given_up = false;
int16_t DrainComm(int16_t, uint32_t* left) {
    static const auto first = std::chrono::steady_clock::now();
    *left = std::chrono::steady_clock::now() - first < std::chrono::milliseconds(500) ? 2000 : 0;
    g_given_up = *left == 0;
    return 0;
}
uint32_t COMM_GIVEN_UP(int16_t) { return g_given_up ? 2000 : 0; }
bool COMM_DEVICE_THERE(int16_t, CommFailure* why) {
    *why = CommFailure();
    return true;
}

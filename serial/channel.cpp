// The serial port channel. See channel.h.
#include "serial/channel.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "console/console.h"
#include "serial/comm.h"

char ComSpec[5] = "COM1";
char ComDefinition[64] = "";
int16_t idComDev = 0;

namespace {

bool plain_sleep(uint32_t ms, bool) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
}

bool (*g_wait)(uint32_t, bool) = plain_sleep;

ComProblem g_problem;

int16_t fail_at(ComStep step, CommFailure why, int16_t rc) {
    g_problem.step = step;
    g_problem.failure = why;
    return rc;
}

// Line speed used to size the sleeps of the queue wait.
uint32_t g_baud = 4800;

// How long the queued bytes need on the line (10 bits a byte), so that a
// line that drains steadily costs one wake-up; at least 1 ms so that the
// wait never spins.
uint32_t sleep_for_queue(uint32_t queued) {
    uint32_t ms = uint32_t((uint64_t(queued) * 10000 + g_baud - 1) / g_baud);
    return ms < 1 ? 1 : ms;
}

} // namespace

void COM_SETWAIT(bool (*wait)(uint32_t ms, bool until_key)) { g_wait = wait != nullptr ? wait : plain_sleep; }

int16_t COM_OPENINIT() {
    DCB dcb;
    idComDev = OpenComm(ComSpec, 1024, 2000);
    if (idComDev < 0) {
        CONSOLE_PRINTF("kann COM device nicht \xF6" "ffnen");
        return fail_at(ComStep::OPEN, COMM_LAST_FAILURE(), COM_ERR_OPEN);
    }
    if (GetCommState(idComDev, &dcb) < 0) {
        CONSOLE_PRINTF("GetCommState fehlerhaft");
        return fail_at(ComStep::GET_STATE, COMM_PORT_FAILURE(idComDev), COM_ERR_OPEN);
    }
    std::strcpy(ComDefinition, ComSpec);
    std::strcat(ComDefinition, ":4800,n,8,1");
    if (BuildCommDCB(ComDefinition, &dcb) < 0) {
        CONSOLE_PRINTF("BuildCommDCB fehlerhaft");
        return fail_at(ComStep::BUILD_DCB, COMM_PORT_FAILURE(idComDev), COM_ERR_OPEN);
    }
    dcb.CtsTimeout = 0;
    if (SetCommState(&dcb) < 0) {
        CONSOLE_PRINTF("SetCommState fehlerhaft");
        return fail_at(ComStep::SET_STATE, COMM_PORT_FAILURE(idComDev), COM_ERR_OPEN);
    }
    if (dcb.BaudRate > 0) g_baud = dcb.BaudRate;
    CONSOLE_PRINTF("COM device initialisiert: %s\n", ComDefinition);
    return COM_OK;
}

int16_t COMTRANSMIT(int16_t idComDev, const void* lpvBuf, int16_t cbWrite) {
    COMSTAT ComStat;
    // Wait for the queue to empty; a failed query ends the wait, so the write
    // is tried and its failure counted instead of waiting forever. A key
    // ends a wait on a line that has stopped taking bytes: the block is not
    // handed over, and the replay ends at its next key test. On a line that
    // drains, the wait goes on and the block goes out.
    uint32_t last = UINT32_MAX;
    bool key = false;
    for (;;) {
        if (GetCommError(idComDev, &ComStat) < 0) break;
        if (ComStat.cbOutQue == 0) break;
        if (key && ComStat.cbOutQue >= last) return 0;
        last = ComStat.cbOutQue;
        // Once a key is known, sleep whole intervals: it stays waiting.
        key = g_wait(sleep_for_queue(ComStat.cbOutQue), !key) || key;
        if (CONSOLE_STOPPED()) return 0; // the program ends: the block is not handed over
    }
    return WriteComm(idComDev, lpvBuf, cbWrite);
}

int16_t COMCLOSE() {
    int16_t rc = CloseComm(idComDev);
    if (rc < 0) {
        CONSOLE_PRINTF("kann COM device nicht schlie\xDF" "en");
        return fail_at(ComStep::CLOSE, COMM_PORT_FAILURE(idComDev), COM_ERR_CLOSE);
    }
    CONSOLE_PRINTF("\nCOM device geschlossen");
    return COM_OK;
}

ComProblem COM_PROBLEM() { return g_problem; }

int16_t COMRECEIVE() { return COM_ERR_RECEIVE; }

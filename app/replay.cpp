// The replay loop. See replay.h.
#include "app/replay.h"

#include <cstdint>

#include "app/clock.h"
#include "console/console.h"
#include "console/console_shim.h"
#include "output/output.h"

namespace {

constexpr int CR = 0x0D;
constexpr int CTRL_Z = 0x1A;

// Next character of the data, or EOF at the end of the data, at a Ctrl-Z or
// on a read error. Carriage returns are skipped here, so they are never
// stored, shown, counted or sent, whatever the platform's text mode does.
int READ_CHAR(FILE* P_file) {
    for (;;) {
        int c = std::getc(P_file);
        if (c == EOF || c == CTRL_Z) return EOF;
        if (c != CR) return c;
    }
}

// Sleeps until PAUSE_MS after clck. The clock's difference is taken as a
// signed 32-bit number, so a wrap does not end or stretch the pause.
void PAUSE_FROM(int32_t clck) {
    for (;;) {
        int32_t d = int32_t(uint32_t(MS_CLOCK()) - uint32_t(clck));
        if (d >= PAUSE_MS) return;
        CONSOLE_IDLE(d < 0 ? uint32_t(PAUSE_MS) : uint32_t(PAUSE_MS - d));
    }
}

// Waits for the output's queue to empty, then hands the block over. A key
// ends a wait on a line that has stopped taking bytes: the block is not
// handed over and counts as failed; on a line that drains, the wait goes
// on and the block goes out. A queue that cannot be read ends the wait, so
// the hand-over is tried and counted instead of waiting forever.
int32_t TRANSMIT(Output& out, const char* bytes, int32_t n) {
    uint32_t last = UINT32_MAX, queued = 0;
    bool key = false;
    while (out.queued(&queued) && queued != 0) {
        if (key && queued >= last) return 0;
        last = queued;
        // Once a key is known, sleep whole intervals: it stays waiting.
        key = CONSOLE_WAIT(out.drain_ms(queued), !key) || key;
    }
    return out.hand_over(bytes, n);
}

} // namespace

void RUN_DEMO(FILE* P_file, Output& out) {
    if (P_file == nullptr) return; // no data file: nothing to replay

    char F_Buf[F_BUF_SIZE];
    int16_t Len = 0;
    char chr = 0;
    int32_t rc = 0;
    uint32_t NrBytesToSend = 0;
    uint32_t NrWritten = 0;
    uint32_t NTimesFailed = 0;
    int32_t clck = 0;

    // Hand the block over, mark the outcome, pause.
    auto SEND_BLOCK = [&]() {
        rc = TRANSMIT(out, F_Buf, Len);
        Len = 0;
        if (rc > 0) {
            NrWritten += uint32_t(rc);
            CONSOLE_PRINTF("+");
        } else {
            NTimesFailed += 1;
            CONSOLE_PRINTF("-");
        }
        clck = MS_CLOCK();
        PAUSE_FROM(clck);
    };

    for (;;) {
        bool readAny = false;
        for (int c; (c = READ_CHAR(P_file)) != EOF;) {
            readAny = true;
            chr = char(c);
            if (chr == '#') {
                SEND_BLOCK();
            } else {
                // A full buffer goes out as if a '#' stood here; the character
                // then starts the next block, so nothing is lost.
                if (Len == F_BUF_SIZE) {
                    SEND_BLOCK();
                    if (CONSOLE_KBHIT()) return;
                }
                F_Buf[Len] = chr;
                Len += 1;
                NrBytesToSend += 1;
                CONSOLE_PRINTF("%c", chr);
            }
            if (CONSOLE_KBHIT()) return;
        }
        CONSOLE_PRINTF("\n%lu bytes transmitted from %lu", static_cast<unsigned long>(NrWritten),
                       static_cast<unsigned long>(NrBytesToSend));
        CONSOLE_PRINTF("\n%lu times failed", static_cast<unsigned long>(NTimesFailed));
        std::rewind(P_file); // clears end-of-file and error states
        NrWritten = 0;
        NrBytesToSend = 0;
        // A pass without a character has had no pause and no key test: give
        // it both, so such a replay is paced and can be stopped.
        if (!readAny) {
            clck = MS_CLOCK();
            PAUSE_FROM(clck);
            if (CONSOLE_KBHIT()) return;
        }
    }
}

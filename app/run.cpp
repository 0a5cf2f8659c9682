// The run sequence. See run.h.
#include "app/run.h"

#include <cstring>

#include "app/datafile.h"
#include "app/replay.h"
#include "console/console.h"
#include "serial/channel.h"

char DemoDatei[512];
FILE* DemoData = nullptr;

int16_t WinMain(void*, void*, const char*, int) {
    int16_t rc;
    CONSOLE_READY();
    COM_SETWAIT(CONSOLE_WAIT); // a stop request, or a key on a stalled line, ends the queue wait
    std::strcpy(DemoDatei, "Valtorix.dat");
    DemoData = OPEN_DATA(DemoDatei);
    if (DemoData == nullptr) CONSOLE_PRINTF("kann demo datei nicht \xF6" "ffnen");
    rc = COM_OPENINIT();
    RUN_DEMO(DemoData);
    rc = COMCLOSE();
    // DemoData stays open; the exit processing closes it.
    return rc;
}

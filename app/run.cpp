// The run sequence. See run.h.
#include "app/run.h"

#include <cerrno>
#include <cstring>

#include "app/datafile.h"
#include "app/diagnose.h"
#include "app/replay.h"
#include "app/sleep.h"
#include "console/console.h"
#include "serial/channel.h"
#include "wait/wait.h"

char DemoDatei[512];
FILE* DemoData = nullptr;

namespace {

void report(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) CONSOLE_REPORT(l.c_str());
}

// After a failed channel step: its cause in English on stderr.
void explain_channel() { report(explain_port(port_facts(ComSpec, COM_PROBLEM()))); }

// The queue wait as rounds of the program's wait: a stop request, or a key
// on a stalled line, ends it early.
bool queue_wait(uint32_t ms, bool until_key) {
    return SLEEP_UNTIL(NOW_MS() + ms, until_key, nullptr) != Woken::TIME || CONSOLE_KBHIT();
}

} // namespace

int16_t WinMain(void*, void*, const char*, int) {
    int16_t rc;
    CONSOLE_READY();
    COM_SETWAIT(queue_wait);
    std::strcpy(DemoDatei, "Valtorix.dat");
    DemoData = OPEN_DATA(DemoDatei);
    if (DemoData == nullptr) {
        int err = errno;
        CONSOLE_PRINTF("kann demo datei nicht \xF6" "ffnen");
        report(explain_data_file(file_facts(DemoDatei, err)));
    }
    rc = COM_OPENINIT();
    if (rc < 0) explain_channel();
    RUN_DEMO(DemoData);
    if (CONSOLE_STOPPED()) return CONSOLE_EXIT_STOP; // a stop request: the port is not closed
    rc = COMCLOSE();
    if (rc < 0) explain_channel();
    // Nothing was replayed: scripts and service managers must not see success.
    if (rc == COM_OK && DemoData == nullptr) rc = RUN_NO_DATA;
    // DemoData stays open; the exit processing closes it.
    return rc;
}

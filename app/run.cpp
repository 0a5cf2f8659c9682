// The run sequence. See run.h.
#include "app/run.h"

#include <cerrno>
#include <cstring>

#include "app/datafile.h"
#include "app/diagnose.h"
#include "app/replay.h"
#include "console/console.h"
#include "serial/channel.h"

char DemoDatei[512];
FILE* DemoData = nullptr;

namespace {

void report(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) CONSOLE_REPORT(l.c_str());
}

// After a failed channel step: its cause in English on stderr.
void explain_channel() { report(explain_port(port_facts(ComSpec, COM_PROBLEM()))); }

} // namespace

int16_t WinMain(void*, void*, const char*, int) {
    int16_t rc;
    CONSOLE_READY();
    COM_SETWAIT(CONSOLE_WAIT); // a stop request, or a key on a stalled line, ends the queue wait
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
    rc = COMCLOSE();
    if (rc < 0) explain_channel();
    // Nothing was replayed: scripts and service managers must not see success.
    if (rc == COM_OK && DemoData == nullptr) rc = RUN_NO_DATA;
    // DemoData stays open; the exit processing closes it.
    return rc;
}

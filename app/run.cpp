// The run sequence. See run.h.
#include "app/run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/datafile.h"
#include "app/diagnose.h"
#include "app/replay.h"
#include "app/settings.h"
#include "console/console.h"
#include "serial/channel.h"
#include "serial/comm.h"

char DemoDatei[512];
FILE* DemoData = nullptr;

namespace {

void report(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) CONSOLE_REPORT(l.c_str());
}

// The console's message for a failed step of the output's open.
const char* open_message(OutStep step) {
    switch (step) {
    case OutStep::GET_STATE: return "GetCommState fehlerhaft";
    case OutStep::BUILD_DCB: return "BuildCommDCB fehlerhaft";
    case OutStep::SET_STATE: return "SetCommState fehlerhaft";
    default: return "kann COM device nicht \xF6" "ffnen";
    }
}

// A stop ends the program inside the console's wait: the port is let go
// (exclusive mode, lock) and otherwise left as it is.
void release_ports() { COMM_RELEASE_ALL_FOR_SIGNAL(); }

} // namespace

int16_t WinMain(void*, void*, const char*, int) {
    int16_t rc;
    const Settings settings; // the classic run
    CONSOLE_READY();
    std::atexit(release_ports);
    std::strcpy(DemoDatei, settings.data_file.c_str());
    DemoData = OPEN_DATA(DemoDatei);
    if (DemoData == nullptr) {
        int err = errno;
        CONSOLE_PRINTF("kann demo datei nicht \xF6" "ffnen");
        report(explain_data_file(file_facts(DemoDatei, err)));
    }
    std::unique_ptr<Output> out = MAKE_SERIAL_OUTPUT(settings);
    OutStep step = out->open();
    if (step == OutStep::NONE) {
        CONSOLE_PRINTF("COM device initialisiert: %s\n", out->describe().c_str());
    } else {
        CONSOLE_PRINTF("%s", open_message(step));
        report(out->explain());
    }
    RUN_DEMO(DemoData, *out);
    if (out->close()) {
        CONSOLE_PRINTF("\nCOM device geschlossen");
        rc = COM_OK;
    } else {
        CONSOLE_PRINTF("kann COM device nicht schlie\xDF" "en");
        report(out->explain());
        rc = COM_ERR_CLOSE;
    }
    // Nothing was replayed: scripts and service managers must not see success.
    if (rc == COM_OK && DemoData == nullptr) rc = RUN_NO_DATA;
    // DemoData stays open; the exit processing closes it.
    return rc;
}

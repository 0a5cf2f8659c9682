// The run sequence. See run.h.
#include "app/run.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "app/datafile.h"
#include "app/diagnose.h"
#include "app/log_header.h"
#include "app/replay.h"
#include "app/settings.h"
#include "console/console.h"
#include "console/text.h"
#include "output/output.h"
#include "serial/comm.h"
#ifndef _WIN32
#include "output/pty_link.h"
#endif

namespace {

void report(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) CONSOLE_REPORT(l.c_str());
}

// The German message for the step of the output's open that failed.
const char* open_message(OutStep step) {
    switch (step) {
    case OutStep::GET_STATE: return "GetCommState fehlerhaft";
    case OutStep::BUILD_DCB: return "BuildCommDCB fehlerhaft";
    case OutStep::SET_STATE: return "SetCommState fehlerhaft";
    default: return "kann COM device nicht \xF6" "ffnen";
    }
}

FILE* open_data(const Settings& s) {
    FILE* f = OPEN_DATA(s.data_file.c_str());
    if (f == nullptr) {
        int err = errno;
        CONSOLE_PRINTF("kann demo datei nicht \xF6" "ffnen");
        report(explain_data_file(file_facts(s.data_file.c_str(), err)));
    }
    return f;
}

void open_output(Output& out) {
    OutStep step = out.open();
    // The port's name is the user's: no line end or control byte of it
    // reaches the console (the same '?' as on stderr; the rest as ever).
    if (step == OutStep::NONE)
        CONSOLE_PRINTF("COM device initialisiert: %s\n", CONSOLE_SAFE_TEXT(out.describe(), false).c_str());
    else CONSOLE_PRINTF("%s", open_message(step));
    report(out.explain());
}

// False when the close failed; *stopped when a stop came during its drain
// (the output then let go as at any stop).
bool close_output(Output& out, bool* stopped) {
    const bool closed = out.close();
    *stopped = CONSOLE_STOPPED();
    if (*stopped) return true;
    if (!closed) {
        CONSOLE_PRINTF("kann COM device nicht schlie\xDF" "en");
        report(out.explain());
        return false;
    }
    CONSOLE_PRINTF("\nCOM device geschlossen");
    report(out.take_notes()); // what the close had to tell (bytes it gave up), after its message
    return true;
}

// A signal that ends the process at once (not a stop request, which comes
// back through here) still lets go of the port and removes the pty's link:
// the next program must not find either taken. Async-signal-safe.
void let_go_at_signal() {
    COMM_RELEASE_ALL_FOR_SIGNAL();
#ifndef _WIN32
    PTY_UNLINK_FOR_SIGNAL();
#endif
}

// A log by fix that states its line setting in its header ("# Serial:
// 9600 8N1") gets it when no -b is given, and says so. Only a file that
// can be rewound is looked at before the replay reads it.
Settings with_log_header(const Settings& given, FILE* data) {
    Settings s = given;
    if (data == nullptr || !s.by_fix || s.baud_given || std::fseek(data, 0, SEEK_CUR) != 0) return s;
    std::string head(4096, '\0');
    head.resize(std::fread(&head[0], 1, head.size(), data));
    std::clearerr(data);
    if (std::fseek(data, 0, SEEK_SET) != 0) return s;
    LineSetting line;
    if (!SERIAL_HEADER(head, &line)) return s;
    const std::string stated = std::to_string(line.baud) + " " + std::to_string(line.bits) +
                               char(line.parity & ~0x20) + std::to_string(line.stop);
    if (!COMM_BAUD_SUPPORTED(line.baud)) {
        report({"nmea-replay: the header's line setting " + stated + " is not one this system supports: " +
                std::to_string(s.baud) + " 8N1 stays"});
        return s;
    }
    s.baud = line.baud;
    s.data_bits = line.bits;
    s.parity = line.parity;
    s.stop_bits = line.stop;
    report({"nmea-replay: line setting " + stated + " from the header of " + s.data_file + " (-b overrides it)"});
    return s;
}

} // namespace

int RUN(const Settings& given) {
    CONSOLE_READY(DATA_IS_STDIN(given.data_file));
    if (given.keys) CONSOLE_STEER();
    CONSOLE_AT_DEADLY_SIGNAL(let_go_at_signal);
    FILE* data = open_data(given);
    const Settings s = with_log_header(given, data);
    std::unique_ptr<Output> out = MAKE_OUTPUT(s);
    open_output(*out);
    ReplayTally tally;
    ReplayEnd end = RUN_DEMO(data, s, *out, &tally);
    RunOutcome o;
    o.no_data = data == nullptr;
    o.nothing_taken = (tally.tried > 0 && tally.taken == 0) || tally.window_empty;
    if (end != ReplayEnd::STOP && !DRAIN_FOR_CLOSE(*out)) end = ReplayEnd::STOP;
    if (end == ReplayEnd::STOP) {
        out->release();
        o.stopped = true;
    } else {
        o.close_failed = !close_output(*out, &o.stopped);
    }
    const int rc = RUN_STATUS(o);
    CONSOLE_END(given.passes != 0);
    // The data file stays open; the exit processing closes it.
    return rc;
}

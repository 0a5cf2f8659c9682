// The run sequence. See run.h.
#include "app/run.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "app/datafile.h"
#include "app/diagnose.h"
#include "app/make_output.h"
#include "nmea/log_header.h"
#include "app/replay.h"
#include "app/settings.h"
#include "app/sleep.h"
#include "console/console.h"
#include "console/text.h"
#include "output/ends.h"
#include "output/output.h"

namespace {

void report(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) console_report(l.c_str());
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

FILE* open_data_file(const Settings& s) {
    FILE* f = open_data(s.data_file.c_str());
    if (f == nullptr) {
        int err = errno;
        console_printf("kann demo datei nicht \xF6" "ffnen");
        report(explain_data_file(file_facts(s.data_file.c_str(), err)));
    }
    return f;
}

void open_output(Output& out) {
    OutStep step = out.open();
    // The port's name is the user's: no line end or control byte of it
    // reaches the console (the same '?' as on stderr; the rest as ever).
    if (step == OutStep::NONE)
        console_printf("COM device initialisiert: %s\n", console_safe_text(out.describe(), false).c_str());
    else console_printf("%s", open_message(step));
    report(out.explain());
}

// False when the close failed; *stopped when a stop came while it closed
// (on Windows the close waits for a cancelled write): the output then let
// go as at any stop. The drain before it is the run sequence's.
bool close_output(Output& out, bool* stopped) {
    const bool closed = out.close();
    *stopped = console_stopped();
    if (*stopped) return true;
    if (!closed) {
        console_printf("kann COM device nicht schlie\xDF" "en");
        report(out.explain());
        return false;
    }
    console_printf("\nCOM device geschlossen");
    report(out.take_notes()); // what the close had to tell (bytes it gave up), after its message
    return true;
}

} // namespace

int run_sequence(const Settings& given) {
    console_ready(data_is_stdin(given.data_file));
    if (given.keys) console_steer();
    if (given.status) console_status_on(given.quiet);
    // A signal that ends the process at once (not a stop request, which
    // comes back through here) still undoes what each open output added.
    console_at_deadly_signal(output_ends_at_signal);
    FILE* data = open_data_file(given);
    std::vector<std::string> said;
    const Settings s = with_log_header(given, data, &said);
    report(said);
    std::unique_ptr<Output> out = make_output(s);
    open_output(*out);
    ReplayTally tally;
    ReplayEnd end = RUN_DEMO(data, s, *out, &tally);
    RunOutcome o;
    o.no_data = data == nullptr;
    o.nothing_taken = (tally.tried > 0 && tally.taken == 0 && out->taken_in_part() == 0) || tally.window_empty;
    if (end != ReplayEnd::STOP && !out->drain_for_close(drain_round)) end = ReplayEnd::STOP;
    if (end == ReplayEnd::STOP) {
        out->release();
        o.stopped = true;
    } else {
        o.close_failed = !close_output(*out, &o.stopped);
    }
    const int rc = run_status(o);
    console_end(given.passes != 0);
    // The data file stays open; the exit processing closes it.
    return rc;
}

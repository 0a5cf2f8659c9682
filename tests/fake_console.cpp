/*
 * Replaces the console layer at link time: output and key tests are recorded in g_console, whose
 * fields also supply the answers, while steering, status and wait calls do nothing.
 */
#include "tests/fake_console.h"

#include <cstdarg>

#include "console/console.h"
#include "tests/format.h"

FakeConsole g_console;

void console_ready(bool) {}

void console_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string s = formatted(fmt, ap);
    va_end(ap);
    // Appended before the hook runs, so printed finds its own write already in text.
    g_console.text += s; // %c of a NUL counts too
    if (g_console.printed) g_console.printed(s);
}

void console_report(const char* line) { g_console.reports.push_back(line); }

bool console_kbhit() {
    // Counted before the hook is asked, so tests that find no key count too.
    ++g_console.key_tests;
    return g_console.key && g_console.key();
}

void console_steer() {}
int console_take_steer() { return STEER_NONE; }
bool console_steer_hit() { return false; }

void console_status_on(bool) {}
bool console_status_wanted() { return false; }
void console_status(const StatusFigures&) {}
void console_status_outputs(const std::string&) {}

bool console_stopped() { return g_console.stopped; }

void console_at_deadly_signal(void (*)()) {}

void console_arm(WaitSet&, uint64_t*) {}

void console_serve(const WaitSet&) {}

void console_end() {}

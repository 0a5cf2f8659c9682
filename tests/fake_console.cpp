#include "tests/fake_console.h"

#include <cstdarg>

#include "console/console.h"
#include "tests/format.h"

FakeConsole g_console;

void CONSOLE_READY(bool) {}

void CONSOLE_PRINTF(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string s = formatted(fmt, ap);
    va_end(ap);
    g_console.text += s; // %c of a NUL counts too
    if (g_console.printed) g_console.printed(s);
}

void CONSOLE_REPORT(const char* line) { g_console.reports.push_back(line); }

bool CONSOLE_KBHIT() {
    ++g_console.key_tests;
    return g_console.key && g_console.key();
}

void CONSOLE_STEER() {}
int CONSOLE_TAKE_STEER() { return STEER_NONE; }
bool CONSOLE_STEER_HIT() { return false; }

void CONSOLE_STATUS_ON(bool) {}
bool CONSOLE_STATUS_WANTED() { return false; }
void CONSOLE_STATUS(const StatusFigures&) {}
void CONSOLE_STATUS_OUTPUTS(const std::string&) {}

bool CONSOLE_STOPPED() { return g_console.stopped; }

void CONSOLE_AT_DEADLY_SIGNAL(void (*)()) {}

void CONSOLE_ARM(WaitSet&, uint64_t*) {}

void CONSOLE_SERVE(const WaitSet&) {}

void CONSOLE_END() {}

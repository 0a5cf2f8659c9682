#include "tests/fake_console.h"

#include <cstdarg>
#include <cstdio>

#include "console/console.h"
#include "tests/format.h"

std::string g_console_text;
std::vector<uint32_t> g_console_waits;
std::vector<std::string> g_console_reports;

void CONSOLE_READY() {}

void CONSOLE_PRINTF(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string s = formatted(fmt, ap);
    va_end(ap);
    g_console_text += s;
}

void CONSOLE_REPORT(const char* line) { g_console_reports.push_back(line); }

bool CONSOLE_KBHIT() { return false; }

void CONSOLE_IDLE(uint32_t ms) { g_console_waits.push_back(ms); }

bool CONSOLE_WAIT(uint32_t ms, bool) {
    g_console_waits.push_back(ms);
    return false;
}

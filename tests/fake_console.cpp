#include "tests/fake_console.h"

#include <cstdarg>
#include <cstdio>

#include "console/console.h"

std::string g_console_text;
std::vector<uint32_t> g_console_waits;

void CONSOLE_READY() {}

void CONSOLE_PRINTF(const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) g_console_text.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

bool CONSOLE_KBHIT() { return false; }

void CONSOLE_IDLE(uint32_t ms) { g_console_waits.push_back(ms); }

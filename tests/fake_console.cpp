#include "tests/fake_console.h"

#include <cstdarg>

#include "console/console.h"
#include "tests/format.h"

namespace fakeconsole {
std::string text;
std::vector<std::string> reports;
std::function<bool()> key;
std::function<bool()> stop;
int key_tests = 0;

void reset() {
    text.clear();
    reports.clear();
    key = nullptr;
    stop = nullptr;
    key_tests = 0;
}
} // namespace fakeconsole

void CONSOLE_READY() {}

void CONSOLE_PRINTF(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fakeconsole::text += formatted(fmt, ap); // %c of a NUL counts too
    va_end(ap);
}

void CONSOLE_REPORT(const char* line) { fakeconsole::reports.push_back(line); }

bool CONSOLE_KBHIT() {
    ++fakeconsole::key_tests;
    return fakeconsole::key && fakeconsole::key();
}

bool CONSOLE_STOPPED() { return fakeconsole::stop && fakeconsole::stop(); }

void CONSOLE_ARM(WaitSet&, uint64_t*) {}
void CONSOLE_SERVE(const WaitSet&) {}
void CONSOLE_END() {}

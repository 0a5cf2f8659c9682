// A recording stand-in of the console for tests of the serial side: keeps
// what was written, never has a key, and notes each wait it was asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern std::string g_console_text;
extern std::vector<uint32_t> g_console_waits;
extern std::vector<std::string> g_console_reports; // CONSOLE_REPORT lines

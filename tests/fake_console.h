// The one stand-in of the console for tests above it: keeps what was
// written and reported, answers the key test and the stop flag as the test
// says, and takes no part in the wait.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fakeconsole {

extern std::string text;                 // CONSOLE_PRINTF, formatted
extern std::vector<std::string> reports; // CONSOLE_REPORT lines
extern std::function<bool()> key;        // CONSOLE_KBHIT; none: no key
extern std::function<bool()> stop;       // CONSOLE_STOPPED; none: no stop
extern int key_tests;                    // CONSOLE_KBHIT calls

void reset();

} // namespace fakeconsole

// The stand-in of the console for tests of the other layers: keeps what was
// written and reported, answers the key test through a hook the test sets,
// and is stopped when the test says so. Takes no part in the wait.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct FakeConsole {
    std::string text;                                 // console_printf, formatted, in order
    std::vector<std::string> reports;                 // console_report lines
    std::function<bool()> key;                        // the key test's answer; none: never a key
    std::function<void(const std::string&)> printed;  // sees each write as it comes
    bool stopped = false;                             // console_stopped's answer
    int key_tests = 0;                                // console_kbhit calls
};

extern FakeConsole g_console;

// A small program on the real console, driven by the console tests. The
// first argument picks what it does; its output tells the test where it is.
#include <cstring>
#include <string>

#include <unistd.h>

#include "console/console.h"
#include "console/console_shim.h"

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    CONSOLE_READY();
    if (mode == "key") {
        // no key, then a key, then the key test still says yes
        CONSOLE_PRINTF("ready\n");
        while (!CONSOLE_KBHIT()) CONSOLE_IDLE(5);
        CONSOLE_PRINTF("key\n");
        CONSOLE_PRINTF(CONSOLE_KBHIT() ? "still\n" : "gone\n");
        CONSOLE_IDLE(400); // keys typed now stay unread until the exit
        return 0;
    }
    if (mode == "count") {
        // key tests for a while; reports whether any found a key
        CONSOLE_PRINTF("ready\n");
        int n = argc > 2 ? std::atoi(argv[2]) : 50;
        for (int i = 0; i < n; ++i) {
            if (CONSOLE_KBHIT()) { CONSOLE_PRINTF("key\n"); return 0; }
            CONSOLE_IDLE(10);
        }
        CONSOLE_PRINTF("nokey\n");
        return 0;
    }
    if (mode == "idle") {
        CONSOLE_PRINTF("ready\n");
        CONSOLE_IDLE(60000);
        CONSOLE_PRINTF("woke\n");
        return 0;
    }
    if (mode == "print") {
        // Latin-1 text and control bytes, as the data file can hold them
        CONSOLE_PRINTF("<\xF6\xDF>\n");
        CONSOLE_PRINTF("<%c%s%lu>\n", 0xDF, "\x1b[2J\x07\x7f\x9b", 4294967295UL);
        CONSOLE_PRINTF("<\t>\n");
        return 0;
    }
    return 2;
}

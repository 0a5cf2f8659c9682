// A small program on the real console, driven by the console tests. The
// first argument picks what it does; its output tells the test where it is.
// Like the program, it sleeps in rounds of the one wait and ends itself,
// with 255, once a stop was requested.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "app/sleep.h"
#include "console/console.h"
#include "wait/wait.h"

namespace {

Woken sleep_ms(uint64_t ms, bool until_key = false) { return SLEEP_UNTIL(NOW_MS() + ms, until_key, nullptr); }

// The end after a stop request: the probe goes on and says so.
int stopped() {
    CONSOLE_PRINTF("stopped\n");
    return CONSOLE_EXIT_STOP;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int n = argc > 2 ? std::atoi(argv[2]) : 50;
    if (mode == "full") { // stdout a device that takes nothing: every write fails
        int fd = ::open("/dev/full", O_WRONLY);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 3;
        ::close(fd);
    }
    CONSOLE_READY();
    if (mode == "key") {
        // no key, then a key, then the key test still says yes
        CONSOLE_PRINTF("ready\n");
        if (sleep_ms(UINT64_MAX / 2, true) == Woken::STOP) return stopped();
        CONSOLE_PRINTF("key\n");
        CONSOLE_PRINTF(CONSOLE_KBHIT() ? "still\n" : "gone\n");
        WaitSet set;
        uint64_t wake = UINT64_MAX;
        CONSOLE_ARM(set, &wake); // the text goes out; no round follows to read keys
        // The end comes slowly, as the program's close on a held line does:
        // keys typed now are read by nobody but the end.
        ::usleep(400000);
        return 0;
    }
    if (mode == "count") {
        // key tests for a while; reports whether any found a key
        CONSOLE_PRINTF("ready\n");
        for (int i = 0; i < n; ++i) {
            if (CONSOLE_STOPPED()) return stopped();
            if (CONSOLE_KBHIT()) { CONSOLE_PRINTF("key\n"); return 0; }
            sleep_ms(10);
        }
        CONSOLE_PRINTF("nokey\n");
        return 0;
    }
    if (mode == "idle") {
        CONSOLE_PRINTF("ready\n");
        if (sleep_ms(60000) == Woken::STOP) return stopped();
        CONSOLE_PRINTF("woke\n");
        return 0;
    }
    if (mode == "echo" || mode == "full") {
        // text in every round, as the replay's echo; n rounds, or until a stop
        CONSOLE_PRINTF("ready\n");
        for (int i = 0; i < n; ++i) {
            CONSOLE_PRINTF("%s", std::string(100, 'x').c_str());
            sleep_ms(10);
            if (CONSOLE_STOPPED()) return stopped();
        }
        CONSOLE_REPORT("nmea-replay: went on");
        return 0;
    }
    if (mode == "print") {
        // Latin-1 text and control bytes, as the data file can hold them
        CONSOLE_PRINTF("<\xF6\xDF>\n");
        CONSOLE_PRINTF("<%c%s%lu>\n", 0xDF, "\x1b[2J\x07\x7f\x9b", 4294967295UL);
        CONSOLE_PRINTF("<\t>\n");
        return 0;
    }
    if (mode == "report") {
        // English lines given while the console has a German line open
        CONSOLE_PRINTF("kann demo datei nicht \xF6" "ffnen");
        CONSOLE_REPORT("nmea-replay: first");
        CONSOLE_PRINTF("COM device initialisiert: COM1:4800,n,8,1\n");
        CONSOLE_PRINTF("+");
        CONSOLE_REPORT("nmea-replay: second");
        sleep_ms(20);
        return 0;
    }
    return 2;
}

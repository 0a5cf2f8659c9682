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

Woken sleep_ms(uint64_t ms, bool until_key = false) { return sleep_until(now_ms() + ms, until_key, nullptr); }

// The end after a stop request: the probe goes on and says so.
int stopped() {
    console_printf("stopped\n");
    return kConsoleExitStop;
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
    console_ready();
    if (mode == "key") {
        // no key, then a key, then the key test still says yes
        console_printf("ready\n");
        if (sleep_ms(UINT64_MAX / 2, true) == Woken::STOP) return stopped();
        console_printf("key\n");
        console_printf(console_kbhit() ? "still\n" : "gone\n");
        WaitSet set;
        uint64_t wake = UINT64_MAX;
        console_arm(set, &wake); // the text goes out; no round follows to read keys
        // The end comes slowly, as the program's close on a held line does:
        // keys typed now are read by nobody but the end.
        ::usleep(400000);
        return 0;
    }
    if (mode == "count") {
        // key tests for a while; reports whether any found a key
        console_printf("ready\n");
        for (int i = 0; i < n; ++i) {
            if (console_stopped()) return stopped();
            if (console_kbhit()) { console_printf("key\n"); return 0; }
            sleep_ms(10);
        }
        console_printf("nokey\n");
        return 0;
    }
    if (mode == "idle") {
        console_printf("ready\n");
        if (sleep_ms(60000) == Woken::STOP) return stopped();
        console_printf("woke\n");
        return 0;
    }
    if (mode == "echo" || mode == "full") {
        // text in every round, as the replay's echo; n rounds, or until a stop
        console_printf("ready\n");
        for (int i = 0; i < n; ++i) {
            console_printf("%s", std::string(100, 'x').c_str());
            sleep_ms(10);
            if (console_stopped()) return stopped();
        }
        console_report("nmea-replay: went on");
        return 0;
    }
    if (mode == "print") {
        // Latin-1 text and control bytes, as the data file can hold them
        console_printf("<\xF6\xDF>\n");
        console_printf("<%c%s%lu>\n", 0xDF, "\x1b[2J\x07\x7f\x9b", 4294967295UL);
        console_printf("<\t>\n");
        return 0;
    }
    if (mode == "report") {
        // English lines given while the console has a German line open
        console_printf("kann demo datei nicht \xF6" "ffnen");
        console_report("nmea-replay: first");
        console_printf("COM device initialisiert: COM1:4800,n,8,1\n");
        console_printf("+");
        console_report("nmea-replay: second");
        sleep_ms(20);
        return 0;
    }
    return 2;
}

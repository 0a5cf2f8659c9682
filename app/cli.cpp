// The command line. See cli.h.
#include "app/cli.h"

#include <cstring>

#ifndef NMEA_REPLAY_VERSION
#define NMEA_REPLAY_VERSION "0.0.0"
#endif

CliChoice parse_command_line(int argc, const char* const* argv, bool windows) {
    CliChoice c;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        CliAction now;
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0 || (windows && std::strcmp(a, "/?") == 0)) {
            now = CliAction::HELP;
        } else if (std::strcmp(a, "--version") == 0 || std::strcmp(a, "-V") == 0) {
            now = CliAction::VERSION;
        } else {
            // An unknown argument wins over a request for help: a typo in a
            // script should fail loudly, not print usage and report success.
            c.action = CliAction::BAD;
            c.bad = a;
            return c;
        }
        if (c.action == CliAction::RUN) c.action = now; // the first request is answered
    }
    return c;
}

std::string usage_text(bool windows) {
    std::string t =
        "Usage: nmea-replay [--help | --version]\n"
        "\n"
        "Replays the file Valtorix.dat in the current directory out of the serial\n"
        "port COM1 (4800 baud, 8 data bits, no parity, 1 stop bit), one block of\n"
        "sentences every 1200 ms, again and again, until a key is pressed. A '#'\n"
        "in the file ends a block; carriage returns are dropped.\n"
        "\n";
    if (windows) {
        t += "The port: COM1 is \\\\.\\COM1; set COM1=COM7 to send to another port.\n"
             "\n"
             "Keys: any key that gives a character ends the replay after the current\n"
             "pause. Ctrl+C and Ctrl+Break end the program at once.\n"
             "\n"
             "Exit status (%ERRORLEVEL%):\n"
             "  0    the port was closed\n"
             "  1    the data file could not be opened\n"
             "  2    an unknown argument\n"
             "  -9   the port could not be closed (it never opened)\n"
             "  255  ended by Ctrl+C or Ctrl+Break\n";
    } else {
        t += "The port: the variable COM1 names the device, e.g. COM1=/dev/ttyUSB0.\n"
             "Without it COM1 is /dev/ttyS0, on many machines the system console.\n"
             "\n"
             "Keys: any key that gives a character ends the replay after the current\n"
             "pause. Ctrl+C, Ctrl+\\, SIGTERM and SIGHUP end the program at once;\n"
             "Ctrl+Z suspends it where the shell can resume it.\n"
             "\n"
             "Exit status:\n"
             "  0    the port was closed\n"
             "  1    the data file could not be opened\n"
             "  2    an unknown argument\n"
             "  247  the port could not be closed (it never opened)\n"
             "  255  ended by Ctrl+C, Ctrl+\\, SIGTERM or SIGHUP\n";
    }
    t += "\n"
         "Messages on the console are in German; the same failures are explained\n"
         "in English on stderr. See the manual page, nmea-replay(1).\n";
    return t;
}

std::string version_text() { return std::string("nmea-replay ") + NMEA_REPLAY_VERSION + "\n"; }

std::string usage_error_text(const std::string& bad) {
    // Control bytes would reach the terminal as commands: show them as '?'.
    std::string shown;
    for (char ch : bad) shown += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ? '?' : ch;
    return "nmea-replay: unknown argument '" + shown + "'; see nmea-replay --help\n";
}

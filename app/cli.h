// cli.h: the command line. The program itself takes no settings on it (the
// port is COM1, the data file Valtorix.dat, the pause fixed); the line only
// asks for help or the version, so that trying `--help` never transmits.
//
// How it reports failure: parse_command_line returns BAD with the argument
// it did not know; the caller prints usage_error_text and exits 2 before
// anything is opened.
#pragma once

#include <string>

enum class CliAction { RUN, HELP, VERSION, BAD };

struct CliChoice {
    CliAction action = CliAction::RUN;
    std::string bad; // BAD: the argument that was not understood
};

// windows: also take "/?", as Windows programs do.
CliChoice parse_command_line(int argc, const char* const* argv, bool windows);

// What --help prints on stdout; windows gives that system's keys and statuses.
std::string usage_text(bool windows);
// "nmea-replay X.Y.Z\n".
std::string version_text();
// The one stderr line for a BAD choice.
std::string usage_error_text(const std::string& bad);

// Exit statuses beyond the run sequence's own.
constexpr int EXIT_USAGE = 2;

// cli.h: the command line, read into the settings record.
//
//   nmea-replay [OPTION]... [FILE]
//
// How it works: parse_command_line starts from the classic settings
// (app/settings.h) and changes only what an option names. Long options take
// --opt=value and --opt value, short ones -pDEV and -p DEV; flags may be
// grouped (-qV); "--" ends the options. --pty takes its LINK only as
// --pty=LINK. A value is checked here, before anything is opened: a speed
// the system's serial interface does not offer, a pause outside 0..86400000
// ms, a pass count of 0, an empty name, a LINK that cannot be made, a port
// name no device can ever answer to (COM0; on Linux COM10 and up), a FILE
// that is a device (told by its status; the FILE itself is never opened here),
// more than one pass of a FILE that is read once as it is written (a FIFO, "-"
// on a pipe), "-" when standard input is the terminal.
//
// How it reports failure: BAD, with one stderr line naming the option, the
// value and why (usage_error_text adds nothing). The caller exits 2 before
// anything is opened. An error anywhere wins over --help and --version, so
// a typo in a script fails loudly.
#pragma once

#include <string>

#include "app/settings.h"

enum class CliAction { RUN, HELP, VERSION, BAD };

struct CliChoice {
    CliAction action = CliAction::RUN;
    Settings settings;
    std::string error; // BAD: the line for stderr, without "nmea-replay: " and the line feed
};

// windows: also take "/?", and refuse --pty.
CliChoice parse_command_line(int argc, const char* const* argv, bool windows);

// What --help prints on stdout; windows gives that system's keys and statuses.
std::string usage_text(bool windows);
// "nmea-replay X.Y.Z\n".
std::string version_text();
// The one stderr line for a BAD choice, made safe as every English line
// (console/text.h: control bytes, and for utf8 broken UTF-8, shown as '?').
std::string usage_error_text(const std::string& error, bool utf8);

// Exit status of a command line that was not understood.
constexpr int kExitUsage = 2;

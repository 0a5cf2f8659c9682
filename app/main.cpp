// The program's entry: reads the command line into the settings, answers
// --help and --version, refuses what it does not understand, and otherwise
// runs the sequence, handing its result back as the exit status. Nothing is
// opened before the command line has been read.
#include <cstdio>

#include "app/cli.h"
#include "app/run.h"
#include "console/console.h"

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

int put(FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    return std::fflush(f) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    CliChoice c = parse_command_line(argc, argv, kWindows);
    switch (c.action) {
    case CliAction::HELP: return put(stdout, usage_text(kWindows));
    case CliAction::VERSION: return put(stdout, version_text());
    case CliAction::BAD: put(stderr, usage_error_text(c.error, CONSOLE_UTF8())); return EXIT_USAGE;
    case CliAction::RUN: break;
    }
    return RUN(c.settings);
}

// The program's entry: reads the command line into the settings, answers
// --help and --version, refuses what it does not understand, and otherwise
// runs the sequence, handing its result back as the exit status. Nothing is
// opened before the command line has been read.
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/run.h"
#include "console/console.h"
#ifdef _WIN32
#include "os/wide_win32.h"
#endif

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

int run_main(int argc, char** argv) {
    CliChoice c = parse_command_line(argc, argv, kWindows);
    switch (c.action) {
    case CliAction::HELP: return put(stdout, usage_text(kWindows));
    case CliAction::VERSION: return put(stdout, version_text());
    case CliAction::BAD: {
        // One English line, through the console's way to stderr: on Windows
        // that writes a console in its letters and a file in one code page.
        std::string line = usage_error_text(c.error, console_utf8());
        if (!line.empty() && line.back() == '\n') line.pop_back();
        console_report(line.c_str());
        return kExitUsage;
    }
    case CliAction::RUN: break;
    }
    return run_sequence(c.settings);
}

} // namespace

#ifdef _WIN32
// The command line in wide characters, as typed: a name outside the ANSI
// code page (Трек.dat on a Western system) is kept, as UTF-8 inside.
int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(to_utf8(wargv[i], wcslen(wargv[i])));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return run_main(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run_main(argc, argv); }
#endif

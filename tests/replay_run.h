// Runs the real program with a pseudo-terminal as its console and COM1
// mapped to another pseudo-terminal whose far end the test reads; the wire
// is cut into blocks at the pauses between them.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "tests/pty_util.h"

namespace testpty {

struct ReplayRun {
    Pty console;
    Pty wire;
    int wire_fd = -1; // where the wire is read: the far end of wire unless a test says otherwise
    Child child;
    TempDir dir;
    std::string text;     // console output, exactly as written (no output processing)
    std::string terminal; // what the terminal got besides, when stdout is a pipe
    std::string errors;   // stderr, when it goes to a pipe
    int stage = 0;        // a test's own progress through the run
    std::vector<std::pair<Clock::time_point, std::string>> chunks;

    ReplayRun() {
        struct termios t{};
        ::tcgetattr(console.slave, &t);
        t.c_oflag &= ~OPOST; // see the program's bytes, not the terminal's CR LF
        ::tcsetattr(console.slave, TCSANOW, &t);
        wire_fd = wire.master;
    }

    void start(const std::string& program, const std::vector<std::string>& args = {},
               std::map<std::string, std::string> env = {}, const Spawn& how = Spawn()) {
        if (env.find("COM1") == env.end()) env["COM1"] = wire.path;
        env.emplace("TERM", "dumb");
        env.emplace("LC_ALL", "C.UTF-8");
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        spawn(child, console, argv, env, dir.path, how);
    }

    // Collects console and wire until done() or the time is up.
    bool until(const std::function<bool()>& done, int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (child.stdout_pipe >= 0) {
                drain(child.stdout_pipe, text);
                drain(console.master, terminal); // keep the terminal from filling up
            } else {
                drain(console.master, text);
            }
            if (child.stderr_pipe >= 0) drain(child.stderr_pipe, errors);
            if (wire_fd >= 0) {
                std::string w;
                drain(wire_fd, w);
                if (!w.empty()) chunks.emplace_back(Clock::now(), w);
            }
            if (done()) return true;
            if (Clock::now() > end) return false;
            pollfd pf[2] = {{console.master, POLLIN, 0}, {wire_fd, POLLIN, 0}};
            ::poll(pf, wire_fd >= 0 ? 2 : 1, 10);
        }
    }
    bool see(const std::string& s, size_t times = 1, int ms = 20000) {
        return until([&] { return count_of(text, s) >= times; }, ms);
    }
    void key(const char* k = "q") {
        ssize_t n = ::write(console.master, k, std::strlen(k));
        (void)n;
    }
    int finish(int ms = 10000) {
        until([&] { return false; }, 0);
        if (!child.wait_exit(std::chrono::milliseconds(ms))) return -1;
        until([&] { return false; }, 100);
        return child.exit_code();
    }
    std::string wire_bytes() const {
        std::string all;
        for (auto& c : chunks) all += c.second;
        return all;
    }
    // Blocks on the wire: chunks closer together than gap_ms belong together.
    std::vector<std::string> blocks(int gap_ms = 500) const { return cut_at_gaps(chunks, gap_ms); }

    static std::vector<std::string> cut_at_gaps(const std::vector<std::pair<Clock::time_point, std::string>>& chunks,
                                                int gap_ms) {
        std::vector<std::string> out;
        Clock::time_point last{};
        for (auto& c : chunks) {
            if (out.empty() || c.first - last > std::chrono::milliseconds(gap_ms)) out.emplace_back();
            out.back() += c.second;
            last = c.first;
        }
        return out;
    }
};

// For a run of the program under `strace -o trace`: ends the program (its
// pid leads each trace line; strace itself is left to end with it) and
// returns the trace's lines.
inline std::vector<std::string> stop_traced(ReplayRun& r, const std::string& trace) {
    pid_t traced = 0;
    {
        std::ifstream head(trace);
        head >> traced;
    }
    std::vector<std::string> lines;
    if (traced <= 0) return lines;
    ::kill(traced, SIGTERM);
    r.finish();
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

} // namespace testpty

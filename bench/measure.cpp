// Benchmark harness: runs one replayer with a pseudo-terminal as its console
// and COM1 on another pseudo-terminal, and measures it from outside.
//
//   measure run <seconds> <dir> <cmd...>    CPU, RSS, block pacing, first byte
//   measure stopkey <dir> <cmd...>          key pressed during a pause -> exit
//   measure stopsig <dir> <cmd...>          SIGINT while it waits -> exit
//
// The command runs in <dir> in a process group of its own; CPU time is that
// of the whole group (gpsfake starts a gpsd of its own), read from /proc.
// Output: key=value lines.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

struct Ends {
    int cm = -1, cs = -1, wm = -1, ws = -1;
    char wpath[256] = "";
};

pid_t start(Ends& e, const std::string& dir, char** cmd) {
    ::openpty(&e.cm, &e.cs, nullptr, nullptr, nullptr);
    ::openpty(&e.wm, &e.ws, e.wpath, nullptr, nullptr);
    struct termios raw{};
    ::tcgetattr(e.ws, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(e.ws, TCSANOW, &raw);
    ::fcntl(e.cm, F_SETFL, O_NONBLOCK);
    ::fcntl(e.wm, F_SETFL, O_NONBLOCK);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::ioctl(e.cs, TIOCSCTTY, 0);
        ::dup2(e.cs, 0);
        ::dup2(e.cs, 1);
        ::dup2(e.cs, 2);
        ::setenv("COM1", e.wpath, 1);
        ::setenv("TERM", "xterm", 1);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execvp(cmd[0], cmd);
        ::_exit(127);
    }
    return pid;
}

// CPU seconds of every process in the session of sid (the command and what
// it started): each one's run time in ns from /proc/<pid>/schedstat, plus
// what its ended children used, in clock ticks from /proc/<pid>/stat.
double group_cpu(pid_t sid) {
    double secs = 0;
    DIR* d = ::opendir("/proc");
    while (dirent* en = ::readdir(d)) {
        int p = std::atoi(en->d_name);
        if (p <= 0) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", p);
        FILE* f = std::fopen(path, "r");
        if (f == nullptr) continue;
        char buf[1024];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        char* s = std::strrchr(buf, ')');
        if (s == nullptr) continue;
        // after ") ": state ppid pgrp session ... utime(11) stime(12) cutime(13) cstime(14)
        std::vector<long long> v;
        for (char* t = std::strtok(s + 2, " "); t != nullptr; t = std::strtok(nullptr, " ")) v.push_back(std::atoll(t));
        if (v.size() < 15 || v[3] != sid) continue;
        secs += double(v[13] + v[14]) / double(::sysconf(_SC_CLK_TCK));
        std::snprintf(path, sizeof path, "/proc/%d/schedstat", p);
        f = std::fopen(path, "r");
        unsigned long long ns = 0;
        if (f != nullptr) {
            if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
            std::fclose(f);
            secs += double(ns) / 1e9;
        } else {
            secs += double(v[11] + v[12]) / double(::sysconf(_SC_CLK_TCK));
        }
    }
    ::closedir(d);
    return secs;
}

struct Stats {
    double median = 0, p99 = 0, max = 0;
    size_t n = 0;
};

Stats stats_of(std::vector<double> v) {
    Stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
    s.max = v.back();
    return s;
}

// One measured command: its two ends, and what came out of them so far.
// Block starts on the wire are told apart by the pause before them.
struct Session {
    Ends e;
    Clock::time_point t0 = Clock::now();
    pid_t pid;
    std::vector<Clock::time_point> starts;
    Clock::time_point last{};
    size_t bytes = 0;
    std::string console;

    Session(const std::string& dir, char** cmd) : pid(start(e, dir, cmd)) {}

    // Reads both ends until the deadline.
    void pump(Clock::time_point until) {
        char buf[65536];
        while (Clock::now() < until) {
            pollfd pf[2] = {{e.cm, POLLIN, 0}, {e.wm, POLLIN, 0}};
            ::poll(pf, 2, 5);
            ssize_t n;
            while ((n = ::read(e.cm, buf, sizeof buf)) > 0) console.append(buf, size_t(n));
            auto now = Clock::now();
            while ((n = ::read(e.wm, buf, sizeof buf)) > 0) {
                if (bytes == 0 || now - last > std::chrono::milliseconds(300)) starts.push_back(now);
                last = now;
                bytes += size_t(n);
            }
        }
    }
    void pump_for(int ms) { pump(Clock::now() + std::chrono::milliseconds(ms)); }
    // Pumps until done() or 10 s have passed since the start.
    template <class Done>
    void pump_until(Done done) {
        while (!done() && Clock::now() - t0 < std::chrono::seconds(10)) pump_for(5);
    }
};

int wait_exit(pid_t pid, int ms, struct rusage* ru) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    int st = 0;
    while (Clock::now() < end) {
        if (::wait4(pid, &st, WNOHANG, ru) == pid) return st;
        ::usleep(200);
    }
    ::kill(-pid, SIGKILL);
    ::wait4(pid, &st, 0, ru);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string mode = argv[1];
    if (mode == "run" && argc >= 5) {
        double secs = std::atof(argv[2]);
        Session r(argv[3], argv + 4);
        r.pump(r.t0 + std::chrono::milliseconds(long(secs * 1000)));
        double cpu = group_cpu(r.pid);
        double wall = ms_since(r.t0, Clock::now()) / 1000;
        ssize_t k = ::write(r.e.cm, "q", 1);
        (void)k;
        struct rusage ru{};
        int st = wait_exit(r.pid, 3000, &ru);
        if (st == -1 || !WIFEXITED(st)) { // references that do not stop on a key
            ::kill(-r.pid, SIGTERM);
            wait_exit(r.pid, 3000, &ru);
        }
        ::kill(-r.pid, SIGKILL); // whatever it started
        std::vector<double> gaps;
        for (size_t i = 1; i < r.starts.size(); ++i) gaps.push_back(ms_since(r.starts[i - 1], r.starts[i]) - 1200.0);
        Stats s = stats_of(gaps);
        std::printf("cpu_s=%.4f\nwall_s=%.2f\ncpu_per_min_ms=%.2f\ncpu_pct=%.4f\n", cpu, wall, cpu / wall * 60000,
                    cpu / wall * 100);
        std::printf("maxrss_kb=%ld\nblocks=%zu\nbytes=%zu\n", ru.ru_maxrss, r.starts.size(), r.bytes);
        std::printf("first_byte_ms=%.3f\n", r.starts.empty() ? -1.0 : ms_since(r.t0, r.starts[0]));
        std::printf("late_median_ms=%.3f\nlate_p99_ms=%.3f\nlate_max_ms=%.3f\nintervals=%zu\n", s.median, s.p99, s.max,
                    s.n);
        return 0;
    }
    if (mode == "stopkey" || mode == "stopsig") {
        Session r(argv[2], argv + 3);
        if (mode == "stopkey") {
            // the first block is on the wire: the pause after it has begun
            r.pump_until([&] { return !r.starts.empty(); });
            r.pump_for(100);
        } else {
            // the echo has begun and the block waits for a queue that never drains
            r.pump_until([&] { return r.console.size() >= 40; });
            r.pump_for(300);
        }
        auto t1 = Clock::now();
        if (mode == "stopkey") {
            ssize_t k = ::write(r.e.cm, "q", 1);
            (void)k;
        } else {
            ::kill(r.pid, SIGINT);
        }
        struct rusage ru{};
        int st = wait_exit(r.pid, 5000, &ru);
        double ms = ms_since(t1, Clock::now());
        ::kill(-r.pid, SIGKILL);
        std::printf("stop_ms=%.3f\nexit=%d\n", ms, st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        return 0;
    }
    return 2;
}

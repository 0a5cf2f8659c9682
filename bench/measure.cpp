// Benchmark harness: runs one replayer with a pseudo-terminal as its console
// and COM1 on another pseudo-terminal, and measures it from outside.
//
//   measure run <seconds> <dir> <cmd...>    CPU, wake-ups, pacing, first byte, RSS
//   measure stopkey <dir> <cmd...>          key pressed during a pause -> exit
//   measure stopsig <dir> <cmd...>          SIGTERM on a console that reads nothing -> exit
//
// The command runs in <dir> in a session of its own; CPU and wake-ups are
// summed over every thread of every process in it, read from /proc, with
// gpsd and its client counted apart; a wake-up is a voluntary context switch. The steady state starts BENCH_WARMUP
// seconds (default 5) after the exec; what was used before it, beyond the
// steady rate, is the start-up. BENCH_SLOW_CONSOLE=1 reads the console 256
// bytes every 100 ms; BENCH_LIMIT_MS is the shortest block interval the line
// allows (default 1200, the pause), lateness is measured against it.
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

double env_num(const char* name, double dflt) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atof(v) : dflt;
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
        for (int fd = 3; fd < 256; ++fd) ::close(fd);
        ::setenv("COM1", e.wpath, 1);
        ::setenv("TERM", "xterm", 1);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execvp(cmd[0], cmd);
        ::_exit(127);
    }
    return pid;
}

std::string read_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(buf, n);
}

long long field(const std::string& status, const char* name) {
    size_t at = status.find(name);
    return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + std::strlen(name));
}

// What the processes of one session have used so far.
struct Use {
    double cpu_s = 0;      // the replayer: every process but gpsd and its client
    double gpsd_s = 0;     // gpsd
    double client_s = 0;   // gpspipe
    long long wakeups = 0; // voluntary context switches of the replayer's threads
};

Use session_use(pid_t sid) {
    Use u;
    DIR* d = ::opendir("/proc");
    while (dirent* en = ::readdir(d)) {
        int p = std::atoi(en->d_name);
        if (p <= 0) continue;
        std::string base = "/proc/" + std::to_string(p);
        std::string stat = read_file(base + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // after ") ": state ppid pgrp session ... cutime(13) cstime(14)
        std::vector<long long> v;
        std::string rest = stat.substr(close + 2);
        for (char* t = std::strtok(&rest[0], " "); t != nullptr; t = std::strtok(nullptr, " ")) v.push_back(std::atoll(t));
        if (v.size() < 15 || v[3] != sid) continue;
        std::string comm = read_file(base + "/comm");
        double cpu = double(v[13] + v[14]) / double(::sysconf(_SC_CLK_TCK)); // ended children
        long long wake = 0;
        if (DIR* t = ::opendir((base + "/task").c_str())) {
            while (dirent* te = ::readdir(t)) {
                if (te->d_name[0] == '.') continue;
                std::string task = base + "/task/" + te->d_name;
                cpu += double(std::atoll(read_file(task + "/schedstat").c_str())) / 1e9;
                std::string st = read_file(task + "/status");
                // a wake-up is a sleep that ended; being preempted is none
                wake += field(st, "\nvoluntary_ctxt_switches:");
            }
            ::closedir(t);
        }
        if (comm.rfind("gpsd", 0) == 0) {
            u.gpsd_s += cpu;
        } else if (comm.rfind("gpspipe", 0) == 0) {
            u.client_s += cpu;
        } else {
            u.cpu_s += cpu;
            u.wakeups += wake;
        }
    }
    ::closedir(d);
    return u;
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
    bool slow_console = env_num("BENCH_SLOW_CONSOLE", 0) != 0;
    Clock::time_point next_console_read = Clock::now();
    std::vector<Clock::time_point> starts;
    Clock::time_point last{};
    size_t bytes = 0;
    std::string console;

    Session(const std::string& dir, char** cmd) : pid(start(e, dir, cmd)) {}

    void read_console() {
        char buf[65536];
        ssize_t n;
        if (!slow_console) {
            while ((n = ::read(e.cm, buf, sizeof buf)) > 0) console.append(buf, size_t(n));
            return;
        }
        if (Clock::now() < next_console_read) return;
        next_console_read = Clock::now() + std::chrono::milliseconds(100);
        if ((n = ::read(e.cm, buf, 256)) > 0) console.append(buf, size_t(n));
    }

    // Reads both ends until the deadline.
    void pump(Clock::time_point until) {
        char buf[65536];
        while (Clock::now() < until) {
            pollfd pf[2] = {{e.cm, short(slow_console ? 0 : POLLIN), 0}, {e.wm, POLLIN, 0}};
            ::poll(pf, 2, 5);
            read_console();
            auto now = Clock::now();
            ssize_t n;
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

double epoch_of(Clock::time_point t) {
    auto real = std::chrono::system_clock::now() - (Clock::now() - t);
    return std::chrono::duration<double>(real.time_since_epoch()).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string mode = argv[1];
    if (mode == "run" && argc >= 5) {
        const double secs = std::atof(argv[2]);
        const double warmup = std::min(env_num("BENCH_WARMUP", 5), secs / 2);
        const double limit_ms = env_num("BENCH_LIMIT_MS", 1200);
        Session r(argv[3], argv + 4);
        double first_cpu = -1;
        Clock::time_point warm = r.t0 + std::chrono::milliseconds(long(warmup * 1000));
        while (Clock::now() < warm) {
            r.pump_for(5);
            if (first_cpu < 0 && !r.starts.empty()) first_cpu = session_use(r.pid).cpu_s;
        }
        Use at_warm = session_use(r.pid);
        const size_t warm_blocks = r.starts.size();
        const size_t warm_bytes = r.bytes;
        r.pump(r.t0 + std::chrono::milliseconds(long(secs * 1000)));
        Use at_end = session_use(r.pid);
        const double steady_s = ms_since(warm, Clock::now()) / 1000;
        ssize_t k = ::write(r.e.cm, "q", 1);
        (void)k;
        struct rusage ru{};
        int st = wait_exit(r.pid, 3000, &ru);
        if (st == -1 || !WIFEXITED(st)) { // what does not stop on a key
            ::kill(-r.pid, SIGTERM);
            wait_exit(r.pid, 3000, &ru);
        }
        ::kill(-r.pid, SIGKILL); // whatever it started
        std::vector<double> late;
        for (size_t i = 1; i < r.starts.size(); ++i)
            late.push_back(ms_since(r.starts[i - 1], r.starts[i]) - std::max(1200.0, limit_ms));
        Stats s = stats_of(late);
        const double rate = (at_end.cpu_s - at_warm.cpu_s) / steady_s; // CPU s per s, steady
        std::printf("cpu_per_min_ms=%.2f\n", rate * 60000);
        std::printf("startup_cpu_ms=%.2f\n", (at_warm.cpu_s - rate * warmup) * 1000);
        std::printf("cpu_to_first_byte_ms=%.2f\n", first_cpu * 1000);
        std::printf("gpsd_per_min_ms=%.2f\n", (at_end.gpsd_s - at_warm.gpsd_s) / steady_s * 60000);
        std::printf("client_per_min_ms=%.2f\n", (at_end.client_s - at_warm.client_s) / steady_s * 60000);
        std::printf("wakeups_per_s=%.2f\n", double(at_end.wakeups - at_warm.wakeups) / steady_s);
        std::printf("maxrss_kb=%ld\nblocks=%zu\nbytes=%zu\n", ru.ru_maxrss, r.starts.size(), r.bytes);
        std::printf("steady_bytes=%zu\nsteady_cpu_ms=%.2f\n", r.bytes - warm_bytes, (at_end.cpu_s - at_warm.cpu_s) * 1000);
        std::printf("window_start_epoch=%.6f\nwindow_end_epoch=%.6f\nwindow_blocks=%zu\n", epoch_of(warm),
                    epoch_of(warm) + steady_s, r.starts.size() - warm_blocks);
        std::printf("first_byte_ms=%.3f\n", r.starts.empty() ? -1.0 : ms_since(r.t0, r.starts[0]));
        std::printf("late_median_ms=%.3f\nlate_p99_ms=%.3f\nlate_max_ms=%.3f\nintervals=%zu\n", s.median, s.p99, s.max,
                    s.n);
        return 0;
    }
    if (mode == "stopkey" || mode == "stopsig") {
        Session r(argv[2], argv + 3);
        // the first block is on the wire: the pause after it has begun
        r.pump_until([&] { return !r.starts.empty(); });
        r.pump_for(100);
        auto t1 = Clock::now();
        if (mode == "stopkey") {
            ssize_t k = ::write(r.e.cm, "q", 1);
            (void)k;
        } else {
            // the terminal stops reading: its buffer and the program's fill
            r.slow_console = true;
            r.next_console_read = Clock::now() + std::chrono::hours(1);
            r.pump_for(int(env_num("BENCH_STALL_MS", 100)));
            t1 = Clock::now();
            ::kill(r.pid, SIGTERM);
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

// The first open's check that the port is nobody's terminal, against the
// number of processes: the kernel's answer (one child, whatever runs) and
// the /proc scan it replaces (one stat a process), side by side. Spawns the
// processes asked for (sleeping children), measures, and ends them by pid.
//   tty_check 300 5000      one line a count: µs a check by the kernel, by /proc, per process
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "serial/tty_use_linux.h"

namespace {

int processes() {
    int n = 0;
    FILE* p = ::popen("ls /proc | grep -c '^[0-9]'", "r");
    if (p != nullptr && std::fscanf(p, "%d", &n) != 1) n = 0;
    if (p != nullptr) ::pclose(p);
    return n;
}

template <class F>
double best_us(F f, int rounds) {
    double best = 1e18;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (us < best) best = us;
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    int master = -1, slave = -1;
    char name[64];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return 1;
    const int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    std::vector<pid_t> kids;
    std::printf("| processes | kernel µs a check | /proc µs a check | /proc µs a process |\n|---|---|---|---|\n");
    for (int a = 1; a < argc; ++a) {
        const int want = std::atoi(argv[a]);
        while (processes() < want) {
            pid_t k = ::fork();
            if (k == 0) {
                ::pause();
                ::_exit(0);
            }
            if (k < 0) break;
            kids.push_back(k);
        }
        const int n = processes();
        int sid = 0;
        std::string leader;
        if (linux_tty_use(fd, &sid, &leader) != OsTtyUse::FREE || linux_tty_use_by_proc(fd, &sid, &leader) != OsTtyUse::FREE)
            std::fprintf(stderr, "the pty was not found free\n");
        const double kernel = best_us([&] { linux_tty_use(fd, &sid, &leader); }, 50);
        const double proc = best_us([&] { linux_tty_use_by_proc(fd, &sid, &leader); }, 10);
        std::printf("| %d | %.0f | %.0f | %.2f |\n", n, kernel, proc, proc / n);
    }
    for (pid_t k : kids) ::kill(k, SIGKILL);
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    return 0;
}

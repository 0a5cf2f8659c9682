// Helpers for tests that drive a program on pseudo-terminals: spawn a child
// with a pty as its controlling terminal, collect what it writes, wait for it
// with a bound, and end it by pid on every path.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/vocabulary.h"

namespace testpty {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal pair; the test keeps both ends unless told otherwise.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty() {
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
        int fl = ::fcntl(master, F_GETFL);
        ::fcntl(master, F_SETFL, fl | O_NONBLOCK);
    }
    ~Pty() { close_master(); close_slave(); }
    void close_master() { if (master >= 0) ::close(master); master = -1; }
    void close_slave() { if (slave >= 0) ::close(slave); slave = -1; }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

// Reads what is there now from a non-blocking fd into out.
inline void drain(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) { out.append(buf, size_t(n)); continue; }
        return;
    }
}

// Polls the fds, appending to their strings, until done() or the time is up.
inline bool collect_until(std::vector<std::pair<int, std::string*>> fds, const std::function<bool()>& done,
                          std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
        for (auto& f : fds) drain(f.first, *f.second);
        if (done()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        std::vector<pollfd> pf;
        for (auto& f : fds) pf.push_back(pollfd{f.first, POLLIN, 0});
        ::poll(pf.data(), pf.size(), int(left < 20 ? left : 20));
    }
}

enum class Stdin { Tty, DevNull, Closed, Pipe };

// A child process whose controlling terminal is the slave of console.
struct Child {
    pid_t pid = -1;
    int stdin_pipe = -1;  // write end when Stdin::Pipe
    int stdout_pipe = -1; // read end when stdout goes to a pipe
    int stderr_pipe = -1; // read end when stderr goes to a pipe
    pid_t job = -1;       // Spawn::job: the program's own pid (pid is its shell's)
    int status = -1;
    double cpu_seconds = 0; // user + system time of the ended child

    ~Child() {
        kill_now();
        if (stdin_pipe >= 0) ::close(stdin_pipe);
        if (stdout_pipe >= 0) ::close(stdout_pipe);
        if (stderr_pipe >= 0) ::close(stderr_pipe);
    }

    // Ends the child by its pid if it is still running.
    void kill_now() {
        if (job > 0 && pid > 0) ::kill(job, SIGKILL);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }

    // True while the child has not ended (and not been waited for).
    bool running() {
        if (pid <= 0) return false;
        struct rusage ru{};
        if (::wait4(pid, &status, WNOHANG, &ru) != pid) return true;
        pid = -1;
        cpu_seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        return false;
    }

    // Waits for the exit; true with the status set, false on time-out.
    bool wait_exit(std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (pid > 0) {
            struct rusage ru{};
            pid_t r = ::wait4(pid, &status, WNOHANG, &ru);
            if (r == pid) {
                pid = -1;
                cpu_seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                              double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
                return true;
            }
            if (Clock::now() > end) return false;
            ::usleep(5000);
        }
        return true;
    }

    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }
};

// The state letter of a process (R, S, T for stopped, ...), or 0.
inline char process_state(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char buf[512] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(buf, ')'); // the name may hold anything
    return (n > 0 && close != nullptr && close[1] == ' ') ? close[2] : 0;
}

// How a child is started, named: Spawn().with(Stdin::Pipe).nobody().
struct Spawn {
    Stdin in = Stdin::Tty;
    bool as_nobody = false;      // root reads every file: run as someone who does not
    bool stdout_to_pipe = false; // stdout to a pipe the test reads (Child::stdout_pipe)
    bool stderr_to_pipe = false; // stderr likewise (Child::stderr_pipe)
    Spawn& with(Stdin s) { in = s; return *this; }
    Spawn& nobody() { as_nobody = true; return *this; }
    Spawn& stdout_pipe() { stdout_to_pipe = true; return *this; }
    Spawn& stderr_pipe() { stderr_to_pipe = true; return *this; }
    // Run as a job of a small job-control shell that leads the session, so
    // that a stop can be resumed (the process group is not orphaned); the
    // shell ends with the job's status. Child::job is the job's pid.
    bool as_job = false;
    Spawn& job() { as_job = true; return *this; }
    // As job(), but started in the background: the shell gives it the
    // terminal only on SIGUSR1, and sends no SIGCONT (bash's fg of a job
    // that runs).
    bool job_in_background = false;
    Spawn& background_job() { as_job = job_in_background = true; return *this; }
    // A new session without a controlling terminal: the pty is only stdin
    // and stdout (setsid nmea-replay).
    bool without_ctty = false;
    Spawn& no_ctty() { without_ctty = true; return *this; }
};

inline int g_job_slave = -1;
inline pid_t g_job_pid = -1;
inline void hand_over_terminal(int) { ::tcsetpgrp(g_job_slave, g_job_pid); }

// The job-control shell of Spawn::job, in the forked session leader: puts
// the job in a process group of its own in the foreground, reports its pid on
// report_fd, waits for it and ends as it ended.
inline void run_as_job(int slave, int report_fd, bool in_background) {
    pid_t job = ::fork();
    if (job == 0) {
        ::setpgid(0, 0);
        ::close(report_fd);
        return; // the caller goes on to exec the program
    }
    ::setpgid(job, job);
    ::signal(SIGTTOU, SIG_IGN);
    g_job_slave = slave;
    g_job_pid = job;
    if (in_background) ::signal(SIGUSR1, hand_over_terminal);
    else ::tcsetpgrp(slave, job);
    ssize_t w = ::write(report_fd, &job, sizeof job);
    (void)w;
    ::close(report_fd);
    int st = 0;
    while (::waitpid(job, &st, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(st)) ::_exit(WEXITSTATUS(st));
    ::signal(WTERMSIG(st), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(st));
    ::_exit(128 + WTERMSIG(st));
}

// Starts argv with console's slave as controlling terminal and stdout/stderr,
// stdin as asked, env entries added (or removed when the value is "\x01").
inline void spawn(Child& c, Pty& console, const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, const std::string& cwd = "",
                  const Spawn& how = Spawn()) {
    const Stdin in = how.in;
    const bool as_nobody = how.as_nobody, stdout_to_pipe = how.stdout_to_pipe, stderr_to_pipe = how.stderr_to_pipe;
    int p[2] = {-1, -1};
    if (in == Stdin::Pipe && ::pipe(p) != 0) return;
    int o[2] = {-1, -1};
    if (stdout_to_pipe && ::pipe(o) != 0) return;
    int e[2] = {-1, -1};
    if (stderr_to_pipe && ::pipe(e) != 0) return;
    int j[2] = {-1, -1};
    if (how.as_job && ::pipe(j) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        if (!how.without_ctty) ::ioctl(console.slave, TIOCSCTTY, 0);
        if (how.as_job) {
            ::close(j[0]);
            run_as_job(console.slave, j[1], how.job_in_background);
        }
        ::dup2(stdout_to_pipe ? o[1] : console.slave, 1);
        ::dup2(stderr_to_pipe ? e[1] : console.slave, 2);
        if (stdout_to_pipe) { ::close(o[0]); ::close(o[1]); }
        if (stderr_to_pipe) { ::close(e[0]); ::close(e[1]); }
        switch (in) {
        case Stdin::Tty: ::dup2(console.slave, 0); break;
        case Stdin::DevNull: { int n = ::open("/dev/null", O_RDONLY); ::dup2(n, 0); ::close(n); break; }
        case Stdin::Closed: ::close(0); break;
        case Stdin::Pipe: ::dup2(p[0], 0); ::close(p[0]); ::close(p[1]); break;
        }
        // Nothing of the test's own may leak into the child: a pty end
        // held open there would keep a device alive that a test closes.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        for (auto& kv : env) {
            if (kv.second == "\x01") ::unsetenv(kv.first.c_str());
            else ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
        }
        if (as_nobody && ::geteuid() == 0) { // root reads every file: be someone who does not
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    c.pid = pid;
    if (how.as_job) {
        ::close(j[1]);
        pid_t job = -1;
        if (::read(j[0], &job, sizeof job) == ssize_t(sizeof job)) c.job = job;
        ::close(j[0]);
    }
    if (stdout_to_pipe) {
        ::close(o[1]);
        ::fcntl(o[0], F_SETFL, ::fcntl(o[0], F_GETFL) | O_NONBLOCK);
        c.stdout_pipe = o[0];
    }
    if (stderr_to_pipe) {
        ::close(e[1]);
        ::fcntl(e[0], F_SETFL, ::fcntl(e[0], F_GETFL) | O_NONBLOCK);
        c.stderr_pipe = e[0];
    }
    if (in == Stdin::Pipe) {
        ::close(p[0]);
        c.stdin_pipe = p[1];
    }
}

using vocab::count_of;

// A scratch directory, removed with its files at the end of the test.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/nrtest.XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) {
            std::string cmd = "rm -rf '" + path + "'";
            int r = std::system(cmd.c_str());
            (void)r;
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const {
        FILE* f = std::fopen(file(name).c_str(), "wb");
        if (f == nullptr) return;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
};

// What the shell would read next from the terminal, after the program has
// ended: read by another process that takes the pty as its terminal, with
// the line discipline in key mode as a shell's line editor puts it (in line
// mode an unended line would not show).
inline std::string left_for_the_shell(Pty& tty) {
    int p[2];
    if (::pipe(p) != 0) return "<no pipe>";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        ::setsid();
        int fd = ::open(tty.path.c_str(), O_RDWR); // becomes its controlling terminal
        struct termios t{};
        if (fd < 0 || ::tcgetattr(fd, &t) != 0) ::_exit(1);
        t.c_lflag &= ~tcflag_t(ICANON | ECHO);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 1; // up to 100 ms for what is still on its way
        ::tcsetattr(fd, TCSANOW, &t);
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            if (::write(p[1], buf, size_t(n)) != n) break;
        ::_exit(0);
    }
    ::close(p[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    return got;
}

} // namespace testpty

// The text console on a POSIX terminal. See console.h for the contract.
//
// Output is gathered (backlog.h) and written where the program waits, finds
// a key, suspends or ends, through a description of stdout of our own that
// does not block: a terminal or pipe that stops reading never holds the
// replay, and the shell's own stdout keeps its flags. Keys are read through
// a non-blocking description of stdin of our own, told of by SIGIO, and
// parsed by keys.h with the time they arrived.
//
// One signal handler: stop requests, Ctrl+Z, SIGCONT and SIGIO only set a
// flag and poke a self-pipe, and the key test and the waits act on them.
// Every other signal that would end the process puts the terminal back and
// ends it as that signal says. The pause is one sleep on a timer.
#include "console/console.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include "console/backlog.h"
#include "console/keys.h"
#include "console/text.h"

namespace {

// How long a stop, a suspend or the end waits on an output that takes nothing.
constexpr int kOutputGraceMs = 100;
// At the end, input is read until it has been quiet this long (at most kDrainMaxMs).
constexpr int kQuietMs = 30;
constexpr int kDrainMaxMs = 500;
// While the terminal belongs to another job, a wait looks again this often.
constexpr int kForegroundCheckMs = 500;

volatile sig_atomic_t g_stop = 0;    // Ctrl+C, Ctrl+\, SIGTERM, SIGHUP
volatile sig_atomic_t g_suspend = 0; // Ctrl+Z
volatile sig_atomic_t g_resumed = 0; // SIGCONT
volatile sig_atomic_t g_input = 1;   // SIGIO: stdin may have something to read

struct Console {
    bool ready = false;
    bool exiting = false;

    // input
    int in = STDIN_FILENO;     // where keys are read
    bool in_own = false;       // in is our own non-blocking description
    bool tty_in = false;       // stdin is a terminal: keys are parsed
    bool controlling = false;  // ... our controlling terminal: job control applies
    bool in_closed = false;    // at its end or gone: no key ever comes
    bool async = false;        // SIGIO tells when input came
    bool foreground = false;   // the terminal is ours to read and set
    bool mode_set = false;     // our key mode is in force
    struct termios saved{};
    struct termios mine{};
    KeyParser keys;

    // output
    int out = STDOUT_FILENO;
    bool out_flags_set = false; // no own description: O_NONBLOCK set on stdout itself
    int out_saved_flags = 0;
    bool out_file = false;      // a regular file: written whole, never dropped
    bool out_tty = false;
    bool out_gone = false;
    bool err_same = false;      // stderr shows where stdout does
    bool mid_line = false;      // the last text did not end its line
    Backlog backlog;

    bool utf8 = false;
    bool title = false;
    std::string path;

    int wake[2] = {-1, -1}; // self-pipe: a signal wakes a wait
    int timer = -1;         // the deadline of a wait
};

Console C;

uint64_t now_ns() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
uint64_t now_ms() { return now_ns() / 1000000u; }

void poke(char why) {
    if (C.wake[1] >= 0) {
        ssize_t r = ::write(C.wake[1], &why, 1);
        (void)r;
    }
}

// Puts the terminal's mode and stdout's flags back; only calls that are
// safe in a signal handler. From the background too (SIGTTOU held off).
void restore_terminal() {
    if (C.mode_set) {
        sigset_t ttou, old;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        ::sigprocmask(SIG_BLOCK, &ttou, &old);
        ::tcsetattr(C.in, TCSANOW, &C.saved);
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        C.mode_set = false;
    }
    if (C.out_flags_set) {
        ::fcntl(STDOUT_FILENO, F_SETFL, C.out_saved_flags);
        C.out_flags_set = false;
    }
}

void on_signal(int sig) {
    const int saved_errno = errno;
    switch (sig) {
    case SIGINT:
    case SIGQUIT: // Ctrl+\ is this terminal's Ctrl+Break
    case SIGTERM:
    case SIGHUP: g_stop = 1; poke('s'); break;
    case SIGTSTP: g_suspend = 1; poke('z'); break;
    case SIGCONT: g_resumed = 1; poke('c'); break;
    case SIGIO: g_input = 1; break;
    default:
        // A signal that ends the process: the terminal first, then the end
        // the signal itself gives (SA_RESETHAND made it the default again),
        // so the exit status and a core dump stay true.
        restore_terminal();
        ::raise(sig);
        break;
    }
    errno = saved_errno;
}

void handle(int sig, int flags) {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    ::sigaction(sig, &sa, nullptr);
}

void install_signals() {
    // Without SA_RESTART: a wait returns at once.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT}) handle(sig, 0);
    handle(SIGIO, SA_RESTART); // only a note for the key test: interrupt nothing
    ::signal(SIGPIPE, SIG_IGN); // a closed stdout shows as EPIPE: a stop
    // Every other catchable signal whose default ends the process.
    const int deadly[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR,
                          SIGSYS,  SIGABRT, SIGSEGV, SIGBUS,    SIGFPE,  SIGILL,  SIGTRAP,
#ifdef SIGSTKFLT
                          SIGSTKFLT,
#endif
    };
    for (int sig : deadly) handle(sig, SA_RESETHAND | SA_NODEFER);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) handle(sig, SA_RESETHAND | SA_NODEFER);
}

void drain_wake() {
    char buf[64];
    while (C.wake[0] >= 0 && ::read(C.wake[0], buf, sizeof buf) > 0) {}
}

// ---- output ----------------------------------------------------------------

// Writes what the output takes now. A gone output (closed pipe, hung-up
// terminal) drops the rest and is a stop request.
void write_out() {
    while (!C.backlog.empty() && !C.out_gone) {
        ssize_t w = ::write(C.out, C.backlog.data(), C.backlog.size());
        if (w > 0) {
            C.backlog.consumed(size_t(w));
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return; // the output is full: later
        C.out_gone = true;
        C.backlog.consumed(C.backlog.size());
        if (!C.exiting) g_stop = 1;
    }
}

// As write_out, waiting up to ms for an output that takes nothing; what is
// left then is dropped.
void write_out_within(int ms) {
    const uint64_t end = now_ms() + uint64_t(ms);
    for (;;) {
        write_out();
        if (C.backlog.empty() || C.out_gone) return;
        uint64_t now = now_ms();
        if (now >= end) break;
        struct pollfd pf{C.out, POLLOUT, 0};
        ::poll(&pf, 1, int(end - now));
    }
    C.backlog.consumed(C.backlog.size());
}

void gather(const char* p, size_t n) {
    if (n == 0 || C.out_gone) return;
    C.backlog.add(p, n);
    C.mid_line = p[n - 1] != '\n';
}

void gather_title(const std::string& text) {
    if (!C.title) return;
    std::string seq = "\x1b]0;" + text + "\x07";
    C.backlog.add(seq.data(), seq.size());
}

// Our own description of an open standard stream, or -1.
int reopen(int fd, int flags) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::open(self.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void setup_output() {
    struct stat o{}, e{};
    bool have_o = ::fstat(STDOUT_FILENO, &o) == 0;
    C.err_same = have_o && ::fstat(STDERR_FILENO, &e) == 0 && o.st_dev == e.st_dev && o.st_ino == e.st_ino;
    C.out_tty = ::isatty(STDOUT_FILENO) != 0;
    if (have_o && S_ISREG(o.st_mode)) {
        C.out_file = true; // a file always takes everything: block on it, drop nothing
        C.backlog.set_limit(0);
        return;
    }
    int fd = reopen(STDOUT_FILENO, O_WRONLY);
    if (fd >= 0) {
        C.out = fd;
        return;
    }
    // A socket or a terminal we may not open again: stdout's own flags,
    // put back with the terminal.
    int fl = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (fl >= 0 && ::fcntl(STDOUT_FILENO, F_SETFL, fl | O_NONBLOCK) == 0) {
        C.out_saved_flags = fl;
        C.out_flags_set = true;
    }
}

bool title_capable_term() {
    if (!C.out_tty) return false;
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return false;
    static const char* const known[] = {"xterm", "rxvt", "screen", "tmux", "alacritty", "foot",
                                        "kitty", "vte", "gnome", "konsole", "putty", "wezterm"};
    for (const char* k : known)
        if (std::strncmp(term, k, std::strlen(k)) == 0) return true;
    return false;
}

// ---- input -------------------------------------------------------------------

void apply_mode() {
    if (!C.tty_in || C.mode_set || !C.foreground) return;
    if (::tcsetattr(C.in, TCSANOW, &C.mine) == 0) C.mode_set = true;
}

// Whether the terminal is ours. Asked at READY, after SIGCONT, and at each
// wait while it is not: bash's fg of a running job sends no SIGCONT.
void refresh_foreground() {
    bool fg = !C.tty_in || !C.controlling || ::tcgetpgrp(C.in) == ::getpgrp();
    if (fg && !C.foreground) g_input = 1; // what was typed meanwhile is read now
    C.foreground = fg;
    apply_mode();
}

bool keys_can_come() { return !C.in_closed && C.foreground; }

void setup_input() {
    C.tty_in = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &C.saved) == 0;
    // A terminal that is not the controlling one (setsid) is no one else's
    // to read: no job control stands in the way.
    C.controlling = C.tty_in && ::tcgetsid(STDIN_FILENO) == ::getsid(0);
    int fd = reopen(STDIN_FILENO, O_RDONLY);
    if (fd >= 0) {
        C.in = fd;
        C.in_own = true;
        // SIGIO on our own description: nothing of the shell's stdin changes.
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0 && ::fcntl(fd, F_SETOWN, ::getpid()) == 0 && ::fcntl(fd, F_SETFL, fl | O_ASYNC) == 0)
            C.async = true;
    }
    if (C.tty_in) {
        C.mine = C.saved;
        C.mine.c_lflag &= ~tcflag_t(ICANON); // keys one at a time,
        C.mine.c_lflag &= ~tcflag_t(ECHO);   // unseen,
        C.mine.c_lflag &= ~tcflag_t(ECHONL);
        C.mine.c_lflag |= ISIG;              // Ctrl+C and Ctrl+Z stay signals,
        C.mine.c_iflag &= ~tcflag_t(IXON);   // Ctrl+S and Ctrl+Q are keys, not flow control
        C.mine.c_iflag &= ~tcflag_t(IXOFF);
        C.mine.c_cc[VMIN] = 0;
        C.mine.c_cc[VTIME] = 0;
    }
}

// Reads what has come, with its time of arrival.
void pump_input() {
    if (!keys_can_come()) return;
    if (C.async) {
        if (!g_input) return; // nothing arrived since the last read
        g_input = 0;          // cleared before reading: a later arrival sets it again
    }
    if (!C.in_own) { // stdin itself may block: look first
        struct pollfd pf{C.in, POLLIN, 0};
        if (::poll(&pf, 1, 0) <= 0 || pf.revents == 0) return;
        if (pf.revents & POLLNVAL) { C.in_closed = true; return; }
    }
    unsigned char buf[512];
    for (;;) {
        ssize_t n = ::read(C.in, buf, sizeof buf);
        if (n > 0) {
            const uint64_t at = now_ms();
            for (ssize_t i = 0; i < n; ++i) {
                if (C.tty_in) C.keys.feed(buf[i], at);
                else C.keys.key();
            }
            if (!C.in_own) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // A terminal in key mode reads 0 when nothing is there (a hang-up
        // shows in the wait's poll); anything else has ended for good.
        if (n == 0 && C.tty_in) return;
        C.in_closed = true;
        return;
    }
}

bool key_waiting() {
    pump_input();
    if (C.keys.esc_due() != 0) C.keys.settle(now_ms());
    return C.keys.has_key();
}

// At the end: what was typed is read and dropped until the input has been
// quiet a moment, so that none of it (a long paste) reaches the shell.
void swallow_input() {
    if (!C.tty_in || !C.mode_set) return;
    const uint64_t end = now_ms() + kDrainMaxMs;
    unsigned char buf[512];
    for (;;) {
        struct pollfd pf{C.in, POLLIN, 0};
        uint64_t now = now_ms();
        if (now >= end) break;
        int wait = int(end - now) < kQuietMs ? int(end - now) : kQuietMs;
        if (::poll(&pf, 1, wait) <= 0) break;
        if (::read(C.in, buf, sizeof buf) <= 0) break;
    }
    ::tcflush(C.in, TCIFLUSH);
}

// ---- waking and ending ---------------------------------------------------

void suspend() {
    write_out_within(kOutputGraceMs);
    restore_terminal();
    // Stop as Ctrl+Z asks, with the default action: in an orphaned process
    // group (the program leads its session, its shell is gone) the kernel
    // drops it, since nobody could resume the program, and the replay goes on.
    struct sigaction dfl{}, mine{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGTSTP, &dfl, &mine);
    ::raise(SIGTSTP);
    ::sigaction(SIGTSTP, &mine, nullptr);
    g_resumed = 1;
}

// Acts on what the signal handlers noted; cheap when nothing happened, as
// it runs at every key test.
void service() {
    if (!g_stop && !g_suspend && !g_resumed) return;
    drain_wake();
    if (g_stop) std::exit(CONSOLE_EXIT_STOP);
    if (g_suspend) {
        g_suspend = 0;
        suspend();
    }
    if (g_resumed) {
        g_resumed = 0;
        C.foreground = false;
        refresh_foreground();
    }
    if (g_stop) std::exit(CONSOLE_EXIT_STOP);
}

void at_exit() {
    C.exiting = true;
    if (C.out_tty && C.mid_line) gather("\n", 1); // the shell's prompt on a line of its own
    gather_title("(Inactive " + CONSOLE_TITLE_TEXT(C.path, C.utf8) + ")");
    if (C.title) C.backlog.add("\x1b[23;0t", 7); // give back the title pushed at the start
    write_out_within(kOutputGraceMs);
    swallow_input();
    restore_terminal();
}

// Sleeps until deadline (monotonic ns), writing gathered output as the
// output takes it and reading keys as they come. With until_key it ends
// early once a key is waiting. Returns whether one is.
bool wait_until(uint64_t deadline, bool until_key) {
    write_out();
    bool timer_armed = false;
    if (C.timer >= 0) {
        struct itimerspec its{};
        its.it_value.tv_sec = time_t(deadline / 1000000000u);
        its.it_value.tv_nsec = long(deadline % 1000000000u);
        timer_armed = ::timerfd_settime(C.timer, TFD_TIMER_ABSTIME, &its, nullptr) == 0;
    }
    for (;;) {
        service();
        if (!C.foreground) refresh_foreground();
        if (until_key && key_waiting()) {
            write_out();
            return true;
        }
        if (!until_key) pump_input(); // keys keep the time they came
        uint64_t now = now_ns();
        if (now >= deadline) return C.keys.has_key();

        // What the wait sleeps on; each slot's place, or -1 when not asked.
        struct pollfd pf[4];
        nfds_t n = 0;
        auto add = [&](int fd, short events) {
            pf[n] = {fd, events, 0};
            return int(n++);
        };
        add(C.wake[0], POLLIN);
        const int at_timer = timer_armed ? add(C.timer, POLLIN) : -1;
        const int at_in = keys_can_come() ? add(C.in, POLLIN) : -1;
        const int at_out = (!C.backlog.empty() && !C.out_gone) ? add(C.out, POLLOUT) : -1;

        // Without the timer the wait has a timeout of its own; a pending
        // Esc and a terminal in another job's hands wake it earlier.
        uint64_t wake_at = timer_armed ? 0 : deadline;
        uint64_t due = until_key && C.keys.esc_due() != 0 ? C.keys.esc_due() * 1000000u : 0;
        if (due != 0 && (wake_at == 0 || due < wake_at)) wake_at = due;
        if (!C.foreground) {
            uint64_t look = now + uint64_t(kForegroundCheckMs) * 1000000u;
            if (wake_at == 0 || look < wake_at) wake_at = look;
        }
        struct timespec ts{};
        if (wake_at != 0) {
            uint64_t left = wake_at > now ? wake_at - now : 0;
            ts.tv_sec = time_t(left / 1000000000u);
            ts.tv_nsec = long(left % 1000000000u);
        }
        int r = ::ppoll(pf, n, wake_at != 0 ? &ts : nullptr, nullptr);
        if (r <= 0) continue;
        if (pf[0].revents != 0) drain_wake();
        if (at_timer >= 0 && pf[at_timer].revents != 0) {
            uint64_t ticks;
            ssize_t got = ::read(C.timer, &ticks, sizeof ticks);
            (void)got;
        }
        if (at_in >= 0 && pf[at_in].revents != 0) {
            g_input = 1; // read at once, whatever SIGIO said
            if (C.tty_in && (pf[at_in].revents & (POLLHUP | POLLERR | POLLNVAL))) C.in_closed = true;
        }
        if (at_out >= 0 && pf[at_out].revents != 0) write_out();
    }
}

void ensure_open(int fd, int flags) {
    if (::fcntl(fd, F_GETFD) >= 0) return;
    int n = ::open("/dev/null", flags);
    if (n >= 0 && n != fd) {
        ::dup2(n, fd);
        ::close(n);
    }
}

std::string program_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "nmea-replay";
    return std::string(buf, size_t(n));
}

} // namespace

void CONSOLE_READY() {
    if (C.ready) return;
    C.ready = true;

    // A closed standard stream would hand its number to the next open file:
    // park them on /dev/null, where a closed stdin reads as "no key ever".
    ensure_open(STDIN_FILENO, O_RDONLY);
    ensure_open(STDOUT_FILENO, O_WRONLY);
    ensure_open(STDERR_FILENO, O_WRONLY);

    std::setlocale(LC_CTYPE, "");
    const char* cs = nl_langinfo(CODESET);
    C.utf8 = cs != nullptr && (strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "utf8") == 0);

    if (::pipe2(C.wake, O_NONBLOCK | O_CLOEXEC) != 0) C.wake[0] = C.wake[1] = -1;
    C.timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);

    setup_output();
    setup_input();
    C.path = program_path();
    C.title = title_capable_term();

    // The restore is registered with the configure.
    install_signals();
    std::atexit(at_exit);
    refresh_foreground();
    if (C.title) C.backlog.add("\x1b[22;0t", 7); // keep the terminal's own title on its stack
    gather_title(CONSOLE_TITLE_TEXT(C.path, C.utf8));
}

void CONSOLE_PRINTF(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ConsoleText text(fmt, ap, C.utf8);
    va_end(ap);
    gather(text.data(), text.size());
    if (C.out_file && C.backlog.size() > 64 * 1024) write_out(); // a file takes it all: keep memory small
}

void CONSOLE_REPORT(const char* line) {
    std::string s;
    if (C.err_same) {
        // The same screen or file: in line with the console's own text.
        if (C.mid_line) s = "\n";
        s += line;
        s += '\n';
        gather(s.data(), s.size());
        write_out();
        return;
    }
    write_out();
    s = std::string(line) + "\n";
    const char* p = s.data();
    size_t n = s.size();
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w > 0) { p += w; n -= size_t(w); continue; }
        if (w < 0 && errno == EINTR) continue;
        break; // a failing stderr loses an explanation, nothing more
    }
}

bool CONSOLE_KBHIT() {
    service();
    if (!key_waiting()) return false;
    write_out(); // what led up to the key is shown before the program acts on it
    return true;
}

void CONSOLE_IDLE(uint32_t ms) { wait_until(now_ns() + uint64_t(ms) * 1000000u, false); }

bool CONSOLE_WAIT(uint32_t ms, bool until_key) {
    bool key = wait_until(now_ns() + uint64_t(ms) * 1000000u, until_key);
    return key || key_waiting();
}

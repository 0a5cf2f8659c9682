// The text console on a POSIX terminal. See console.h for the contract.
//
// Signals only set flags and poke a self-pipe; the key test and the waits
// act on them (stop, suspend, resume), so nothing unsafe runs in a handler
// and a wait wakes at once. Keys are read into a small queue of our own,
// which is how a key can be tested without being consumed.
#include "console/console.h"
#include "console/text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <langinfo.h>
#include <clocale>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;    // Ctrl+C, Ctrl+\, SIGTERM, SIGHUP
volatile sig_atomic_t g_suspend = 0; // Ctrl+Z
volatile sig_atomic_t g_resumed = 0; // SIGCONT
volatile sig_atomic_t g_input = 1;   // SIGIO: stdin may have something to read
int g_wake[2] = {-1, -1};            // self-pipe: a signal wakes a wait

bool g_ready = false;
bool g_exiting = false;
bool g_tty_in = false;   // stdin is a terminal: keys are parsed
bool g_in_closed = false;// stdin at end or gone: no key ever comes
bool g_mode_set = false; // our input mode is in force on the terminal
bool g_out_gone = false; // stdout can no longer be written
bool g_utf8 = false;     // locale charset is UTF-8: Latin-1 is converted
bool g_title = false;    // stdout takes the title sequence
bool g_mid_line = false; // the console's last text did not end its line
struct termios g_saved{};
struct termios g_mine{};
std::string g_path;

constexpr size_t kKeyQueue = 64;
unsigned char g_keys[kKeyQueue];
size_t g_nkeys = 0;

// An escape sequence read in part: a lone Esc or the start of a cursor key.
std::string g_esc;
Clock::time_point g_esc_since;
constexpr auto kLoneEsc = std::chrono::milliseconds(25);
constexpr auto kStaleSeq = std::chrono::milliseconds(200);

void on_stop(int) {
    g_stop = 1;
    if (g_wake[1] >= 0) { ssize_t r = ::write(g_wake[1], "s", 1); (void)r; }
}
void on_tstp(int) {
    g_suspend = 1;
    if (g_wake[1] >= 0) { ssize_t r = ::write(g_wake[1], "z", 1); (void)r; }
}
void on_io(int) { g_input = 1; }
void on_cont(int) {
    g_resumed = 1;
    if (g_wake[1] >= 0) { ssize_t r = ::write(g_wake[1], "c", 1); (void)r; }
}

// Without SA_RESTART by default: a blocked console write returns EINTR, so a
// stop is not held up by it.
void handle(int sig, void (*fn)(int), int flags = 0) {
    struct sigaction sa{};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    ::sigaction(sig, &sa, nullptr);
}

// The one raw write path to stdout: retries EINTR and partial writes; a
// stdout that is gone (closed pipe, hung-up terminal) becomes a stop request.
void out_raw(const char* p, size_t n) {
    while (n > 0 && !g_out_gone) {
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w > 0) { p += w; n -= size_t(w); continue; }
        if (w < 0 && errno == EINTR) {
            if (g_stop && !g_exiting) std::exit(CONSOLE_EXIT_STOP);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pf{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&pf, 1, 100);
            continue;
        }
        g_out_gone = true;
        if (!g_exiting) g_stop = 1;
    }
}

// Whether we own the terminal; asked again after every SIGCONT, which job
// control sends on fg and bg alike, not once per key test.
bool g_foreground = false;
bool ask_foreground() { return g_foreground = ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }
bool foreground() { return g_foreground; }

void apply_mode() {
    if (!g_tty_in || !ask_foreground()) return;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &g_mine) == 0) g_mode_set = true;
}

// Puts the terminal back as it was; unread input is discarded so that no key
// meant for us reaches the shell. Works from the background too.
void restore_mode() {
    if (!g_mode_set) return;
    struct sigaction old{}, ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGTTOU, &ign, &old);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    ::sigaction(SIGTTOU, &old, nullptr);
    g_mode_set = false;
}

// Input notification: the kernel raises SIGIO when stdin gets data, so the
// key test, run once per character, needs no system call while nothing was
// typed. Without it (stdin that cannot notify) every key test polls.
bool g_async = false;    // O_ASYNC is in force on stdin
int g_saved_fl = 0;      // stdin's file status flags before
int g_saved_owner = 0;   // and its SIGIO owner
void apply_async() {
    if (g_in_closed || g_async) return;
    int fl = ::fcntl(STDIN_FILENO, F_GETFL);
    if (fl < 0) return;
    g_saved_fl = fl;
    g_saved_owner = ::fcntl(STDIN_FILENO, F_GETOWN);
    if (::fcntl(STDIN_FILENO, F_SETOWN, ::getpid()) != 0) return;
    if (::fcntl(STDIN_FILENO, F_SETFL, fl | O_ASYNC) != 0) {
        ::fcntl(STDIN_FILENO, F_SETOWN, g_saved_owner);
        return;
    }
    g_async = true;
    g_input = 1; // whatever came before is read at the next key test
}
// stdin's description is shared with the shell: put its flags back.
void restore_async() {
    if (!g_async) return;
    ::fcntl(STDIN_FILENO, F_SETFL, g_saved_fl);
    ::fcntl(STDIN_FILENO, F_SETOWN, g_saved_owner);
    g_async = false;
}

void set_title(const std::string& title) {
    if (!g_title) return;
    std::string seq = "\x1b]0;" + title + "\x07";
    out_raw(seq.data(), seq.size());
}

// Title text from a path: control characters (C0, DEL, C1, also C1 written
// in UTF-8) and broken UTF-8 become '?', so the path cannot end the sequence.
std::string clean_for_title(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) { r += '?'; continue; }
        if (c < 0x80) { r += char(c); continue; }
        if (!g_utf8) { r += (c < 0xA0) ? '?' : char(c); continue; }
        size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) ok = false; // U+0080..U+009F
        if (!ok) { r += '?'; continue; }
        r.append(s, i, len);
        i += len - 1;
    }
    return r;
}

bool title_capable_term() {
    if (!::isatty(STDOUT_FILENO)) return false;
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return false;
    static const char* const known[] = {"xterm", "rxvt", "screen", "tmux", "alacritty", "foot",
                                        "kitty", "vte", "gnome", "konsole", "putty", "wezterm"};
    for (const char* k : known)
        if (std::strncmp(term, k, std::strlen(k)) == 0) return true;
    return false;
}

void at_exit() {
    g_exiting = true;
    restore_async();
    restore_mode();
    set_title("(Inactive " + clean_for_title(g_path) + ")");
}

struct timespec timespec_of(Clock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

void drain_wake() {
    if (g_wake[0] < 0) return;
    char buf[64];
    while (::read(g_wake[0], buf, sizeof buf) > 0) {}
}

// Acts on what the signal handlers noted. Cheap when nothing happened: it is
// called once per character of the replay.
void service() {
    if (!g_stop && !g_suspend && !g_resumed) return;
    drain_wake();
    if (g_stop) std::exit(CONSOLE_EXIT_STOP);
    if (g_suspend) {
        g_suspend = 0;
        restore_async();
        restore_mode();
        // SIGSTOP, not a re-raised SIGTSTP: the kernel drops SIGTSTP for an
        // orphaned process group (started by a session leader, a service
        // manager), and the user asked for a stop.
        ::raise(SIGSTOP); // stops here until fg/bg
        g_resumed = 1;
    }
    if (g_resumed) {
        g_resumed = 0;
        apply_mode();
        apply_async();
    }
    if (g_stop) std::exit(CONSOLE_EXIT_STOP);
}

void push_key(unsigned char c) {
    if (g_nkeys < kKeyQueue) g_keys[g_nkeys++] = c; // typed past 64: dropped
}

// Terminal input: cursor and page keys (CSI and SS3 sequences) are dropped,
// everything else is a key. A lone Esc is told apart by the pause after it.
void feed_tty(unsigned char c) {
    if (g_esc.empty()) {
        if (c == 0x1B) {
            g_esc.assign(1, char(c));
            g_esc_since = Clock::now();
        } else {
            push_key(c);
        }
        return;
    }
    if (g_esc.size() == 1) {
        if (c == '[' || c == 'O') { g_esc += char(c); return; }
        g_esc.clear();
        push_key(0x1B); // Esc followed by an ordinary key: both are keys
        feed_tty(c);
        return;
    }
    if (g_esc[1] == 'O') { g_esc.clear(); return; } // SS3 has one final byte
    if (c >= 0x40 && c <= 0x7E) { g_esc.clear(); return; }
    if (c >= 0x20 && c <= 0x3F && g_esc.size() < 32) { g_esc += char(c); return; }
    g_esc.clear(); // not a sequence after all: start over with this byte
    feed_tty(c);
}

void pump_input() {
    if (g_in_closed) return;
    if (g_tty_in && !foreground()) return; // reading would stop us (SIGTTIN)
    if (g_async) {
        if (!g_input) return; // nothing arrived since the last read
        g_input = 0;          // cleared before reading: a later arrival sets it again
    }
    struct pollfd pf{STDIN_FILENO, POLLIN, 0};
    int pr = ::poll(&pf, 1, 0);
    if (pr < 0) { g_input = 1; return; } // interrupted: look again next time
    if (pf.revents == 0) return;
    if (pf.revents & POLLNVAL) { g_in_closed = true; return; }
    unsigned char buf[256];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
        if (errno == EINTR) g_input = 1;
        else if (errno != EAGAIN && errno != EWOULDBLOCK) g_in_closed = true;
        return;
    }
    if (n == 0) {
        // end of input for good: never poll it again
        if (!g_tty_in || (pf.revents & (POLLHUP | POLLERR))) g_in_closed = true;
        return;
    }
    if (size_t(n) == sizeof buf) g_input = 1; // more may be waiting
    for (ssize_t i = 0; i < n; ++i) {
        if (g_tty_in) feed_tty(buf[i]);
        else push_key(buf[i]);
    }
}

void settle_escape() {
    if (g_esc.empty()) return;
    auto age = Clock::now() - g_esc_since;
    if (g_esc.size() == 1 && age >= kLoneEsc) {
        g_esc.clear();
        push_key(0x1B);
    } else if (g_esc.size() > 1 && age >= kStaleSeq) {
        g_esc.clear();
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
    if (g_ready) return;
    g_ready = true;

    // A closed standard stream would hand its number to the next open file:
    // park them on /dev/null, where a closed stdin reads as "no key ever".
    ensure_open(STDIN_FILENO, O_RDONLY);
    ensure_open(STDOUT_FILENO, O_WRONLY);
    ensure_open(STDERR_FILENO, O_WRONLY);

    std::setlocale(LC_CTYPE, "");
    const char* cs = nl_langinfo(CODESET);
    g_utf8 = cs != nullptr && (strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "utf8") == 0);

    if (::pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) g_wake[0] = g_wake[1] = -1;
    handle(SIGINT, on_stop);
    handle(SIGQUIT, on_stop); // Ctrl+\ is this terminal's Ctrl+Break
    handle(SIGTERM, on_stop);
    handle(SIGHUP, on_stop);
    handle(SIGTSTP, on_tstp);
    handle(SIGCONT, on_cont);
    handle(SIGIO, on_io, SA_RESTART); // only a note for the key test: interrupt nothing
    ::signal(SIGPIPE, SIG_IGN); // a closed stdout shows as EPIPE: a stop

    g_path = program_path();
    g_title = title_capable_term();

    g_tty_in = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &g_saved) == 0;
    if (g_tty_in) {
        g_mine = g_saved;
        g_mine.c_lflag &= ~(ICANON | ECHO | ECHONL); // keys one at a time, unseen
        g_mine.c_lflag |= ISIG;                      // Ctrl+C and Ctrl+Z stay signals
        g_mine.c_cc[VMIN] = 0;
        g_mine.c_cc[VTIME] = 0;
    }
    // The restore is registered with the configure.
    std::atexit(at_exit);
    apply_mode();
    apply_async();
    set_title(clean_for_title(g_path));
}

void CONSOLE_PRINTF(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ConsoleText text(fmt, ap, g_utf8);
    va_end(ap);
    out_raw(text.data(), text.size());
    if (text.size() > 0) g_mid_line = text.data()[text.size() - 1] != '\n';
}

void CONSOLE_REPORT(const char* line) {
    std::string s;
    struct stat o{}, e{};
    bool same = ::fstat(STDOUT_FILENO, &o) == 0 && ::fstat(STDERR_FILENO, &e) == 0 && o.st_dev == e.st_dev &&
                o.st_ino == e.st_ino;
    if (same && g_mid_line) {
        s = "\n";
        g_mid_line = false;
    }
    s += line;
    s += '\n';
    const char* p = s.data();
    size_t n = s.size();
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w > 0) { p += w; n -= size_t(w); continue; }
        if (w < 0 && errno == EINTR) continue;
        break; // stderr is only for explanations: never wait on it
    }
}

bool CONSOLE_KBHIT() {
    service();
    if (g_nkeys > 0) return true;
    pump_input();
    settle_escape();
    return g_nkeys > 0;
}

void CONSOLE_IDLE(uint32_t ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // poll() lets a long timeout run late by a thousandth of it (1.2 ms on
    // a pause): it sleeps on the self-pipe to a few ms before the deadline,
    // and a plain sleep, which has no such slack, takes the rest.
    const auto kFine = std::chrono::milliseconds(5);
    for (;;) {
        service();
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return;
        if (left > 2 * kFine && g_wake[0] >= 0) {
            struct timespec ts = timespec_of(left - kFine);
            struct pollfd pf{g_wake[0], POLLIN, 0};
            if (::ppoll(&pf, 1, &ts, nullptr) > 0) drain_wake(); // a signal wakes it through the pipe
        } else {
            struct timespec ts = timespec_of(left);
            ::nanosleep(&ts, nullptr); // a signal interrupts it (EINTR)
        }
    }
}

bool CONSOLE_WAIT(uint32_t ms, bool until_key) {
    if (!until_key) {
        CONSOLE_IDLE(ms);
        return CONSOLE_KBHIT();
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (CONSOLE_KBHIT()) return true; // acts on stop requests too
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        // A lone Esc becomes a key once its pause has passed: wake for it.
        if (!g_esc.empty()) left = std::min<Clock::duration>(left, kLoneEsc);
        bool keys_can_come = !g_in_closed && (!g_tty_in || foreground());
        struct pollfd pf[2] = {{g_wake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        struct timespec ts = timespec_of(left);
        int n = ::ppoll(pf, keys_can_come ? 2 : 1, &ts, nullptr);
        if (n > 0 && (pf[1].revents != 0)) g_input = 1; // read at the key test, whatever SIGIO said
        if (n > 0 && pf[0].revents != 0) drain_wake();
    }
}

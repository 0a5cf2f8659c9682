// The console's primitives on a Linux terminal. See console_os.h.
//
// stdout and stderr are each written through a description of their own
// (/proc/self/fd/N, O_NONBLOCK), so a terminal or pipe that stops reading
// never holds the replay and the shell's streams keep their flags; a
// regular file is written directly and whole. A socket (journald's stream)
// cannot be opened again: stderr's is sent to with MSG_DONTWAIT. Keys are
// read through a non-blocking description of stdin of our own (of /dev/tty
// where stdin is the data), which also tells of input by SIGIO.
//
// One signal handler: stop requests, Ctrl+Z, SIGCONT and SIGIO only set a
// flag (all but SIGIO also poke a self-pipe that wakes the wait). Every other
// signal that would end the process puts the terminal back, calls the
// program's hook and ends the process as that signal says.
#include "console/console_os.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "console/text.h"
#include "wait/wait.h"

namespace {

// At the end, input is read until it has been quiet this long (at most kDrainMaxMs).
constexpr int kQuietMs = 30;
constexpr uint64_t kDrainMaxMs = 500;

volatile sig_atomic_t g_stop = 0;    // Ctrl+C, Ctrl+\, SIGTERM, SIGHUP
volatile sig_atomic_t g_suspend = 0; // Ctrl+Z
volatile sig_atomic_t g_resumed = 0; // SIGCONT
volatile sig_atomic_t g_input = 1;   // SIGIO: stdin may have something to read
volatile sig_atomic_t g_resized = 0; // SIGWINCH: the terminal's columns changed
void (*volatile g_deadly_hook)() = nullptr;

struct Os {
    // input
    int in = STDIN_FILENO;    // where keys are read
    bool in_own = false;      // in is our own non-blocking description
    bool tty_in = false;      // stdin is a terminal
    bool controlling = false; // ... our controlling terminal: job control applies
    bool in_fired = false;    // the wait said input came
    bool mode_set = false;    // our key mode is in force
    struct termios saved{};
    struct termios mine{};

    // output
    int out = STDOUT_FILENO;
    bool out_flags_set = false; // no own description: O_NONBLOCK set on stdout itself
    int out_saved_flags = 0;
    int err = STDERR_FILENO;
    enum class ErrWay : uint8_t { WRITE, SEND, POLL } err_way = ErrWay::WRITE;

    bool utf8 = false;
    bool title = false;
    bool title_pushed = false;
    std::string path;

    int wake[2] = {-1, -1}; // self-pipe: a signal wakes the wait
};

Os S;

void poke() {
    if (S.wake[1] >= 0) {
        const char c = 0;
        ssize_t r = ::write(S.wake[1], &c, 1);
        (void)r;
    }
}

// Puts the terminal's mode and stdout's flags back; only calls that are
// safe in a signal handler. From the background too (SIGTTOU held off).
void restore_terminal() {
    if (S.mode_set) {
        sigset_t ttou, old;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        ::sigprocmask(SIG_BLOCK, &ttou, &old);
        ::tcsetattr(S.in, TCSANOW, &S.saved);
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        S.mode_set = false;
    }
    if (S.out_flags_set) {
        ::fcntl(STDOUT_FILENO, F_SETFL, S.out_saved_flags);
        S.out_flags_set = false;
    }
}

void on_signal(int sig) {
    const int saved_errno = errno;
    switch (sig) {
    case SIGINT:
    case SIGQUIT: // Ctrl+\ is this terminal's Ctrl+Break
    case SIGTERM:
    case SIGHUP: g_stop = 1; poke(); break;
    case SIGTSTP: g_suspend = 1; poke(); break;
    case SIGCONT: g_resumed = 1; poke(); break;
    case SIGIO: g_input = 1; break;
    case SIGWINCH: g_resized = 1; poke(); break;
    default:
        // A signal that ends the process: the terminal first, then the
        // program's hook, then the end the signal itself gives (SA_RESETHAND
        // made it the default again), so the status and a core stay true.
        restore_terminal();
        if (g_deadly_hook != nullptr) g_deadly_hook();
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
    ::signal(SIGPIPE, SIG_IGN); // a closed stdout shows as EPIPE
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

// Our own description of an open standard stream, or -1.
int reopen(int fd, int flags) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::open(self.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void setup_output(ConsoleOsFacts& f) {
    struct stat o{}, e{};
    const bool have_o = ::fstat(STDOUT_FILENO, &o) == 0;
    f.err_same = have_o && ::fstat(STDERR_FILENO, &e) == 0 && o.st_dev == e.st_dev && o.st_ino == e.st_ino;
    f.out_terminal = ::isatty(STDOUT_FILENO) != 0;
    if (have_o && S_ISREG(o.st_mode)) {
        f.keep_all = true; // a file always takes everything: block on it, drop nothing
        return;
    }
    int fd = reopen(STDOUT_FILENO, O_WRONLY);
    if (fd >= 0) {
        S.out = fd;
        return;
    }
    // A socket or a terminal we may not open again: stdout's own flags,
    // put back with the terminal.
    int fl = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (fl >= 0 && ::fcntl(STDOUT_FILENO, F_SETFL, fl | O_NONBLOCK) == 0) {
        S.out_saved_flags = fl;
        S.out_flags_set = true;
    }
}

// stderr's way: a file whole, a socket sent to without waiting, anything
// else through a description of its own; one that cannot be opened again is
// written only while poll says it has room, a pipe's atomic piece at a time.
void setup_error(ConsoleOsFacts& f) {
    struct stat e{};
    const bool have = ::fstat(STDERR_FILENO, &e) == 0;
    f.err_terminal = ::isatty(STDERR_FILENO) != 0;
    const char* term = std::getenv("TERM");
    f.err_moves = f.err_terminal && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
    if (have && S_ISREG(e.st_mode)) {
        f.err_keep_all = true;
        return;
    }
    if (have && S_ISSOCK(e.st_mode)) {
        S.err_way = Os::ErrWay::SEND;
        return;
    }
    const int fd = reopen(STDERR_FILENO, O_WRONLY);
    if (fd >= 0) S.err = fd;
    else S.err_way = Os::ErrWay::POLL;
}

bool title_capable_term(bool out_tty) {
    if (!out_tty) return false;
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return false;
    static const char* const known[] = {"xterm", "rxvt", "screen", "tmux", "alacritty", "foot",
                                        "kitty", "vte", "gnome", "konsole", "putty", "wezterm"};
    for (const char* k : known)
        if (std::strncmp(term, k, std::strlen(k)) == 0) return true;
    return false;
}

// Where keys come from: stdin, or, where stdin carries the data, the
// controlling terminal; without one no key ever comes.
int key_input(bool stdin_is_data, ConsoleOsFacts& f) {
    if (!stdin_is_data) return reopen(STDIN_FILENO, O_RDONLY);
    const int fd = ::open("/dev/tty", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) f.in_none = true;
    return fd;
}

void setup_input(bool stdin_is_data, ConsoleOsFacts& f) {
    const int fd = key_input(stdin_is_data, f);
    const int tty = stdin_is_data ? fd : STDIN_FILENO;
    S.in = tty;
    S.tty_in = tty >= 0 && ::isatty(tty) && ::tcgetattr(tty, &S.saved) == 0;
    // A terminal that is not the controlling one (setsid) is no one else's
    // to read: no job control stands in the way.
    S.controlling = S.tty_in && ::tcgetsid(tty) == ::getsid(0);
    if (fd >= 0) {
        S.in = fd;
        S.in_own = true;
        // SIGIO on our own description: nothing of the shell's stdin changes.
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0 && ::fcntl(fd, F_SETOWN, ::getpid()) == 0) ::fcntl(fd, F_SETFL, fl | O_ASYNC);
    }
    if (S.tty_in) {
        S.mine = S.saved;
        S.mine.c_lflag &= ~tcflag_t(ICANON); // keys one at a time,
        S.mine.c_lflag &= ~tcflag_t(ECHO);   // unseen,
        S.mine.c_lflag &= ~tcflag_t(ECHONL);
        S.mine.c_lflag |= ISIG;              // Ctrl+C and Ctrl+Z stay signals,
        S.mine.c_iflag &= ~tcflag_t(IXON);   // Ctrl+S and Ctrl+Q are keys, not flow control
        S.mine.c_iflag &= ~tcflag_t(IXOFF);
        S.mine.c_cc[VMIN] = 0;
        S.mine.c_cc[VTIME] = 0;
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

ConsoleOsFacts cons_os_open(bool stdin_is_data) {
    ConsoleOsFacts f;
    // A closed standard stream would hand its number to the next open file:
    // park them on /dev/null, where a closed stdin reads as "no key ever".
    ensure_open(STDIN_FILENO, O_RDONLY);
    ensure_open(STDOUT_FILENO, O_WRONLY);
    ensure_open(STDERR_FILENO, O_WRONLY);

    S.utf8 = f.utf8 = cons_os_utf8();

    if (::pipe2(S.wake, O_NONBLOCK | O_CLOEXEC) != 0) S.wake[0] = S.wake[1] = -1;
    setup_output(f);
    setup_error(f);
    setup_input(stdin_is_data, f);
    f.parse_keys = S.tty_in;
    S.path = program_path();
    S.title = title_capable_term(f.out_terminal);
    // The restore is registered with the configure: the handler restores.
    install_signals();
    return f;
}

bool cons_os_stop_noted() { return g_stop != 0; }

unsigned cons_os_peek_notes() {
    return (g_suspend ? CONS_NOTE_SUSPEND : 0u) | (g_resumed ? CONS_NOTE_RESUMED : 0u) |
           (g_input ? CONS_NOTE_INPUT : 0u) | (g_resized ? CONS_NOTE_RESIZED : 0u);
}

unsigned cons_os_take_notes(unsigned which) {
    unsigned taken = 0;
    if ((which & CONS_NOTE_SUSPEND) && g_suspend) { g_suspend = 0; taken |= CONS_NOTE_SUSPEND; }
    if ((which & CONS_NOTE_RESUMED) && g_resumed) { g_resumed = 0; taken |= CONS_NOTE_RESUMED; }
    if ((which & CONS_NOTE_INPUT) && g_input) { g_input = 0; taken |= CONS_NOTE_INPUT; }
    if ((which & CONS_NOTE_RESIZED) && g_resized) { g_resized = 0; taken |= CONS_NOTE_RESIZED; }
    return taken;
}

void cons_os_at_deadly_signal(void (*fn)()) { g_deadly_hook = fn; }

bool cons_os_utf8() {
    std::setlocale(LC_CTYPE, "");
    const char* cs = nl_langinfo(CODESET);
    return cs != nullptr && (strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "utf8") == 0);
}

OsWrite cons_os_write(OsStream to, const char* p, size_t n, size_t* done, std::string* why) {
    *done = 0;
    const bool err = to == OsStream::ERR;
    if (err && S.err_way == Os::ErrWay::POLL) {
        struct pollfd pf{S.err, POLLOUT, 0};
        if (::poll(&pf, 1, 0) <= 0 || !(pf.revents & POLLOUT)) return OsWrite::FULL;
        if (n > PIPE_BUF) n = PIPE_BUF;
    }
    for (;;) {
        ssize_t w = err && S.err_way == Os::ErrWay::SEND ? ::send(S.err, p, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                                         : ::write(err ? S.err : S.out, p, n);
        if (w > 0) {
            *done = size_t(w);
            return OsWrite::DONE;
        }
        if (w == 0) return OsWrite::FULL;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return OsWrite::FULL;
        if (errno == EPIPE) return OsWrite::GONE;
        *why = std::strerror(errno);
        return OsWrite::FAILED;
    }
}

void cons_os_flush(uint64_t, bool, bool) {} // writes are direct

const char* cons_os_line_end() { return "\n"; }

size_t cons_os_err_columns() {
    struct winsize ws{};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

// Only when a status line is drawn: otherwise a resize is none of ours.
void cons_os_watch_columns() { handle(SIGWINCH, SA_RESTART); }

void cons_os_stderr(const std::string& line) {
    const std::string s = line + "\n";
    const char* p = s.data();
    size_t n = s.size();
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w > 0) { p += w; n -= size_t(w); continue; }
        if (w < 0 && errno == EINTR) continue;
        return; // a failing stderr loses an explanation, nothing more
    }
}

size_t cons_os_read(unsigned char* buf, size_t n, bool* ended) {
    const bool fired = S.in_fired;
    S.in_fired = false;
    *ended = false;
    if (!S.in_own) { // stdin itself may block: look first
        struct pollfd pf{S.in, POLLIN, 0};
        if (::poll(&pf, 1, 0) <= 0 || pf.revents == 0) return 0;
        if (pf.revents & POLLNVAL) { *ended = true; return 0; }
    }
    for (;;) {
        ssize_t r = ::read(S.in, buf, S.in_own ? n : 1);
        if (r > 0) return size_t(r);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        // A terminal in key mode reads 0 when nothing is there; one that the
        // wait said was ready and gives nothing has hung up. Anything else
        // has ended for good.
        if (r == 0 && S.tty_in && !fired) return 0;
        *ended = true;
        return 0;
    }
}

void cons_os_take_keys() {} // the terminal's bytes are the keys already

bool cons_os_foreground() { return !S.tty_in || !S.controlling || ::tcgetpgrp(S.in) == ::getpgrp(); }

void cons_os_key_mode() {
    if (S.tty_in && ::tcsetattr(S.in, TCSANOW, &S.mine) == 0) S.mode_set = true;
}

void cons_os_suspend() {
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
}

void cons_os_arm(WaitSet& set, bool in, bool out, bool err) {
    if (S.wake[0] >= 0) set.add(S.wake[0], WAIT_IN);
    if (in) set.add(S.in, WAIT_IN);
    if (out) set.add(S.out, WAIT_OUT);
    if (err) set.add(S.err, WAIT_OUT);
}

unsigned cons_os_fired(const WaitSet& set) {
    if (S.wake[0] >= 0 && set.fired(S.wake[0])) {
        char buf[64];
        while (::read(S.wake[0], buf, sizeof buf) > 0) {}
    }
    unsigned r = 0;
    if (set.fired(S.in)) {
        S.in_fired = true;
        r |= WAIT_IN;
    }
    if (set.fired(S.out)) r |= WAIT_OUT;
    if (set.fired(S.err)) r |= CONS_ERR_ROOM;
    return r;
}

std::string cons_os_title(const char* before, const char* after) {
    if (!S.title) return "";
    std::string s;
    if (!S.title_pushed) {
        s = "\x1b[22;0t"; // keep the terminal's own title on its stack
        S.title_pushed = true;
    }
    return s + "\x1b]0;" + before + console_safe_text(S.path, S.utf8) + after + "\x07";
}

std::string cons_os_title_back() { return S.title_pushed ? "\x1b[23;0t" : ""; }

// What was typed is read and dropped until the input has been quiet a
// moment, so that none of it (a long paste) reaches the shell.
void cons_os_end_input(bool) { // no window of its own to hold
    if (!S.tty_in || !S.mode_set) return;
    const uint64_t end = now_ms() + kDrainMaxMs;
    unsigned char buf[512];
    for (;;) {
        struct pollfd pf{S.in, POLLIN, 0};
        const uint64_t now = now_ms();
        if (now >= end) break;
        const int wait = int(end - now) < kQuietMs ? int(end - now) : kQuietMs;
        if (::poll(&pf, 1, wait) <= 0) break;
        if (::read(S.in, buf, sizeof buf) <= 0) break;
    }
    ::tcflush(S.in, TCIFLUSH);
}

void cons_os_close() { restore_terminal(); }

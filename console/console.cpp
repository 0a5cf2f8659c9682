// The console's policy, the same on every OS, over the primitives of
// console_os.h. See console.h for the contract.
//
// Output: text is converted (text.h) and gathered in a bounded backlog
// (backlog.h); it goes out when the program waits (console_arm writes what
// the output takes before the sleep, so the echo costs no round of its
// own), when the output has room again, at a suspend and at the end. An
// output whose reader is gone is a stop; one that fails otherwise is given
// up with one English line on stderr, and the replay goes on.
//
// Keys: read in the wait's rounds, or in the key test when the OS noted
// that input came, with their time of arrival, and counted by the key
// parser (keys.h) where they are a terminal's bytes.
//
// English lines (console_report): what comes from outside in them (names,
// addresses, a system's reason) is made safe first (text.h), in one place.
// Lines that show where the console does wait for the line the console has
// open to end, so a German line stays whole. Lines for a stderr of its own
// go through a bounded backlog of whole lines and the same non-blocking
// writes as the console's text, so a stderr nobody reads never holds the
// wire; the count of lines it dropped is said once it drains (or at the end).
//
// The status line (status_line.h) goes the way stderr's lines go: through
// stdout's backlog where stderr shows where stdout does, else through
// stderr's. It is drawn before a wait, only once what waited before it has
// been taken, and taken away in the same backlog before anything else goes
// to that terminal.
#include "console/console.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/backlog.h"
#include "console/console_os.h"
#include "console/keys.h"
#include "console/text.h"
#include "wait/wait.h"

namespace {

// What waits for an output that does not read, at most.
constexpr size_t kBound = 64 * 1024;
// The same for stderr's lines (some hundred of them).
constexpr size_t kErrBound = 16 * 1024;
// How long a suspend or the end waits on an output that takes nothing.
constexpr uint64_t kOutputGraceMs = 100;
// While the terminal belongs to another job, a wait looks again this often.
constexpr uint64_t kForegroundCheckMs = 500;

std::string dropped_line(uint64_t n) {
    return "nmea-replay: " + std::to_string(n) + (n == 1 ? " line for stderr was dropped: nobody read it"
                                                         : " lines for stderr were dropped: nobody read them") +
           cons_os_line_end();
}

struct Front {
    bool ready = false;
    bool ended = false;
    ConsoleOsFacts os;

    Backlog backlog{kBound};
    bool out_off = false;  // nothing more is written: no output, given up, or gone
    bool gone = false;     // the output's reader left: a stop
    bool mid_line = false; // the console's last text did not end its line
    std::string reports;   // English lines waiting for that line to end

    LineBacklog err{kErrBound, dropped_line}; // lines for a stderr of its own
    bool err_off = false;                     // stderr can take nothing: nothing more goes there

    KeyParser keys;
    bool steer = false;     // steering keys: the parser's keys are sorted below
    bool end_key = false;   // with steer: q or Esc came
    std::string steer_keys; // with steer: Space, n, + and - not yet taken
    bool in_ended = false;
    bool foreground = false;

    StatusLine status;
    bool status_on = false;
    size_t col = 0; // with the status line: stdout's open line, in characters
};

Front F;

void pull(uint64_t* wake_at, uint64_t at) {
    if (at < *wake_at) *wake_at = at;
}

// ---- output ----------------------------------------------------------------

bool status_via_out() { return F.os.err_same && !F.out_off; }

void put(const char* p, size_t n) {
    if (F.out_off) return;
    if (F.status.drawn() && status_via_out() && !F.status.untouched_by(p, n, F.col)) {
        const std::string gone = F.status.clear();
        F.backlog.add(gone.data(), gone.size());
    }
    if (F.status_on) {
        // Where the cursor of the open line stands, for the line drawn under it.
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(p[i]);
            if (c == '\n' || c == '\r') F.col = 0;
            else if ((c & 0xC0) != 0x80) ++F.col;
        }
    }
    F.backlog.add(p, n);
}
void put(const std::string& s) { put(s.data(), s.size()); }

void to_stderr(const std::string& safe_line);

// Writes what the stream takes now of the queue: DONE when it took all,
// else what stopped it (FULL for now, GONE, FAILED with *why).
template <class Queue>
OsWrite write_queue(OsStream to, Queue& q, std::string* why) {
    while (!q.empty()) {
        size_t done = 0;
        const OsWrite r = cons_os_write(to, q.data(), q.size(), &done, why);
        q.consumed(done);
        if (r != OsWrite::DONE) return r;
    }
    return OsWrite::DONE;
}

// Writes what the output takes now.
void write_some() {
    if (F.out_off) return;
    std::string why;
    const OsWrite r = write_queue(OsStream::OUT, F.backlog, &why);
    if (r != OsWrite::DONE && r != OsWrite::FULL) {
        F.out_off = true;
        F.backlog.consumed(F.backlog.size());
        if (r == OsWrite::GONE) F.gone = true;
        else to_stderr(console_safe_text("nmea-replay: cannot write the console output (" + why + "); it is given up", F.os.utf8));
    }
}

// Writes what stderr takes now. One that is gone or fails is left alone:
// there is nowhere else to say so.
void write_err() {
    if (F.err_off) return;
    std::string why;
    const OsWrite r = write_queue(OsStream::ERR, F.err, &why);
    if (r != OsWrite::DONE && r != OsWrite::FULL) F.err_off = true;
}

// A line made safe, for a stderr of its own.
void to_stderr(const std::string& safe_line) {
    if (F.err_off) return;
    const std::string gone = status_via_out() ? "" : F.status.clear();
    F.err.add(gone + safe_line + cons_os_line_end());
    write_err();
}

bool out_waits() { return !F.backlog.empty() && !F.out_off; }
bool err_waits() { return !F.err.empty() && !F.err_off; }

// The status line drawn when due, behind nothing: a terminal that has not
// taken what waits gets no more. Under a line stdout has open only where the
// terminal moves the cursor; a resize is taken here, where the handler noted it.
void draw_status(uint64_t* wake_at) {
    if (!F.status_on || !F.foreground) return;
    if (cons_os_take_notes(CONS_NOTE_RESIZED)) F.status.set_columns(cons_os_err_columns());
    const bool via_out = status_via_out();
    if (via_out ? out_waits() : (err_waits() || F.err_off)) return;
    const bool below = via_out && F.mid_line;
    if (below && !F.os.err_moves) return;
    const uint64_t now = now_ms();
    const std::string bytes = F.status.draw(now, below);
    if (bytes.empty()) {
        pull(wake_at, F.status.due_ms(now));
    } else if (via_out) {
        F.backlog.add(bytes.data(), bytes.size());
        write_some();
    } else {
        F.err.add(bytes);
        write_err();
    }
}

// The status line taken away, for a suspend or the end.
void status_gone() {
    const std::string gone = F.status.clear();
    if (gone.empty()) return;
    if (status_via_out()) F.backlog.add(gone.data(), gone.size());
    else if (!F.err_off) F.err.add(gone);
}

// As write_some and write_err, waiting up to ms for outputs that take
// nothing; what is left of the console's text then is dropped (stderr's
// lines wait for a later chance, or the end).
void write_within(uint64_t ms) {
    const uint64_t deadline = now_ms() + ms;
    for (;;) {
        write_some();
        write_err();
        if ((!out_waits() && !err_waits()) || now_ms() >= deadline) break;
        WaitSet set;
        cons_os_arm(set, false, out_waits(), err_waits());
        os_wait(set, deadline);
        cons_os_fired(set);
    }
    F.backlog.consumed(F.backlog.size());
    cons_os_flush(deadline, !F.out_off, !F.err_off);
}

// Console text, with the English lines that waited for the open line put
// right after that line's end.
void gather(const char* p, size_t n) {
    if (n == 0) return;
    if (!F.reports.empty()) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
        if (nl != nullptr) {
            const size_t head = size_t(nl - p) + 1;
            put(p, head);
            put(F.reports);
            F.reports.clear();
            p += head;
            n -= head;
            F.mid_line = false;
            if (n == 0) return;
        }
    }
    put(p, n);
    F.mid_line = p[n - 1] != '\n';
}

// ---- input -------------------------------------------------------------------

bool keys_can_come() { return !F.in_ended && F.foreground; }

// The most steering keys that wait; more typed ahead are dropped.
constexpr size_t kMostSteerKeys = 32;
// More keys than this in one read are no typing but a paste.
constexpr size_t kPasteKeys = 4;

// With steering keys: the parser's keys sorted into those that end the
// replay, those that steer it, and the rest, dropped. A paste (one read of
// many keys) is swallowed whole: its spaces and letters steer nothing.
void sort_keys() {
    if (!F.steer) return;
    if (F.keys.waiting() > kPasteKeys) F.keys.drop();
    for (int k; (k = F.keys.take()) != -1;) {
        if (k == 'q' || k == 'Q' || k == KeyParser::kEsc || k == 0x03) F.end_key = true;
        else if (k == KeyParser::kRight || k == 'n' || k == 'N') k = STEER_STEP;
        if (k != ' ' && k != STEER_STEP && k != '+' && k != '-') continue;
        if (F.steer_keys.size() < kMostSteerKeys) F.steer_keys += char(k);
    }
}

// A key that ends the replay waits.
bool end_key_waits() { return F.steer ? F.end_key : F.keys.has_key(); }

void read_keys() {
    cons_os_take_notes(CONS_NOTE_INPUT); // taken before reading: a later arrival notes again
    if (!keys_can_come()) return;
    unsigned char buf[512];
    for (;;) {
        bool ended = false;
        const size_t n = cons_os_read(buf, sizeof buf, &ended);
        if (n > 0) {
            const uint64_t at = now_ms();
            for (size_t i = 0; i < n; ++i) {
                if (F.os.parse_keys) F.keys.feed(buf[i], at);
                else F.keys.key(buf[i]);
            }
        }
        if (ended) F.in_ended = true;
        if (ended || n < sizeof buf) break;
    }
    sort_keys();
}

// Whether the terminal is ours; the key mode applied when it has just
// become ours, and again after every resume (the shell may have reset it).
void refresh_foreground(bool resumed) {
    const bool fg = cons_os_foreground();
    const bool became = fg && !F.foreground;
    F.foreground = fg;
    if (fg && (became || resumed)) cons_os_key_mode();
    if (became) read_keys(); // what was typed meanwhile is read now
}

void suspend() {
    status_gone();
    write_within(kOutputGraceMs);
    cons_os_suspend();
}

void at_exit() { console_end(); }

} // namespace

void console_ready(bool stdin_is_data) {
    if (F.ready) return;
    F.ready = true;
    F.os = cons_os_open(stdin_is_data);
    F.backlog.set_limit(F.os.keep_all ? 0 : kBound);
    F.err.set_limit(F.os.err_keep_all ? 0 : kErrBound);
    F.out_off = F.os.out_none;
    F.in_ended = F.os.in_none;
    std::atexit(at_exit); // the restore is registered with the configure
    refresh_foreground(false);
    put(cons_os_title("", ""));
}

void console_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ConsoleText text(fmt, ap, F.os.utf8);
    va_end(ap);
    gather(text.data(), text.size());
    if (F.os.keep_all && F.backlog.size() > kBound) write_some(); // a file takes it all: keep memory small
}

void console_report(const char* line) {
    const std::string safe = console_safe_text(line, console_utf8());
    if (!F.ready) {
        cons_os_stderr(safe);
        return;
    }
    if (F.os.err_same && !F.out_off && !F.ended) {
        // The same screen or file: in line with the console's text, after
        // the line it has open.
        const std::string s = safe + "\n";
        if (F.mid_line) F.reports += s;
        else put(s);
        return;
    }
    to_stderr(safe);
}

bool console_utf8() { return F.ready ? F.os.utf8 : cons_os_utf8(); }

bool console_kbhit() {
    if (end_key_waits()) return true;
    if (cons_os_peek_notes() & CONS_NOTE_INPUT) read_keys();
    if (F.keys.esc_due() != 0) {
        F.keys.settle(now_ms());
        sort_keys();
    }
    return end_key_waits();
}

void console_steer() {
    F.steer = true;
    cons_os_take_keys();
    F.keys.want_arrows();
}

int console_take_steer() {
    if (F.steer_keys.empty()) return STEER_NONE;
    const int k = static_cast<unsigned char>(F.steer_keys[0]);
    F.steer_keys.erase(0, 1);
    return k;
}

bool console_steer_hit() {
    console_kbhit(); // reads what came
    return !F.steer_keys.empty();
}

void console_status_on(bool quiet) {
    if (!F.ready || !F.os.err_terminal || (!quiet && F.os.err_same)) return;
    F.status_on = true;
    F.status.set_columns(cons_os_err_columns());
    cons_os_watch_columns();
}

bool console_status_wanted() { return F.status_on; }

void console_status(const StatusFigures& f) {
    if (F.status_on) F.status.figures(f);
}

void console_status_outputs(const std::string& state) {
    if (F.status_on) F.status.outputs(state);
}

bool console_stopped() { return F.gone || cons_os_stop_noted(); }

void console_at_deadly_signal(void (*fn)()) { cons_os_at_deadly_signal(fn); }

void console_arm(WaitSet& set, uint64_t* wake_at_ms) {
    if (!F.ready || F.ended) return;
    const bool had_key = end_key_waits() || !F.steer_keys.empty();
    write_some(); // the echo goes out before the sleep, not in a round of its own
    if (!F.foreground) {
        refresh_foreground(false); // bash's fg of a running job sends no SIGCONT
        if (!F.foreground) pull(wake_at_ms, now_ms() + kForegroundCheckMs);
    }
    // A key found or a stop met right here: the sleep's caller decides at once.
    if ((!had_key && (end_key_waits() || !F.steer_keys.empty())) || console_stopped()) pull(wake_at_ms, 0);
    write_err();
    draw_status(wake_at_ms);
    // With steering keys the input stays armed while they wait: an end key can still come.
    const bool in = keys_can_come() && !end_key_waits();
    cons_os_arm(set, in, out_waits(), err_waits());
    if (F.keys.esc_due() != 0) pull(wake_at_ms, F.keys.esc_due());
}

void console_serve(const WaitSet& set) {
    if (!F.ready || F.ended) return;
    const unsigned fired = cons_os_fired(set);
    unsigned notes = cons_os_take_notes(CONS_NOTE_SUSPEND | CONS_NOTE_RESUMED);
    if (notes & CONS_NOTE_SUSPEND) {
        suspend();
        notes |= CONS_NOTE_RESUMED;
    }
    if (notes & CONS_NOTE_RESUMED) refresh_foreground(true);
    if ((fired & WAIT_IN) || (cons_os_peek_notes() & CONS_NOTE_INPUT)) read_keys();
    if (fired & WAIT_OUT) write_some();
    if (fired & CONS_ERR_ROOM) write_err();
}

void console_end(bool unattended) {
    if (!F.ready || F.ended) return;
    status_gone();
    F.status_on = false;
    // The shell's prompt on a line of its own; the English lines that
    // waited for the open line after it.
    if (F.mid_line && (F.os.out_terminal || !F.reports.empty())) put("\n", 1);
    put(F.reports);
    F.reports.clear();
    F.err.say_dropped(); // stderr may still take it: said last, past the bound
    F.ended = true;
    put(cons_os_title("(Inactive ", ")"));
    write_within(kOutputGraceMs);
    F.err_off = true; // stderr had its grace: what it did not take by now is lost
    cons_os_end_input(!unattended);
    put(cons_os_title_back());
    write_within(kOutputGraceMs);
    cons_os_close();
    F = Front(); // over: a later READY starts afresh
}

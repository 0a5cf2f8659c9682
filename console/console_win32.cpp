// The console's primitives on Windows. See console_os.h.
//
// Output goes through a writer thread, one for stdout and one for stderr:
// cons_os_write only copies into its box (kBox bytes), so a console window
// with a selection or Ctrl+S in it, or a pipe or file that stops taking
// bytes, delays only the echo or the English lines, never the thread that
// paces the wire. The text is UTF-8 (the front converts the Latin-1 of the
// messages and the echo; names and reasons are UTF-8 already): a thread
// whose stream is a console writes it wide with WriteConsoleW, so every
// letter shows as itself; elsewhere (a file, a pipe) it is written in the
// ANSI code page throughout, as the classic program's text was, with '?'
// for a character that page lacks. A character split between two pieces
// waits for its rest. A box having room again is an event the wait takes.
//
// Input: a console's input records are looked at once a wait round says the
// input handle is signalled; events that are no key presses are taken out,
// a key press is counted and left in the buffer, which is emptied at the
// end so that no key lands in cmd.exe's prompt. A pipe cannot be waited
// on: a thread reads its first byte and signals an event. QuickEdit is off
// while the program runs.
//
// The control handler (Ctrl+C, Ctrl+Break, the window closed) only sets a
// flag and an event; the program ends itself.
#include "console/console_os.h"

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include "console/keys_win32_rules.h"
#include "console/text.h"
#include "os/wide_win32.h"
#include "wait/wait.h"

namespace {

constexpr size_t kBox = 16 * 1024;

volatile LONG g_stop = 0;
volatile LONG g_closing = 0; // the window is closed, the user logs off: nobody is there

struct Writer {
    HANDLE to = INVALID_HANDLE_VALUE;
    bool wide = false; // a console: written with WriteConsoleW
    HANDLE thread = nullptr;
    HANDLE work = nullptr; // auto-reset: the box has something
    HANDLE room = nullptr; // manual-reset: the box has room
    HANDLE idle = nullptr; // manual-reset: all that was taken is written
    CRITICAL_SECTION lock;
    std::string box;
    DWORD error = 0; // the write that failed, once it did
    bool reported = false;
};

struct Os {
    HANDLE wake = nullptr; // auto-reset: a control event wakes the wait
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    bool in_console = false, in_pipe = false;
    bool out_console = false;
    DWORD saved_in_mode = 0, key_in_mode = 0;
    bool mode_set = false;
    bool timer_set = false;
    bool own_window = false; // started from Explorer: the window is ours alone
    std::wstring path;
    std::wstring saved_title;
    bool title_saved = false;

    HANDLE pipe_event = nullptr; // the pipe's first byte came (with steering keys: bytes wait), or it ended
    volatile LONG pipe_key = 0, pipe_ended = 0;
    bool pipe_reading = false;   // its reader has been started
    CRITICAL_SECTION pipe_lock;  // pipe_bytes and the event's reset
    std::string pipe_bytes;      // with steering keys: what came, not yet read
    bool take_keys = false; // steering: key presses are read out, with their characters
    Writer w;   // stdout
    Writer err; // stderr
};

Os S;

BOOL WINAPI on_control(DWORD type) {
    InterlockedExchange(&g_stop, 1);
    SetEvent(S.wake);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        InterlockedExchange(&g_closing, 1);
        // Returning would end the process at once, with another status: wait
        // for the program to end itself with 255 (the system allows 5 s).
        Sleep(5000);
    }
    return TRUE;
}

// Writes UTF-8 text to a console (wide) or elsewhere (the ANSI code page).
bool write_text(HANDLE to, bool console, const std::string& text) {
    const std::wstring wide = to_wide(text);
    DWORD done = 0;
    size_t at = 0;
    if (console) {
        while (at < wide.size()) {
            if (!WriteConsoleW(to, wide.data() + at, DWORD(wide.size() - at), &done, nullptr) || done == 0) return false;
            at += done;
        }
        return true;
    }
    const std::string bytes = to_ansi(wide);
    while (at < bytes.size()) {
        if (!WriteFile(to, bytes.data() + at, DWORD(bytes.size() - at), &done, nullptr) || done == 0) return false;
        at += done;
    }
    return true;
}

// The piece's whole characters; a character's first bytes wait in carry.
bool write_all(const Writer& w, std::string& carry, const std::string& piece) {
    carry += piece;
    const size_t whole = utf8_whole(carry);
    const bool ok = write_text(w.to, w.wide, carry.substr(0, whole));
    carry.erase(0, whole);
    return ok;
}

DWORD WINAPI writer_main(void* arg) {
    Writer& w = *static_cast<Writer*>(arg);
    std::string piece, carry;
    for (;;) {
        WaitForSingleObject(w.work, INFINITE);
        EnterCriticalSection(&w.lock);
        piece.swap(w.box);
        w.box.clear();
        SetEvent(w.room);
        LeaveCriticalSection(&w.lock);
        if (piece.empty()) continue;
        const bool ok = write_all(w, carry, piece);
        const DWORD err = ok ? 0 : GetLastError();
        piece.clear();
        EnterCriticalSection(&w.lock);
        if (!ok) w.error = err != 0 ? err : ERROR_WRITE_FAULT;
        if (w.box.empty() || !ok) SetEvent(w.idle);
        SetEvent(w.room); // a failure is seen at the next write
        LeaveCriticalSection(&w.lock);
        if (!ok) return 0;
    }
}

// The first byte is the key and the rest is left; with steering keys every
// byte is a key, read as it comes, until the pipe ends.
DWORD WINAPI pipe_reader_main(void*) {
    for (;;) {
        char c[64];
        DWORD got = 0;
        const bool ok = ReadFile(S.in, c, S.take_keys ? sizeof c : 1, &got, nullptr) && got > 0;
        EnterCriticalSection(&S.pipe_lock);
        if (ok) S.pipe_bytes.append(c, got), InterlockedExchange(&S.pipe_key, 1);
        else InterlockedExchange(&S.pipe_ended, 1);
        SetEvent(S.pipe_event);
        LeaveCriticalSection(&S.pipe_lock);
        if (!ok || !S.take_keys) return 0;
    }
}

// Started at the first look at the input, once it is known whether steering keys are on.
void start_pipe_reader() {
    if (S.pipe_reading) return;
    S.pipe_reading = true;
    HANDLE t = CreateThread(nullptr, 0, pipe_reader_main, nullptr, 0, nullptr);
    if (t != nullptr) CloseHandle(t);
    else InterlockedExchange(&S.pipe_ended, 1); // no key can come: as a pipe that ended
}

std::string english(DWORD err) {
    const std::string words = os_words(err);
    return words.empty() ? "error " + std::to_string(err) : words;
}

static_assert(win32keys::kKeyEvent == KEY_EVENT && win32keys::kMouseEvent == MOUSE_EVENT &&
                  win32keys::kFocusEvent == FOCUS_EVENT,
              "the rules' event types are the API's");
static_assert(win32keys::kVkReturn == VK_RETURN && win32keys::kVkShift == VK_SHIFT &&
                  win32keys::kVkEscape == VK_ESCAPE && win32keys::kVkUp == VK_UP &&
                  win32keys::kVkRight == VK_RIGHT,
              "the rules' key codes are the API's");

bool is_key_press(const INPUT_RECORD& r) {
    const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
    const bool down = r.EventType == KEY_EVENT && k.bKeyDown;
    const WCHAR ch = r.EventType == KEY_EVENT ? k.uChar.UnicodeChar : 0;
    const WORD vk = r.EventType == KEY_EVENT ? k.wVirtualKeyCode : 0;
    if (S.take_keys) return win32keys::steer_byte(r.EventType, down, ch, vk) != 0; // the right arrow too
    return win32keys::is_key_press(r.EventType, down, ch, vk);
}

// Takes the events out of the input buffer that are no key presses (cursor
// and page keys, releases, mouse and focus events); true when a key press
// is left at its front.
bool console_key() {
    // A wait on the input handle, even one that returns at once, is what
    // makes some consoles (Wine's on a terminal) take in pending key presses.
    WaitForSingleObject(S.in, 0);
    INPUT_RECORD rec[64];
    for (;;) {
        DWORD n = 0;
        if (!GetNumberOfConsoleInputEvents(S.in, &n) || n == 0) return false;
        if (!PeekConsoleInputW(S.in, rec, 64, &n) || n == 0) return false;
        DWORD i = 0;
        while (i < n && !is_key_press(rec[i])) ++i;
        if (i > 0) {
            DWORD gone = 0;
            ReadConsoleInputW(S.in, rec, i, &gone); // only what is no key press
        }
        if (i < n) return true; // it stays in the buffer until the end
    }
}

void timer_period(const char* fn) {
    // timeBeginPeriod/timeEndPeriod without linking winmm: looked up where it lives
    HMODULE m = LoadLibraryA("winmm.dll");
    using Fn = UINT(WINAPI*)(UINT);
    if (m == nullptr) return;
    if (auto f = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, fn)))) S.timer_set = f(1) == 0;
}

void setup_writer(Writer& w, HANDLE to, bool wide) {
    w.to = to;
    w.wide = wide;
    InitializeCriticalSection(&w.lock);
    w.work = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    w.room = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    w.idle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    w.thread = CreateThread(nullptr, 0, writer_main, &w, 0, nullptr);
}

void setup_input(ConsoleOsFacts& f) {
    S.in = GetStdHandle(STD_INPUT_HANDLE);
    const bool have = S.in != INVALID_HANDLE_VALUE && S.in != nullptr;
    if (have && GetConsoleMode(S.in, &S.saved_in_mode)) {
        S.in_console = true;
        // Keys one at a time, not echoed; Ctrl+C stays a signal.
        S.key_in_mode = (S.saved_in_mode | ENABLE_PROCESSED_INPUT) &
                        ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT);
    } else if (have && GetFileType(S.in) == FILE_TYPE_PIPE) {
        S.in_pipe = true;
        S.pipe_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        InitializeCriticalSection(&S.pipe_lock);
    } else {
        f.in_none = true; // a file, NUL or nothing: no key ever comes
    }
}

} // namespace

ConsoleOsFacts cons_os_open(bool) { // stdin is never the data here (app/datafile.h)
    ConsoleOsFacts f;
    f.utf8 = cons_os_utf8();
    S.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_control, TRUE);

    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    S.path.assign(path, n);

    // Alone on the console: started from Explorer. Wine counts no Unix
    // shell in the list, and its console is the shell's terminal, which
    // stays open by itself.
    DWORD list[2];
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    S.own_window = GetConsoleProcessList(list, 2) == 1 && !wine;

    S.out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    f.out_none = S.out == INVALID_HANDLE_VALUE || S.out == nullptr;
    S.out_console = !f.out_none && GetConsoleMode(S.out, &mode);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    const bool have_err = err != INVALID_HANDLE_VALUE && err != nullptr;
    f.err_same = S.out_console && have_err && GetConsoleMode(err, &mode);
    f.err_keep_all = have_err && GetFileType(err) == FILE_TYPE_DISK;
    f.err_terminal = have_err && GetConsoleMode(err, &mode);
    if (!f.out_none) setup_writer(S.w, S.out, S.out_console);
    if (have_err) setup_writer(S.err, err, GetConsoleMode(err, &mode));
    setup_input(f);
    // Millisecond timer resolution for exact pauses (default is 15.6 ms).
    timer_period("timeBeginPeriod");
    return f;
}

bool cons_os_stop_noted() { return g_stop != 0; }
unsigned cons_os_peek_notes() { return 0; }
unsigned cons_os_take_notes(unsigned) { return 0; }
void cons_os_at_deadly_signal(void (*)()) {} // no signals: a crash ends the process as Windows does

// The text inside is UTF-8 (the wide command line, the wide names and
// reasons); the writers put it into the console's or the ANSI code page's letters.
bool cons_os_utf8() { return true; }

OsWrite cons_os_write(OsStream to, const char* p, size_t n, size_t* done, std::string* why) {
    Writer& w = to == OsStream::ERR ? S.err : S.w;
    *done = 0;
    if (w.thread == nullptr) {
        *why = "no such output";
        return OsWrite::FAILED;
    }
    EnterCriticalSection(&w.lock);
    const DWORD err = w.error;
    size_t take = 0;
    if (err == 0 && w.box.size() < kBox) {
        take = n < kBox - w.box.size() ? n : kBox - w.box.size();
        w.box.append(p, take);
        ResetEvent(w.idle);
        SetEvent(w.work);
    }
    if (err == 0 && w.box.size() >= kBox) ResetEvent(w.room);
    LeaveCriticalSection(&w.lock);
    if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA) return OsWrite::GONE; // the reader is gone
    if (err != 0) {
        *why = english(err);
        return OsWrite::FAILED;
    }
    *done = take;
    return take > 0 ? OsWrite::DONE : OsWrite::FULL;
}

void cons_os_flush(uint64_t deadline_ms, bool out, bool err) {
    for (Writer* w : {out ? &S.w : nullptr, err ? &S.err : nullptr}) {
        if (w == nullptr || w->idle == nullptr) continue;
        const uint64_t now = now_ms();
        WaitForSingleObject(w->idle, deadline_ms > now ? DWORD(deadline_ms - now) : 0);
    }
}

const char* cons_os_line_end() { return "\r\n"; }

size_t cons_os_err_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return size_t(info.srWindow.Right - info.srWindow.Left + 1);
}

void cons_os_watch_columns() {} // the key mode takes no window events: the columns of the start stay

void cons_os_stderr(const std::string& line) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == INVALID_HANDLE_VALUE || err == nullptr) return;
    DWORD mode = 0;
    write_text(err, GetConsoleMode(err, &mode), line + "\r\n");
}

size_t cons_os_read(unsigned char* buf, size_t n, bool* ended) {
    *ended = false;
    if (n == 0) return 0;
    if (S.in_pipe) {
        start_pipe_reader();
        if (!S.take_keys) {
            if (S.pipe_ended) *ended = true;
            if (!S.pipe_key) return 0;
            buf[0] = 'k';
            return 1;
        }
        EnterCriticalSection(&S.pipe_lock);
        const size_t got = S.pipe_bytes.size() < n ? S.pipe_bytes.size() : n;
        S.pipe_bytes.copy(reinterpret_cast<char*>(buf), got);
        S.pipe_bytes.erase(0, got);
        if (S.pipe_bytes.empty()) {
            if (S.pipe_ended) *ended = true;
            else ResetEvent(S.pipe_event); // the reader sets it again with its next bytes
        }
        LeaveCriticalSection(&S.pipe_lock);
        return got;
    }
    if (!S.in_console) return 0;
    if (!S.take_keys) {
        if (!console_key()) return 0;
        buf[0] = 'k';
        return 1;
    }
    size_t got = 0;
    while (got < n && console_key()) {
        INPUT_RECORD rec;
        DWORD one = 0;
        if (!ReadConsoleInputW(S.in, &rec, 1, &one) || one != 1) break;
        const KEY_EVENT_RECORD& k = rec.Event.KeyEvent;
        buf[got++] = win32keys::steer_byte(rec.EventType, k.bKeyDown, k.uChar.UnicodeChar, k.wVirtualKeyCode);
    }
    return got;
}

void cons_os_take_keys() { S.take_keys = true; }

bool cons_os_foreground() { return true; }

void cons_os_key_mode() {
    if (!S.in_console) return;
    // QuickEdit off (it needs the extended flags): a click would start a
    // selection. A console without the extended flags (Wine's on a
    // terminal) gets the key mode alone.
    const DWORD no_quick_edit = (S.key_in_mode | ENABLE_EXTENDED_FLAGS) & ~DWORD(ENABLE_QUICK_EDIT_MODE);
    if (SetConsoleMode(S.in, no_quick_edit) || SetConsoleMode(S.in, S.key_in_mode)) S.mode_set = true;
}

void cons_os_suspend() {}

void cons_os_arm(WaitSet& set, bool in, bool out, bool err) {
    set.add(S.wake, WAIT_IN);
    if (in && S.in_console) set.add(S.in, WAIT_IN);
    if (in && S.in_pipe) {
        start_pipe_reader();
        set.add(S.pipe_event, WAIT_IN);
    }
    if (out && S.w.room != nullptr) set.add(S.w.room, WAIT_OUT);
    if (err && S.err.room != nullptr) set.add(S.err.room, WAIT_OUT);
}

unsigned cons_os_fired(const WaitSet& set) {
    unsigned r = 0;
    if ((S.in_console && set.fired(S.in)) || (S.in_pipe && set.fired(S.pipe_event))) r |= WAIT_IN;
    if (S.w.room != nullptr && set.fired(S.w.room)) r |= WAIT_OUT;
    if (S.err.room != nullptr && set.fired(S.err.room)) r |= CONS_ERR_ROOM;
    return r;
}

std::string cons_os_title(const char* before, const char* after) {
    if (!S.title_saved) {
        wchar_t t[1024];
        DWORD n = GetConsoleTitleW(t, 1024);
        S.title_saved = n > 0;
        S.saved_title.assign(t, n);
    }
    std::wstring title(before, before + std::char_traits<char>::length(before));
    title += console_safe_text(S.path);
    title.append(after, after + std::char_traits<char>::length(after));
    SetConsoleTitleW(title.c_str());
    return "";
}

std::string cons_os_title_back() {
    if (S.title_saved) SetConsoleTitleW(S.saved_title.c_str());
    return "";
}

// A window of our own would close with the program, and its last lines
// would only flash: it stays, titled "(Inactive ...)", until a key, but
// only for an interactive run: one told when to end (-n; a batch file's
// start, Task Scheduler) ends by itself. It is held only when stdin is that
// window's input, so a key can come at all. No key meant for us lands in
// the prompt of the shell that started us.
void cons_os_end_input(bool may_hold) {
    if (!S.in_console) return;
    if (may_hold && S.own_window && !g_closing) {
        FlushConsoleInputBuffer(S.in);
        INPUT_RECORD r;
        DWORD n = 0;
        while (!g_closing && ReadConsoleInputW(S.in, &r, 1, &n) && n == 1) {
            if (is_key_press(r)) break;
        }
    }
    FlushConsoleInputBuffer(S.in);
}

void cons_os_close() {
    if (S.mode_set) SetConsoleMode(S.in, S.saved_in_mode);
    S.mode_set = false;
    if (S.timer_set) timer_period("timeEndPeriod");
    S.timer_set = false;
}

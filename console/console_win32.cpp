// The text console on a Win32 console window. See console.h for the contract.
//
// Output is gathered (backlog.h) and written where the program waits, finds
// a key or ends, one WriteConsoleW (or WriteFile) for all of it. The control
// handler (Ctrl+C, Ctrl+Break, the window closed) only sets a flag and an
// event; the key test and the waits act on it. The key test costs one wait
// on the input handle and one count while nothing was typed. Events that are
// no key presses are taken out; a key press is counted by the shared key
// parser and left in the buffer, which is emptied at the end so that no key
// lands in cmd.exe's prompt. QuickEdit is off while the program runs: a
// click would start a selection that blocks every console write.
#include "console/console.h"

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#include "console/backlog.h"
#include "console/keys.h"
#include "console/text.h"

namespace {

volatile LONG g_stop = 0;
volatile LONG g_closing = 0; // the window is closed, the user logs off: nobody is there

struct Console {
    bool ready = false;
    HANDLE stop_event = nullptr;
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    bool in_console = false, in_pipe = false, in_closed = false;
    bool out_console = false;
    bool mid_line = false; // the last text did not end its line
    DWORD saved_in_mode = 0;
    bool mode_set = false;
    bool timer_set = false;
    bool own_window = false; // started from Explorer: the window is ours alone
    std::wstring path;
    KeyParser keys;
    Backlog backlog{0}; // a console never stops reading once QuickEdit is off
};

Console C;

BOOL WINAPI on_control(DWORD type) {
    InterlockedExchange(&g_stop, 1);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        InterlockedExchange(&g_closing, 1);
        SetEvent(C.stop_event);
        // Returning would end the process at once, with another status: wait
        // for the program to end itself with 255 (the system allows 5 s).
        Sleep(5000);
        return TRUE;
    }
    SetEvent(C.stop_event);
    return TRUE;
}

void write_out() {
    if (C.backlog.empty() || C.out == INVALID_HANDLE_VALUE) {
        C.backlog.consumed(C.backlog.size());
        return;
    }
    const char* p = C.backlog.data();
    const size_t n = C.backlog.size();
    if (C.out_console) {
        // Latin-1 is the first 256 code points of Unicode: widen byte by byte,
        // and the console shows the letters whatever its code page.
        std::vector<wchar_t> w(n);
        for (size_t i = 0; i < n; ++i) w[i] = wchar_t(static_cast<unsigned char>(p[i]));
        DWORD done = 0;
        size_t at = 0;
        while (at < n && WriteConsoleW(C.out, w.data() + at, DWORD(n - at), &done, nullptr) && done > 0) at += done;
    } else {
        DWORD done = 0;
        size_t at = 0;
        while (at < n && WriteFile(C.out, p + at, DWORD(n - at), &done, nullptr) && done > 0) at += done;
    }
    C.backlog.consumed(n);
}

void gather(const char* p, size_t n) {
    if (n == 0) return;
    C.backlog.add(p, n);
    C.mid_line = p[n - 1] != '\n';
}

bool is_key_press(const INPUT_RECORD& r) {
    if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) return false;
    // Esc may come with no character code (seen under Wine): its key code tells.
    return r.Event.KeyEvent.uChar.UnicodeChar != 0 || r.Event.KeyEvent.wVirtualKeyCode == VK_ESCAPE;
}

// Takes the events out of the input buffer and counts the key presses among
// them; cursor and page keys, releases, mouse and focus events are no keys.
void pump_input() {
    if (C.in_closed || C.keys.has_key()) return;
    if (C.in_pipe) {
        DWORD avail = 0;
        if (!PeekNamedPipe(C.in, nullptr, 0, nullptr, &avail, nullptr)) C.in_closed = true; // writer gone
        else if (avail > 0) C.keys.key();
        return;
    }
    // A wait on the input handle, even one that returns at once, is what
    // makes some consoles (Wine's on a terminal) take in pending key presses;
    // with the count after it, the two calls made while nothing was typed.
    WaitForSingleObject(C.in, 0);
    INPUT_RECORD rec[64];
    for (;;) {
        DWORD n = 0;
        if (!GetNumberOfConsoleInputEvents(C.in, &n) || n == 0) return;
        if (!PeekConsoleInputW(C.in, rec, 64, &n) || n == 0) return;
        DWORD i = 0;
        while (i < n && !is_key_press(rec[i])) ++i;
        if (i > 0) {
            DWORD gone = 0;
            ReadConsoleInputW(C.in, rec, i, &gone); // only what is no key press
        }
        if (i < n) { // a key: it stays in the buffer until the end
            C.keys.key();
            return;
        }
    }
}

void service() {
    if (g_stop) {
        write_out();
        std::exit(CONSOLE_EXIT_STOP);
    }
}

// A window of our own would close with the program, and its last lines
// would only flash: it stays, titled "(Inactive ...)", until a key.
void hold_own_window() {
    if (!C.own_window || !C.in_console || g_closing) return;
    FlushConsoleInputBuffer(C.in);
    INPUT_RECORD r;
    DWORD n = 0;
    while (!g_closing && ReadConsoleInputW(C.in, &r, 1, &n) && n == 1) {
        if (is_key_press(r)) break;
    }
}

void at_exit() {
    write_out();
    SetConsoleTitleW((L"(Inactive " + CONSOLE_TITLE_TEXT(C.path) + L")").c_str());
    hold_own_window();
    // No key meant for us lands in the prompt of the shell that started us.
    if (C.in_console) FlushConsoleInputBuffer(C.in);
    if (C.mode_set) SetConsoleMode(C.in, C.saved_in_mode);
    C.mode_set = false;
    if (C.timer_set) {
        // timeEndPeriod without linking winmm: looked up where it lives
        HMODULE m = GetModuleHandleA("winmm.dll");
        using Fn = UINT(WINAPI*)(UINT);
        if (m != nullptr) {
            if (auto f = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "timeEndPeriod")))) f(1);
        }
    }
}

bool key_waiting() {
    pump_input();
    return C.keys.has_key();
}

// Sleeps ms, or less once a key is waiting when until_key; one wait on the
// stop event (and the input, for keys) per wake-up.
bool wait_for(uint32_t ms, bool until_key) {
    write_out();
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        service();
        if (until_key && key_waiting()) return true;
        ULONGLONG now = GetTickCount64();
        if (now >= end) return key_waiting();
        DWORD left = DWORD(end - now);
        if (until_key && C.in_console) {
            HANDLE hs[2] = {C.stop_event, C.in};
            WaitForMultipleObjects(2, hs, FALSE, left);
        } else if (until_key && C.in_pipe) {
            WaitForSingleObject(C.stop_event, left < 20 ? left : 20); // a pipe cannot be waited on
        } else {
            WaitForSingleObject(C.stop_event, left);
        }
    }
}

} // namespace

void CONSOLE_READY() {
    if (C.ready) return;
    C.ready = true;
    C.stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_control, TRUE);

    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    C.path.assign(path, n);

    // Alone on the console: started from Explorer. Wine counts no Unix
    // shell in the list, and its console is the shell's terminal, which
    // stays open by itself.
    DWORD list[2];
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    C.own_window = GetConsoleProcessList(list, 2) == 1 && !wine;

    C.in = GetStdHandle(STD_INPUT_HANDLE);
    C.out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    C.out_console = C.out != INVALID_HANDLE_VALUE && GetConsoleMode(C.out, &mode);
    if (C.in != INVALID_HANDLE_VALUE && C.in != nullptr && GetConsoleMode(C.in, &C.saved_in_mode)) {
        C.in_console = true;
        // Keys one at a time, not echoed; Ctrl+C stays a signal; QuickEdit
        // off (it needs the extended flags). The restore is registered with
        // the configure.
        DWORD keys = (C.saved_in_mode | ENABLE_PROCESSED_INPUT) &
                     ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT);
        DWORD no_quick_edit = (keys | ENABLE_EXTENDED_FLAGS) & ~DWORD(ENABLE_QUICK_EDIT_MODE);
        // A console without the extended flags (Wine's on a terminal) gets
        // the key mode alone.
        C.mode_set = SetConsoleMode(C.in, no_quick_edit) || SetConsoleMode(C.in, keys);
    } else if (C.in != INVALID_HANDLE_VALUE && C.in != nullptr && GetFileType(C.in) == FILE_TYPE_PIPE) {
        C.in_pipe = true;
    } else {
        C.in_closed = true; // a file, NUL or nothing: no key ever comes
    }
    // Millisecond timer resolution for exact pauses (default is 15.6 ms).
    HMODULE m = LoadLibraryA("winmm.dll");
    using Fn = UINT(WINAPI*)(UINT);
    if (m != nullptr) {
        if (auto f = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "timeBeginPeriod"))))
            C.timer_set = f(1) == 0;
    }
    std::atexit(at_exit);
    SetConsoleTitleW(CONSOLE_TITLE_TEXT(C.path).c_str());
}

void CONSOLE_PRINTF(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ConsoleText text(fmt, ap, false); // Latin-1 bytes; write_out widens them for a console
    va_end(ap);
    gather(text.data(), text.size());
}

void CONSOLE_REPORT(const char* line) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    const bool same_window = C.out_console && err != INVALID_HANDLE_VALUE && err != nullptr && GetConsoleMode(err, &mode);
    if (same_window && C.mid_line) gather("\n", 1); // a line of its own
    write_out();
    if (err == INVALID_HANDLE_VALUE || err == nullptr) return;
    std::string s = std::string(line) + "\r\n";
    DWORD done = 0;
    WriteFile(err, s.data(), DWORD(s.size()), &done, nullptr);
    if (same_window) C.mid_line = false;
}

bool CONSOLE_KBHIT() {
    service();
    if (!key_waiting()) return false;
    write_out(); // what led up to the key is shown before the program acts on it
    return true;
}

void CONSOLE_IDLE(uint32_t ms) { wait_for(ms, false); }

bool CONSOLE_WAIT(uint32_t ms, bool until_key) { return wait_for(ms, until_key); }

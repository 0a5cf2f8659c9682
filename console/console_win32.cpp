// The text console on a Win32 console window. See console.h for the contract.
//
// The control handler (Ctrl+C, Ctrl+Break, the window closed) only sets a
// flag and an event; the key test and the waits act on it. Keys are looked
// at with PeekConsoleInput, so a key can be tested without being consumed;
// events that are no key presses (key releases, cursor and page keys, mouse,
// focus) are taken out so they cannot fill the buffer.
#include "console/console.h"

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#include "console/text.h"

namespace {

volatile LONG g_stop = 0;
HANDLE g_stop_event = nullptr;
bool g_ready = false;
HANDLE g_in = INVALID_HANDLE_VALUE;
HANDLE g_out = INVALID_HANDLE_VALUE;
bool g_in_console = false, g_in_pipe = false, g_in_closed = false;
bool g_out_console = false;
bool g_mid_line = false; // the console's last text did not end its line
DWORD g_saved_in_mode = 0;
bool g_mode_set = false;
bool g_timer_set = false;
std::string g_path;

BOOL WINAPI on_control(DWORD type) {
    InterlockedExchange(&g_stop, 1);
    SetEvent(g_stop_event);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // Returning would end the process at once, with another status: wait
        // for the program to end itself with 255 (the system allows 5 s).
        Sleep(5000);
    }
    return TRUE;
}

std::string clean_for_title(const std::string& s) {
    std::string r;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        r += (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) ? '?' : ch;
    }
    return r;
}

void at_exit() {
    if (g_mode_set) SetConsoleMode(g_in, g_saved_in_mode);
    g_mode_set = false;
    if (g_timer_set) {
        // timeEndPeriod without linking winmm: looked up where it lives
        HMODULE m = GetModuleHandleA("winmm.dll");
        using Fn = UINT(WINAPI*)(UINT);
        if (m != nullptr) {
            if (auto f = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "timeEndPeriod")))) f(1);
        }
    }
    SetConsoleTitleA(("(Inactive " + clean_for_title(g_path) + ")").c_str());
}

void service() {
    if (g_stop) std::exit(CONSOLE_EXIT_STOP);
}

void out_raw(const char* p, size_t n) {
    if (n == 0 || g_out == INVALID_HANDLE_VALUE) return;
    if (g_out_console) {
        // Latin-1 is the first 256 code points of Unicode: widen byte by byte,
        // and the console shows the letters whatever its code page.
        std::vector<wchar_t> w(n);
        for (size_t i = 0; i < n; ++i) w[i] = wchar_t(static_cast<unsigned char>(p[i]));
        DWORD done = 0;
        size_t at = 0;
        while (at < n && WriteConsoleW(g_out, w.data() + at, DWORD(n - at), &done, nullptr) && done > 0) at += done;
        return;
    }
    DWORD done = 0;
    while (n > 0 && WriteFile(g_out, p, DWORD(n), &done, nullptr) && done > 0) {
        p += done;
        n -= done;
    }
}

bool is_key_press(const INPUT_RECORD& r) {
    return r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown && r.Event.KeyEvent.uChar.UnicodeChar != 0;
}

} // namespace

void CONSOLE_READY() {
    if (g_ready) return;
    g_ready = true;
    g_stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_control, TRUE);

    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    g_path.assign(path, n);

    g_in = GetStdHandle(STD_INPUT_HANDLE);
    g_out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    g_out_console = g_out != INVALID_HANDLE_VALUE && GetConsoleMode(g_out, &mode);
    if (g_in != INVALID_HANDLE_VALUE && g_in != nullptr && GetConsoleMode(g_in, &g_saved_in_mode)) {
        g_in_console = true;
        // Keys one at a time, not echoed; Ctrl+C stays a signal. The restore
        // is registered with the configure.
        DWORD mine = (g_saved_in_mode | ENABLE_PROCESSED_INPUT) &
                     ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT);
        if (SetConsoleMode(g_in, mine)) g_mode_set = true;
    } else if (g_in != INVALID_HANDLE_VALUE && g_in != nullptr && GetFileType(g_in) == FILE_TYPE_PIPE) {
        g_in_pipe = true;
    } else {
        g_in_closed = true; // a file, NUL or nothing: no key ever comes
    }
    // Millisecond timer resolution for exact pauses (default is 15.6 ms).
    HMODULE m = LoadLibraryA("winmm.dll");
    using Fn = UINT(WINAPI*)(UINT);
    if (m != nullptr) {
        if (auto f = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "timeBeginPeriod")))) g_timer_set = f(1) == 0;
    }
    std::atexit(at_exit);
    SetConsoleTitleA(clean_for_title(g_path).c_str());
}

void CONSOLE_PRINTF(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ConsoleText text(fmt, ap, false); // Latin-1 bytes; out_raw widens them for a console
    va_end(ap);
    out_raw(text.data(), text.size());
    if (text.size() > 0) g_mid_line = text.data()[text.size() - 1] != '\n';
}

void CONSOLE_REPORT(const char* line) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == INVALID_HANDLE_VALUE || err == nullptr) return;
    DWORD mode = 0;
    std::string s;
    // Both on the console window: start on a line of its own.
    if (g_mid_line && g_out_console && GetConsoleMode(err, &mode)) {
        s = "\n";
        g_mid_line = false;
    }
    s += line;
    s += "\r\n";
    DWORD done = 0;
    WriteFile(err, s.data(), DWORD(s.size()), &done, nullptr);
}

bool CONSOLE_KBHIT() {
    service();
    if (g_in_closed) return false;
    if (g_in_pipe) {
        DWORD avail = 0;
        if (!PeekNamedPipe(g_in, nullptr, 0, nullptr, &avail, nullptr)) {
            g_in_closed = true; // writer gone: no key ever comes
            return false;
        }
        return avail > 0;
    }
    INPUT_RECORD rec[64];
    // A wait on the input handle, even one that returns at once, is what
    // makes some consoles (Wine's on a terminal) take in pending key presses.
    WaitForSingleObject(g_in, 0);
    for (;;) {
        DWORD n = 0;
        if (!GetNumberOfConsoleInputEvents(g_in, &n) || n == 0) return false;
        if (!PeekConsoleInputW(g_in, rec, 64, &n) || n == 0) return false;
        DWORD i = 0;
        while (i < n && !is_key_press(rec[i])) ++i;
        if (i > 0) {
            DWORD gone = 0;
            ReadConsoleInputW(g_in, rec, i, &gone); // only what is no key press
        }
        if (i < n) return true;
    }
}

void CONSOLE_IDLE(uint32_t ms) {
    LARGE_INTEGER freq, start, now;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&start);
    for (;;) {
        service();
        QueryPerformanceCounter(&now);
        double elapsed = double(now.QuadPart - start.QuadPart) * 1000.0 / double(freq.QuadPart);
        if (elapsed >= double(ms)) return;
        DWORD left = DWORD(double(ms) - elapsed + 0.999);
        if (WaitForSingleObject(g_stop_event, left) == WAIT_OBJECT_0) service();
    }
}

bool CONSOLE_WAIT(uint32_t ms, bool until_key) {
    if (!until_key) {
        CONSOLE_IDLE(ms);
        return CONSOLE_KBHIT();
    }
    // A console input handle is signalled while events wait in it, and the
    // key test takes out those that are no key, so the wait sleeps on it; a
    // pipe cannot be waited on and is looked at every 20 ms.
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        if (CONSOLE_KBHIT()) return true;
        ULONGLONG now = GetTickCount64();
        if (now >= end) return false;
        DWORD left = DWORD(end - now);
        if (g_in_console) {
            HANDLE hs[2] = {g_stop_event, g_in};
            WaitForMultipleObjects(2, hs, FALSE, left);
        } else {
            CONSOLE_IDLE(left < 20 ? left : 20);
        }
    }
}

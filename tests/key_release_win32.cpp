// A Windows helper for the tests under Wine: runs a program on this console
// and then puts into the console's input what a start from cmd.exe leaves
// there: the release of the Enter that started it, with no press before.
// Wine's console on a terminal makes every typed byte a press and its
// release together, so a release alone can only come this way.
//   key_release_win32.exe PROGRAM [ARG]...   (ends with PROGRAM's status)
// It says "Enter released" on stdout once the release is in the input.
#include <cstdio>
#include <string>

#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 125;
    std::wstring line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 126;
    // Once the program has made the console ready (it is not asked; a
    // second is ample under Wine): a release that comes after the start.
    WaitForSingleObject(pi.hProcess, 1000);
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = FALSE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
    r.Event.KeyEvent.wVirtualScanCode = 0x1C;
    r.Event.KeyEvent.uChar.UnicodeChar = L'\r';
    DWORD n = 0;
    if (!WriteConsoleInputW(GetStdHandle(STD_INPUT_HANDLE), &r, 1, &n) || n != 1) return 127;
    std::printf("Enter released\n");
    std::fflush(stdout);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return int(code);
}

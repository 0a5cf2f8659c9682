// wide_win32.h: the program's text on Windows is UTF-8 inside (the command
// line, names, the system's reasons); the system takes and gives UTF-16.
// These convert between the two, and to the ANSI code page that a
// redirected stream is written in.
//
// How it fails: it does not; a broken sequence becomes U+FFFD going in, a
// character the ANSI code page lacks becomes '?' (never a look-alike).
#pragma once

#include <string>

#include <windows.h>

inline std::wstring to_wide(const std::string& s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), &w[0], n);
    return w;
}

inline std::string to_utf8(const wchar_t* w, size_t len) {
    if (len == 0) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, int(len), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, int(len), &s[0], n, nullptr, nullptr);
    return s;
}

inline std::string to_utf8(const std::wstring& w) { return to_utf8(w.data(), w.size()); }

// UTF-16 in the ANSI code page, as the classic program's redirected text was.
inline std::string to_ansi(const std::wstring& w) {
    if (w.empty()) return std::string();
    const DWORD how = WC_NO_BEST_FIT_CHARS;
    int n = WideCharToMultiByte(CP_ACP, how, w.data(), int(w.size()), nullptr, 0, "?", nullptr);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, how, w.data(), int(w.size()), &s[0], n, "?", nullptr);
    return s;
}

// How much of s ends on a whole UTF-8 character: the rest waits for the
// bytes that complete it.
inline size_t utf8_whole(const std::string& s) {
    size_t i = s.size();
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue; // a continuation: look further back
        const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len > back) i = s.size() - back;
        break;
    }
    return i;
}

// The system's words for err, UTF-8, without the trailing line end or full
// stop: in US English, or with any the user's language where English has
// none; "" when the system has no words for it.
inline std::string os_words(DWORD err, bool any = false) {
    wchar_t w[512];
    const DWORD how = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageW(how, nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), w, 512, nullptr);
    if (n == 0 && any) n = FormatMessageW(how, nullptr, err, 0, w, 512, nullptr);
    while (n > 0 && (w[n - 1] == L'\r' || w[n - 1] == L'\n' || w[n - 1] == L' ' || w[n - 1] == L'.')) --n;
    return to_utf8(w, n);
}

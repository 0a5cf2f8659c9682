// console.h: the text console the program writes to and takes key presses
// from, realised on the user's terminal (stdin/stdout).
//
// How it works: CONSOLE_READY puts a terminal stdin into key-at-a-time mode
// (no echo, signal keys still on) and registers the restore for every way out
// in the same step. Output is written at once, Latin-1 converted to the
// locale's charset, control bytes shown as visible stand-ins. Stop requests
// (Ctrl+C, SIGTERM, SIGHUP, the console going away) only set a flag; the key
// test and the waits act on it by ending the program with CONSOLE_EXIT_STOP.
//
// How it reports failure: it does not; a console that cannot be written or
// read is treated as gone (a stop request), or as one where no key comes.
#pragma once

#include <cstdint>

// Exit status when the console ends the program.
constexpr int CONSOLE_EXIT_STOP = 255;

// Makes the console ready; call before any output.
void CONSOLE_READY();

// printf-style write of 8-bit Latin-1 text; knows %s, %c, %lu and the rest of
// printf. Shown at once, in call order.
void CONSOLE_PRINTF(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Writes one line of English diagnostics (ASCII, no line feed) to stderr,
// after what the console has shown so far; when stderr shows on the same
// screen as the console and the console is mid-line, it starts a new line.
void CONSOLE_REPORT(const char* line);

// True when a key press is waiting; does not consume it. Ends the program
// with CONSOLE_EXIT_STOP when a stop was requested.
bool CONSOLE_KBHIT();

// Waits up to ms milliseconds, keys left waiting. A stop request ends the
// program at once with CONSOLE_EXIT_STOP.
void CONSOLE_IDLE(uint32_t ms);

// As CONSOLE_IDLE, but with until_key it ends early once a key is waiting.
// Returns whether a key is waiting (left unread).
bool CONSOLE_WAIT(uint32_t ms, bool until_key);

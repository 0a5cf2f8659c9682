// console.h: the text console the program writes to and takes key presses
// from, realised on the user's terminal (stdin/stdout) or console window.
//
// How it works: console_ready puts a terminal stdin into key-at-a-time mode
// (no echo, signal keys still on) and registers the restore for every way out
// in the same step. Output is gathered and written where the program waits,
// Latin-1 converted to what the terminal shows, control bytes as visible
// stand-ins, through a bounded backlog so that an output that stops reading
// never holds the wire. The console takes part in the program's one wait
// (wait/wait.h): console_arm adds what it waits on (keys, output room, its
// wake-up for signals), console_serve reads and writes what became ready.
// Stop requests (Ctrl+C, Ctrl+\, SIGTERM, SIGHUP, a reader of stdout that is
// gone) only set a flag; the program asks console_stopped and returns
// through its run sequence. The console never ends the program itself.
//
// How it reports failure: it does not; an output that cannot be written is
// given up with one English line on stderr (a stop only when its reader is
// gone), an input that ends is one where no key ever comes.
#pragma once

#include <cstdint>
#include <string>

#include "console/status_line.h"

class WaitSet;

// Exit status of a run ended by a stop request.
constexpr int kConsoleExitStop = 255;

// Makes the console ready; call before any output. stdin_is_data: stdin
// carries the data file, so keys come from the controlling terminal
// (/dev/tty) where there is one, and none come where there is not.
void console_ready(bool stdin_is_data = false);

// printf-style write of 8-bit Latin-1 text; knows %s, %c, %lu and the rest of
// printf. Shown in call order, at the next wait at the latest.
void console_printf(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// One line of English diagnostics (no line feed) for stderr; names and
// other text from outside in it are shown safely (control bytes, broken
// UTF-8 as '?'). When stderr shows where the console does, it never splits
// a line the console has open: it follows once that line has ended (or at
// the end). Elsewhere it goes through a bounded backlog of whole lines:
// a stderr that nobody reads drops lines, counts them and says how many
// once it takes lines again (or at the end); it never holds the program.
void console_report(const char* line);

// Whether text is shown as UTF-8 (the user's charset); before READY too.
bool console_utf8();

// True when a key press is waiting; does not consume it. Cheap: the replay
// asks after every character.
bool console_kbhit();

// Steering keys, asked for by the user (--keys), from console_ready on:
// a key no longer ends the replay by itself. q, Esc and a Ctrl+C that comes
// as a byte are the keys that end it, and console_kbhit is true for them
// alone. Space, n, the right arrow (as n), + and - wait in order of arrival
// for console_take_steer (at most some dozens); every other key is read and
// dropped, so nothing is left for the shell. A paste (more than a few keys
// in one read) is swallowed whole: none of its keys steers or ends.
enum : int { STEER_NONE = 0, STEER_PAUSE = ' ', STEER_STEP = 'n', STEER_FASTER = '+', STEER_SLOWER = '-' };
void console_steer();
// The first waiting steering key, taken; STEER_NONE when none waits.
int console_take_steer();
// Whether a steering key waits; does not take it.
bool console_steer_hit();

// The status line (console/status_line.h), asked for after console_ready:
// shown only where stderr is a terminal and the echo is off (quiet) or
// stdout shows elsewhere, so never in the classic run nor on a pipe or the
// journal. It goes through stderr's own path and never holds the program:
// it is drawn in the wait's rounds, at most four times a second, when what
// waited before it has gone; taken away before any other line and drawn
// again after it; taken away at the end. WANTED: whether it is shown.
// console_status takes the replay's figures, console_status_outputs what the
// output says of itself; both cheap when it is not shown.
void console_status_on(bool quiet);
bool console_status_wanted();
void console_status(const StatusFigures& f);
void console_status_outputs(const std::string& state);

// True once a stop was requested.
bool console_stopped();

// fn is called (async-signal-safe, no locks, no allocation) when a deadly
// signal (SIGSEGV, SIGUSR1, ...) ends the process, after the terminal has
// been put back and before the signal's own end. A stop request does not
// call it: the program returns through its run sequence.
void console_at_deadly_signal(void (*fn)());

// The console's part in one round of the program's wait: console_arm
// writes what the output takes at once and registers the rest (keys, room
// in the output, its wake-up for signals), pulling *wake_at_ms in for a
// lone Esc; console_serve reads keys, writes, and acts on Ctrl+Z and on a
// resume.
void console_arm(WaitSet& set, uint64_t* wake_at_ms);
void console_serve(const WaitSet& set);

// The end of the run: what is gathered is written (briefly bounded), the
// line ended on a terminal, the title given back, typed input swallowed,
// the terminal restored. Runs once after console_ready; also at exit if
// not called. unattended: the run was told when to end (-n), so a window
// of its own is not held for a key.
void console_end(bool unattended = false);

// console_os.h: the thin per-OS part of the console. console.cpp holds the
// policy (what is written when, the bound and its mark, what a key is, what
// a stop or a suspend means, where an English line goes); these primitives
// only reach the terminal, the console window, the pipe or the file.
//
// How it works: cons_os_open finds out what stdin, stdout and stderr are,
// puts a terminal into key mode and installs the signal or control handler
// with the restore, in one step. The handler only notes what happened
// (CONS_OS_NOTES) and wakes the wait through a handle of its own; a signal
// that ends the process restores the terminal, calls the program's
// async-signal-safe hook and ends the process by that signal. Writes, to
// stdout and to stderr alike, never block the caller (a regular file
// excepted, which takes everything); reads give what has come.
//
// How it reports failure: a write says whether the output is full for now,
// gone (its reader left) or failed otherwise, with the error's English
// text; an input that ends says so once. Nothing here prints but what the
// front writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class WaitSet;

// What cons_os_open found.
struct ConsoleOsFacts {
    bool utf8 = false;         // the terminal shows UTF-8: Latin-1 is converted
    bool keep_all = false;     // the output must get every byte (a regular file): no bound
    bool out_none = false;     // nothing to write to: output is dropped
    bool out_terminal = false; // a terminal or window: its last line is ended at the end
    bool err_same = false;     // stderr shows where stdout does
    bool err_keep_all = false; // stderr must get every line (a regular file): no bound
    bool err_terminal = false; // stderr is a terminal or console window
    bool err_moves = false;    // ... that takes the VT100's cursor moves (not a dumb one)
    bool parse_keys = false;   // input bytes are a terminal's (key sequences); else each byte is a key
    bool in_none = false;      // no key can ever come
};

// stdin_is_data: keys are read from the controlling terminal, not stdin.
ConsoleOsFacts cons_os_open(bool stdin_is_data);

// What the handler noted (none costs a system call to ask): PEEK looks,
// TAKE clears those of which and says which of them were noted. A stop is
// never taken back: cons_os_stop_noted stays true.
enum : unsigned { CONS_NOTE_SUSPEND = 1, CONS_NOTE_RESUMED = 2, CONS_NOTE_INPUT = 4, CONS_NOTE_RESIZED = 8 };
bool cons_os_stop_noted();
unsigned cons_os_peek_notes();
unsigned cons_os_take_notes(unsigned which);

// The async-signal-safe hook called before a deadly signal ends the process.
void cons_os_at_deadly_signal(void (*fn)());

// Whether the user's charset is UTF-8 (the locale's, or the console's);
// asked before cons_os_open too.
bool cons_os_utf8();

// Output, to stdout or to stderr. *done is what the output took (0 .. n).
enum class OsStream : uint8_t { OUT, ERR };
enum class OsWrite : uint8_t { DONE, FULL, GONE, FAILED };
OsWrite cons_os_write(OsStream to, const char* p, size_t n, size_t* done, std::string* why);
// Waits up to deadline_ms (now_ms) until what writes took has reached
// stdout (out) and stderr (err) (a writer thread's last piece); at once
// where writes are direct.
void cons_os_flush(uint64_t deadline_ms, bool out, bool err);
// The line end of stderr's lines ("\n", or "\r\n" where that is the OS's).
const char* cons_os_line_end();
// One line straight to stderr, with the OS's line end, before cons_os_open
// (nothing else can go there yet); a failure is silent.
void cons_os_stderr(const std::string& line);

// The columns of stderr's terminal, 0 when not known; from cons_os_watch_columns
// on, a change of them is noted (CONS_NOTE_RESIZED) where the OS tells of it
// (SIGWINCH; a Windows console is asked at the start alone).
size_t cons_os_err_columns();
void cons_os_watch_columns();

// Input: up to n bytes of what has come (each a key where !parse_keys).
// *ended once no key can ever come any more.
size_t cons_os_read(unsigned char* buf, size_t n, bool* ended);

// Steering keys: from now on every key press is taken out of the input as
// it is read and given as its character (Esc as 0x1B), where the classic
// run gives one stand-in and leaves the press waiting until the end.
// Where bytes are read anyway (a Linux terminal or pipe) nothing changes.
void cons_os_take_keys();

// Whether the terminal is ours now (always true where there is no job
// control); and the key mode applied, again: after a stop from outside the
// shell may have put the terminal back into line mode.
bool cons_os_foreground();
void cons_os_key_mode();
// Ctrl+Z: the terminal put back, stopped as asked, back when continued (or
// not stopped at all where nobody could continue it).
void cons_os_suspend();

// The console's handles in one round of the wait: its wake-up always, the
// input when in, room in stdout when out, room in stderr when err.
// cons_os_fired empties the wake-up and says what fired: WAIT_IN (input
// came, or it ended), WAIT_OUT (stdout has room), CONS_ERR_ROOM (stderr has).
enum : unsigned { CONS_ERR_ROOM = 4 };
void cons_os_arm(WaitSet& set, bool in, bool out, bool err);
unsigned cons_os_fired(const WaitSet& set);

// The title: set to before + the program's path + after; the bytes to put
// into the output for it (a terminal's sequence), or "" where it is set
// directly. cons_os_title_back gives back what the title was.
std::string cons_os_title(const char* before, const char* after);
std::string cons_os_title_back();

// The end: typed input swallowed (none of it reaches the shell), a window
// of our own held until a key where may_hold; then the terminal restored.
void cons_os_end_input(bool may_hold);
void cons_os_close();

// comm_failure.h: why an open of the comm layer failed, in words free of any
// OS, for the program to explain (comm.h hands it out; comm_os.h fills it).
#pragma once

#include <cstdint>

// Why the last OpenComm failed.
enum class CommCause : uint8_t {
    NONE,
    UNKNOWN_NAME,     // no port of that name ("COM0", "COM12" where only COM1..COM9 exist)
    EMPTY_NAME,       // the name, or the variable COMn, is set but empty
    OS_ERROR,         // the OS refused the open: see os_error (missing, no permission, ...)
    HELD_LOCK,        // another program holds the device's lock (holder_pid when known)
    HELD_EXCLUSIVE,   // another program has the device in exclusive mode
    NOT_A_TTY,        // opened, but it is no serial line (a file, a directory, /dev/null)
    PTY_MASTER,       // the master side of a pseudo-terminal: nobody can listen on it
    NO_SLOT,          // every id is taken
    SETTINGS,         // the raw mode could not be applied: see os_error
    SESSION_TERMINAL, // the controlling terminal of a session: session_id, session_leader
    OWN_TERMINAL,     // this program's own terminal
    SESSIONS_HIDDEN,  // whether it is a session's terminal cannot be told: the OS hides other users' processes
};

struct CommFailure {
    CommCause cause = CommCause::NONE;
    int os_error = 0;     // errno, or GetLastError on Windows; 0 when none
    int holder_pid = 0;   // HELD_LOCK: the process holding the lock, 0 when unknown
    char path[512] = {0}; // the device the name was mapped to; empty when none
    bool default_device = false; // no variable names the device: path is the OS's default for the name
    bool waiting = false;        // not there yet: opened once it appears under path
    int session_id = 0;          // SESSION_TERMINAL: the session whose terminal it is
    char session_leader[64] = {0}; // and its leader's command name; empty when unknown
};

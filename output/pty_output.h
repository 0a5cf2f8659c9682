// pty_output.h: the program's own pseudo-terminal as an output (Linux).
//
// How it works: open() makes a new pseudo-terminal (posix_openpt), hands
// its slave to the user alone (mode 0600, the user's own), sets the slave
// raw at its options' baud, 8N1 (nothing added or interpreted: a line feed
// leaves as 0x0A alone; reads return as soon as one byte is there), and
// keeps a descriptor of the slave open itself, so that a write never fails
// while no listener is there and the slave's unread count can be read. A
// listener (gpsd -N -n /dev/pts/7, any serial program) opens the slave by
// its name, or by the symbolic link its options ask for (pty_link.h).
//
// queued() is what the listener has not yet read: the slave's count of
// bytes waiting (FIONREAD), after a poll of the slave has moved what the
// kernel still holds between the master and the slave's buffer into it
// (right after a write the count alone says 0 most of the time). Bytes the
// listener's next read would not return count as read: a listener in
// line mode waits for the line's end, one that asked for VMIN bytes waits
// for more; holding the next block back from them would stall both sides.
// The master's own output count adds nothing on a pty (always 0). So a
// block is handed over once the listener has read everything before it,
// and until a listener opens and reads, the replay waits.
//
// Listeners: inotify on the slave counts their opens and closes (ours was
// opened before the watch) and sees their reads; packet mode on the master
// (TIOCPKT) reports a flush of the slave's input. Nothing is written while
// no listener has the slave open: the block is held, and queued() counts
// it. A flush sends the last block handed over again, whole: what the
// listener had of it is gone, unread in the pty or in its own buffer (gpsd
// empties both when it changes speed); our own flush of the slave first
// clears what may be left of it. When the last listener closes before it
// has read the block to its end, the rest is taken back, and the next one
// gets the block from its start. A block is counted once by the replay,
// however often it goes. Without inotify every block goes at once.
//
// hand_over() writes the whole block to the master without blocking. The
// slave holds 4095 bytes unread and the kernel some 17 KiB more before
// the master refuses bytes: a block is refused whole (0) when the master
// takes none of it, or when the rest of an earlier block still waits; when
// the master takes only part, the rest is kept and passed on when the
// master reports room (WAIT_OUT in arm/serve) or by the next calls
// (queued() counts it), so a block is never cut or interleaved. serve()
// says through take_changed() when a listener came or read the block to
// its end, so the replay's wait for the queue ends then. What the listener
// writes back (gpsd's probes, its echo) is read and dropped while the
// program waits (arm/serve), so the listener never blocks.
//
// close() does not wait: the seam's drain_for_close() gives the listener
// its time to read first, in rounds of the one wait.
//
// The link is removed on close(), on release() and at a deadly signal
// (pty_unlink_for_signal, added to output/ends.h at the open), each only
// while it is still the one made.
//
// How it reports failure: open() gives OutStep::OPEN when the pty or the
// link cannot be made, BUILD_DCB when the baud has no line speed,
// GET_STATE/SET_STATE when the slave's settings cannot be read or set;
// nothing is left behind then, and explain() says why in one line. After a
// good open() explain() has exactly one line: "nmea-replay: sending to
// /dev/pts/7", with " (link LINK)" appended when there is a link.
#pragma once

#include <memory>
#include <string>

#include "output/output.h"

#include <string>

// What the run asks of its pseudo-terminal.
struct PtyOptions {
    uint32_t baud = 0;    // the slave's line speed, which a listener reading its settings sees
    std::string link;     // a symbolic link to it made here; "" for none
};

// The pseudo-terminal output for o; not yet open.
std::unique_ptr<Output> make_pty_output(const PtyOptions& o);

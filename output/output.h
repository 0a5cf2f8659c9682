// output.h: the seam between the replay and where its blocks go.
//
// How it works: the run sequence makes one output from the settings
// (app/make_output.h: a serial port, the program's own pseudo-terminal,
// ...), opens it, shows its mode string, lets the replay hand it whole
// blocks, drains and closes it. The replay hands a block over only once
// the previous one has left (queued() says 0), and sleeps meanwhile in the
// program's one wait (wait/wait.h), where an output may also register what
// it waits on itself (a listening socket, a device that comes later).
//
// How it reports failure: nothing here prints. open() and close() say
// which step failed; the run sequence shows the German message for it and
// writes explain()'s English lines on stderr. A block not taken gives 0 or
// less from hand_over(); the replay counts it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Output;
class WaitSet;

// One round of the program's one wait, out taking part, for its drain
// before its close (app/sleep.h has the program's, drain_round): it ends at
// until_ms, at a stop request, or when out's take_changed() says its queue
// changed. False when a stop request ended it. A plain function, not an
// object called through its vtable: a sanitized build checks such a call's
// type by means that fail at the descriptor limit, where a close may come.
using DrainRound = bool (*)(Output& out, uint64_t until_ms);

// The step of open() or close() that failed.
enum class OutStep : uint8_t { NONE, OPEN, GET_STATE, BUILD_DCB, SET_STATE, CLOSE };

class Output {
public:
    virtual ~Output() = default;

    // Opens and sets up. NONE, or the step that failed; the output stays
    // usable either way: its blocks fail until it works (a device that
    // comes later starts to take them once it is there).
    virtual OutStep open() = 0;
    // The mode string of "COM device initialisiert: %s\n", e.g. "COM1:4800,n,8,1".
    virtual std::string describe() const = 0;
    // Bytes still on their way to the listener. False when that cannot be
    // known (not open, the query failed): the block is then handed over and
    // its result counted, so a wait never hangs on it.
    virtual bool queued(uint32_t* n) = 0;
    // How long n queued bytes need to leave, in ms, at least 1.
    virtual uint32_t drain_ms(uint32_t n) const = 0;
    // True when the queue empties at the line's own speed (a serial line),
    // so that the time a block needs is known when it is handed over; false
    // where a listener reads when it likes (a pseudo-terminal, a socket).
    virtual bool drains_at_line_speed() const { return true; }
    // True while the output holds the next block back until a listener is
    // there (a TCP server before its first client, a pty before its first
    // listener opens). The replay then waits, before the block and its pause,
    // in the program's one wait until it is false, a key or a stop.
    virtual bool awaits_listener() const { return false; }
    // Hands a whole block over: n when taken, 0 or less when not.
    virtual int32_t hand_over(const char* bytes, int32_t n) = 0;
    // Before close(): what was handed over is given its time to leave, in
    // rounds of the wait alone, so a stop request ends it at once: false, and
    // the run sequence lets go (release()) instead of closing. By default a
    // queue a listener reads when it likes (a pseudo-terminal) is waited
    // for until it is empty or has not shrunk for kOutputDrainGiveUpMs;
    // a queue that never fills (a socket's) costs nothing.
    virtual bool drain_for_close(DrainRound round);
    // True when closed; false when closing failed (step CLOSE). What is
    // still queued then is cut short: drain_for_close() comes first.
    virtual bool close() = 0;
    // A stop request ends the program without close(): let go of what the
    // next program would trip over (exclusive mode, a lock, a link).
    virtual void release() {}
    // English lines for stderr about the last open() or close(): why a step
    // failed, or what the output did (the name of a pseudo-terminal). Each
    // starts with "nmea-replay: ".
    virtual std::vector<std::string> explain() const = 0;

    // English lines for stderr that came up while running (a client that
    // connected or was dropped), each once, since the last call.
    virtual std::vector<std::string> take_notes() { return {}; }
    // The end of a pass of the data: what an output counts a pass (lines
    // it could not send) becomes a note now, once a pass.
    virtual void end_of_pass() {}
    // The listeners connected now (a TCP server's clients); -1 where there
    // are none to count.
    virtual int32_t clients() const { return -1; }
    // Blocks a part of the output took whole although the whole did not
    // (outputs side by side: one took it, another not). A run that sent
    // these sent something.
    virtual uint64_t taken_in_part() const { return 0; }

    // Taking part in the program's wait: register what to wait on (and pull
    // *wake_at_ms earlier when due sooner), then serve what fired.
    virtual void arm(WaitSet& set, uint64_t* wake_at_ms) { (void)set, (void)wake_at_ms; }
    virtual void serve(const WaitSet& set) { (void)set; }
    // True once after serve() saw what may have emptied the queue (a
    // listener came, or read what was there): a wait for the queue looks
    // again at once instead of at its next round.
    virtual bool take_changed() { return false; }
    // How it stands, for the status line: "pty: reader", "tcp: 3 clients",
    // "port: waiting"; "" for nothing to say.
    virtual std::string state() const { return ""; }
};

// How long a drain waits for a queue that does not shrink.
constexpr uint32_t kOutputDrainGiveUpMs = 500;

// "1 client", "64 clients": the outputs' notes count in words.
inline std::string counted(uint64_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// How long n bytes need on a line of baud bits a second, 10 bits a byte,
// rounded up; at least 1 ms, so that a wait on it never spins.
inline uint32_t line_ms(uint32_t n, uint32_t baud) {
    if (baud == 0) return 1;
    const uint64_t ms = (uint64_t(n) * 10000 + baud - 1) / baud;
    return ms < 1 ? 1 : ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms);
}

// settings.h: the one record of what a run does, filled by the command line
// (app/cli.h) and passed down to the run sequence, the replay and the
// output. Its defaults are the classic run: Valtorix.dat from the current
// directory to COM1 at 4800,n,8,1, a block every 1200 ms, until a key.
// Nothing else in the program holds these values.
#pragma once

#include <cstdint>
#include <string>

struct Settings {
    std::string data_file = "Valtorix.dat"; // FILE; no directory: the current one
    std::string port = "COM1";              // COM1..COM9 (mapped through the variables), or a path
    uint32_t baud = 4800;
    bool baud_given = false;  // -b was given: a log's "# Serial:" header does not count
    // The rest of the line setting: a serial port's own (a log's header may set it).
    uint8_t data_bits = 8;
    char parity = 'n';        // n, e, o, m, s
    uint8_t stop_bits = 1;
    uint32_t pause_ms = 1200; // after each hand-over
    uint32_t passes = 0;      // end after this many passes; 0: until a key
    bool quiet = false;       // no echo of the data
    bool pty = false;         // a pseudo-terminal of our own instead of a device
    std::string pty_link;     // with pty: a symbolic link to it made here; "" for none
    bool by_fix = false;      // the file is a log of lines, a block one fix (nmea/byfix.h), not '#' blocks
    bool real_time = false;   // with by_fix: the pause is the log's time from fix to fix
    double speed = 1;         // with real_time: that time divided by this
    bool keys = false;        // steering keys: Space pauses, n steps, + and - change the speed, q ends
    bool now = false;         // the log's times moved to the wall clock's (nmea/nmea_time.h)
    // With by_fix: only the fixes whose time of day (ms) is from from_ms to
    // to_ms, both included, across midnight when to_ms < from_ms; -1: open.
    int32_t from_ms = -1, to_ms = -1;
    bool window() const { return from_ms >= 0 || to_ms >= 0; }
    std::string only, drop;   // sentences sent, and not sent (nmea/sentence_filter.h); "": all
    // A network output instead of a device, as the command line gave it
    // (checked there; output/net_target.h reads it).
    std::string tcp;              // "[ADDR:]PORT" of a TCP server; "" for none
    uint32_t max_clients = 64;    // with tcp: clients served at once
    bool tcp_wait = true;         // with tcp: the first block waits for the first client
    std::string udp;              // "HOST:PORT" to send datagrams to; "" for none
    uint32_t datagram_max = 1472; // with udp: the most bytes one datagram carries

    // Fixed by the data format and the line, not by the user.
    static constexpr int kBlockSize = 1024;   // the block buffer
    static constexpr uint32_t kOutQueue = 2000; // the output queue: larger than a block
    static constexpr uint32_t kFixBlockMax = 65536; // the largest block by fix

    // The output queue: it holds the largest block the data format makes.
    uint32_t out_queue() const { return by_fix ? kFixBlockMax : kOutQueue; }
};

// Limits of the values the command line takes.
constexpr uint32_t SETTINGS_PAUSE_MAX_MS = 86400000; // one day
constexpr uint32_t SETTINGS_MAX_CLIENTS = 1000;      // below the usual limit of open descriptors
constexpr uint32_t SETTINGS_DATAGRAM_MIN = 82;       // the longest sentence NMEA 0183 allows
constexpr uint32_t SETTINGS_DATAGRAM_MAX = 65507;    // what one UDP datagram over IPv4 can carry

// settings.h: the one record of what a run does, filled by the command line
// (app/cli.h) and passed down to the run sequence, the replay and the
// output. Its defaults are the classic run: Valtorix.dat from the current
// directory to COM1 at 4800,n,8,1, a block every 1200 ms, until a key.
// Nothing else in the program holds these values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "output/net_target.h"

// Where the blocks go: one output of a run. The command line reads each
// once, so no output parses text again.
enum class OutputKind : uint8_t { PORT, PTY, TCP, TCP_CONNECT, UDP };
struct OutputChoice {
    OutputKind kind = OutputKind::PORT;
    std::string name; // PORT: COM1..COM9 (mapped through the variables) or a path; PTY: its link, "" for none;
                      // TCP, TCP_CONNECT, UDP: the address as given, for messages
    NetTarget target; // TCP, TCP_CONNECT, UDP: the address, parsed
    bool operator==(const OutputChoice& o) const { return kind == o.kind && name == o.name && target == o.target; }
};

struct Settings {
    std::string data_file = "Valtorix.dat"; // FILE; no directory: the current one
    // The outputs, in the order given, at most kMaxOutputs: each block goes
    // to every one (output/fan_output.h). An output's maker makes the first.
    std::vector<OutputChoice> outputs = {OutputChoice{OutputKind::PORT, "COM1", {}}};
    uint32_t baud = 4800;
    bool baud_given = false;  // -b was given: a log's "# Serial:" header does not count
    // The rest of the line setting: a serial port's own (a log's header may set it).
    uint8_t data_bits = 8;
    char parity = 'n';        // n, e, o, m, s
    uint8_t stop_bits = 1;
    uint32_t pause_ms = 1200; // after each hand-over
    uint32_t passes = 0;      // end after this many passes; 0: until a key
    bool quiet = false;       // no echo of the data
    bool by_fix = false;      // the file is a log of lines, a block one fix (nmea/byfix.h), not '#' blocks
    bool real_time = false;   // with by_fix: the pause is the log's time from fix to fix
    double speed = 1;         // with real_time: that time divided by this
    bool keys = false;        // steering keys: Space pauses, n steps, + and - change the speed, q ends
    bool status = true;       // a status line where stderr is a terminal the echo does not use (--no-status: none)
    bool now = false;         // the log's times moved to the wall clock's (nmea/nmea_time.h)
    // With by_fix: only the fixes whose time of day (ms) is from from_ms to
    // to_ms, both included, across midnight when to_ms < from_ms; -1: open.
    int32_t from_ms = -1, to_ms = -1;
    bool window() const { return from_ms >= 0 || to_ms >= 0; }
    std::string only, drop;   // sentences sent, and not sent (nmea/sentence_filter.h); "": all
    // What the network outputs share.
    uint32_t max_clients = 64;    // TCP: clients served at once
    bool tcp_wait = true;         // TCP: the first block waits for the first client
    uint32_t datagram_max = 1472; // UDP: the most bytes one datagram carries

    // Fixed by the data format and the line, not by the user.
    static constexpr int kBlockSize = 1024;   // the block buffer
    static constexpr uint32_t kOutQueue = 2000; // the output queue: larger than a block
    static constexpr uint32_t kFixBlockMax = 65536; // the largest block by fix
    static constexpr size_t kMaxOutputs = 16;       // outputs of one run

    // The output queue: it holds the largest block the data format makes.
    uint32_t out_queue() const { return by_fix ? kFixBlockMax : kOutQueue; }
    const OutputChoice& output() const { return outputs.front(); }
};

// Every field of the record, in one place: records compare by it, so a
// new field is compared once it is named here.
inline auto settings_fields(const Settings& s) {
    return std::tie(s.data_file, s.outputs, s.baud, s.baud_given, s.data_bits, s.parity, s.stop_bits, s.pause_ms,
                    s.passes, s.quiet, s.by_fix, s.real_time, s.speed, s.keys, s.now, s.from_ms, s.to_ms, s.only,
                    s.drop, s.max_clients, s.tcp_wait, s.datagram_max, s.status);
}
inline bool operator==(const Settings& a, const Settings& b) { return settings_fields(a) == settings_fields(b); }

// Limits of the values the command line takes.
constexpr uint32_t kSettingsPauseMaxMs = 86400000; // one day
constexpr uint32_t kSettingsMaxClients = 1000;      // below the usual limit of open descriptors
constexpr uint32_t kSettingsDatagramMin = 82;       // the longest sentence NMEA 0183 allows
constexpr uint32_t kSettingsDatagramMax = 65507;    // what one UDP datagram over IPv4 can carry

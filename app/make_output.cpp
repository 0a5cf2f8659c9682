// Which outputs the settings ask for. See make_output.h.
#include "app/make_output.h"

#include <cstdio>

#include "app/settings.h"
#include "nmea/log_header.h"
#include "output/fan_output.h"
#include "output/serial_output.h"
#include "output/tcp_connect_output.h"
#include "output/tcp_output.h"
#include "output/udp_output.h"
#ifndef _WIN32
#include "output/pty_output.h"
#endif

namespace {

// One output, given the few values it needs, never the settings record:
// output/ stays below app/.
std::unique_ptr<Output> make_one(const Settings& s, const OutputChoice& o) {
    switch (o.kind) {
    case OutputKind::TCP: return make_tcp_output(TcpOptions{o.target, s.max_clients, s.tcp_wait});
    case OutputKind::UDP: return make_udp_output(UdpOptions{o.target, o.name, s.datagram_max});
    case OutputKind::TCP_CONNECT: return make_tcp_connect_output(TcpConnectOptions{o.target.host, o.target.port, s.tcp_wait});
#ifndef _WIN32
    case OutputKind::PTY: return make_pty_output(PtyOptions{s.baud, o.name});
#endif
    // Kinds without a case of their own end here, PORT among them.
    default:
        return make_serial_output(SerialOptions{o.name, s.baud, s.data_bits, s.parity, s.stop_bits, s.out_queue()});
    }
}

} // namespace

std::unique_ptr<Output> make_output(const Settings& s) {
    // An empty list takes this way too, so s.output() must give a choice even then.
    if (s.outputs.size() <= 1) return make_one(s, s.output());
    std::vector<FanMember> members;
    // The members keep the order of the settings; the flag is true for PORT and PTY and false for
    // the network kinds.
    for (const OutputChoice& o : s.outputs)
        members.push_back({make_one(s, o), o.kind == OutputKind::PORT || o.kind == OutputKind::PTY});
    return make_fan_output(std::move(members));
}

// Works on a copy, and the four line values are set only after the last check, so an early return
// hands back what was given.
Settings with_log_header(const Settings& given, FILE* data, std::vector<std::string>* said) {
    Settings s = given;
    // A seek by 0 moves nothing but fails on a pipe, so such data is left before a byte of it is
    // consumed.
    if (data == nullptr || !s.by_fix || s.baud_given || std::fseek(data, 0, SEEK_CUR) != 0) return s;
    std::string head(4096, '\0');
    head.resize(std::fread(&head[0], 1, head.size(), data));
    // A log shorter than 4096 bytes has hit its end here; the state is cleared and the position
    // put back, so the first pass begins at the first byte.
    std::clearerr(data);
    if (std::fseek(data, 0, SEEK_SET) != 0) return s;
    LineSetting line;
    if (!serial_header(head, &line)) return s;
    // For 4800, 8, 'n' and 1 this gives "4800 8N1": clearing bit 0x20 makes the parity letter a
    // capital again.
    const std::string stated = std::to_string(line.baud) + " " + std::to_string(line.bits) +
                               char(line.parity & ~0x20) + std::to_string(line.stop);
    if (!serial_baud_supported(line.baud)) {
        said->push_back("nmea-replay: the header's line setting " + stated + " is not one this system supports: " +
                        std::to_string(s.baud) + " 8N1 stays");
        return s;
    }
    s.baud = line.baud;
    s.data_bits = line.bits;
    s.parity = line.parity;
    s.stop_bits = line.stop;
    said->push_back("nmea-replay: line setting " + stated + " from the header of " + s.data_file + " (-b overrides it)");
    return s;
}

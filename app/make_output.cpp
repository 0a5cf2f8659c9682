// Which output the settings ask for. See make_output.h.
#include "app/make_output.h"

#include "app/settings.h"
#include "output/serial_output.h"
#include "output/tcp_output.h"
#include "output/udp_output.h"
#ifndef _WIN32
#include "output/pty_output.h"
#endif

// Each output takes the few values it needs, never the settings record:
// output/ stays below app/.
std::unique_ptr<Output> MAKE_OUTPUT(const Settings& s) {
    if (!s.tcp.empty()) return MAKE_TCP_OUTPUT(TcpOptions{s.tcp, s.max_clients, s.tcp_wait});
    if (!s.udp.empty()) return MAKE_UDP_OUTPUT(UdpOptions{s.udp, s.datagram_max});
#ifndef _WIN32
    if (s.pty) return MAKE_PTY_OUTPUT(PtyOptions{s.baud, s.pty_link});
#endif
    return MAKE_SERIAL_OUTPUT(SerialOptions{s.port, s.baud, s.data_bits, s.parity, s.stop_bits, s.out_queue()});
}

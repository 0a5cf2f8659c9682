// Which output the settings ask for. See output.h.
#include "app/settings.h"
#include "output/output.h"
#include "output/tcp_output.h"
#include "output/udp_output.h"
#include "serial/channel.h"
#ifndef _WIN32
#include "output/pty_output.h"
#endif

std::unique_ptr<Output> MAKE_OUTPUT(const Settings& s) {
    if (!s.tcp.empty()) return MAKE_TCP_OUTPUT(s);
    if (!s.udp.empty()) return MAKE_UDP_OUTPUT(s);
#ifndef _WIN32
    if (s.pty) return MAKE_PTY_OUTPUT(s);
#endif
    return MAKE_SERIAL_OUTPUT(s);
}

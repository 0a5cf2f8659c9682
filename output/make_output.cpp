// Which output the settings ask for. See output.h.
#include "app/settings.h"
#include "output/fan_output.h"
#include "output/output.h"
#include "output/tcp_connect_output.h"
#include "output/tcp_output.h"
#include "output/udp_output.h"
#include "serial/channel.h"
#ifndef _WIN32
#include "output/pty_output.h"
#endif

namespace {

// The output of s's first output choice.
std::unique_ptr<Output> make_one(const Settings& s) {
    switch (s.output().kind) {
    case OutputKind::TCP: return MAKE_TCP_OUTPUT(s);
    case OutputKind::UDP: return MAKE_UDP_OUTPUT(s);
#ifndef _WIN32
    case OutputKind::PTY: return MAKE_PTY_OUTPUT(s);
#endif
    case OutputKind::TCP_CONNECT: {
        const NetTarget& t = s.output().target;
        return MAKE_TCP_CONNECT_OUTPUT({t.host, t.port, s.tcp_wait});
    }
    // PORT lands here, and on Windows PTY too, as its case is compiled out there.
    default: return MAKE_SERIAL_OUTPUT(s);
    }
}

} // namespace

std::unique_ptr<Output> MAKE_OUTPUT(const Settings& s) {
    // An empty list also goes this way: no fan is built for fewer than two choices.
    if (s.outputs.size() <= 1) return make_one(s);
    std::vector<FanMember> members;
    for (const OutputChoice& o : s.outputs) {
        // make_one looks only at the first choice, so each member gets a copy of the settings cut
        // down to its own; the rest, such as tcp_wait, carries over.
        Settings one = s;
        one.outputs = {o};
        // For PORT and TCP chosen together the flags are true, then false.
        members.push_back({make_one(one), o.kind == OutputKind::PORT || o.kind == OutputKind::PTY});
    }
    return MAKE_FAN_OUTPUT(std::move(members));
}

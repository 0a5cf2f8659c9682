// The text of the port's diagnostics. See explain.h.
#include "serial/explain.h"

#include "serial/comm.h"

namespace {

const std::string kMe = "nmea-replay: ";

bool is_com_name(const std::string& name) { return name.size() >= 4 && name.compare(0, 3, "COM") == 0; }

// How to get a serial line without hardware, after the hint's opening words.
void add_pty_pair(std::vector<std::string>& out, const std::string& opening) {
    out.push_back(kMe + "hint: " + opening + ", make a pseudo-terminal pair with");
    out.push_back(kMe + "  socat pty,raw,echo=0,link=/tmp/nmea-out pty,raw,echo=0,link=/tmp/nmea-in");
    out.push_back(kMe + "  then set COM1=/tmp/nmea-out and point the listener at /tmp/nmea-in");
}

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

// A COM port for an example: never the one just named or tried (the
// device namespace's prefix aside), which would send the user in a circle.
std::string other_com(const PortFacts& f) {
    std::string tried = f.failure.path;
    if (tried.compare(0, 4, "\\\\.\\") == 0) tried.erase(0, 4);
    for (const char* c : {"COM7", "COM8", "COM9"})
        if (!same_name(f.name, c) && !same_name(tried, c)) return c;
    return "COM9";
}

// Where a Windows user finds the port's COM number, and how to use another.
void add_com_ports(std::vector<std::string>& out, const PortFacts& f) {
    const std::string other = other_com(f);
    out.push_back(kMe + "hint: is the adapter plugged in? Device Manager shows it under Ports (COM & LPT)");
    out.push_back(kMe + "  with its COM number, and `mode` lists the ports Windows knows;");
    if (is_com_name(f.name))
        out.push_back(kMe + "  set " + f.name + "=" + other + " to send to " + other + " instead (`mode " + other +
                      "` shows its settings)");
    else
        out.push_back(kMe + "  name that port, e.g. --port " + other + " (`mode " + other + "` shows its settings)");
}

// A device as the user would name it in the variable.
std::string example_device(const PortFacts& f) { return f.com_names ? other_com(f) : "/dev/ttyUSB0"; }

// "COM1 is /dev/ttyUSB0", "COM1 is /dev/ttyS0 (the default: COM1 is not
// set)", or the path alone when the port was named by it.
std::string device_of(const PortFacts& f) {
    const std::string path = f.failure.path;
    if (path.empty() || path == f.name) return f.name;
    std::string s = f.name + " is " + path;
    if (f.failure.default_device) s += " (the default: " + f.name + " is not set)";
    return s;
}

std::string with_reason(std::string s, const std::string& reason) {
    if (!reason.empty()) s += ": " + reason;
    return s;
}

// For a device the comm layer tries again: how often.
std::string retried(const PortFacts& f) {
    if (!f.failure.waiting) return "";
    const bool held = f.failure.cause == CommCause::HELD_LOCK || f.failure.cause == CommCause::HELD_EXCLUSIVE;
    return held ? "; trying again every " + std::to_string(kCommRetryMs / 1000) + " s" : "; trying again at each block";
}

std::string another_port(const PortFacts& f) {
    return is_com_name(f.name) ? "set " + f.name + " to another port" : "name another port";
}

std::string step_name(const PortFacts& f) {
    switch (f.step) {
    case PortStep::GET_STATE: return "reading its line settings";
    case PortStep::BUILD_DCB: return "building the line settings " + f.line;
    case PortStep::SET_STATE: return "setting the line to " + f.line;
    default: return "setting it up";
    }
}

std::string session_of(const CommFailure& why) {
    if (why.session_id <= 0) return "another session"; // the kernel said so; /proc did not show which
    std::string s = "session " + std::to_string(why.session_id);
    if (why.session_leader[0] != '\0') s += std::string(" (") + why.session_leader + ")";
    return s;
}

void explain_refused(const PortFacts& f, std::vector<std::string>& out) {
    const std::string dev = device_of(f);
    const bool waits = f.failure.waiting;
    out.push_back(kMe + with_reason(dev, f.reason.empty() ? "could not be opened" : f.reason) +
                  (waits && f.missing ? "; waiting for it to appear" : retried(f)));
    const std::string path = f.failure.path;
    if (f.denied && !f.group.empty()) {
        out.push_back(kMe + "hint: " + path + " may be used by the group " + f.group +
                      "; join it with: sudo adduser $USER " + f.group + " (then log in again)");
    } else if (f.denied) {
        out.push_back(kMe + "hint: you may not open " + path + "; ask its owner for access");
    } else if (f.missing && f.com_names) {
        add_com_ports(out, f);
    } else if (f.missing && f.failure.default_device) {
        out.push_back(kMe + "hint: set " + f.name + " to your device, for example " + f.name + "=/dev/ttyUSB0");
    } else if (f.missing) {
        add_pty_pair(out, "is the device plugged in? For a test without one");
    }
}

void explain_held(const PortFacts& f, std::vector<std::string>& out) {
    std::string who = "another program";
    if (f.failure.cause == CommCause::HELD_LOCK) {
        if (f.failure.holder_pid > 0) {
            who += " (process " + std::to_string(f.failure.holder_pid);
            if (!f.holder.empty()) who += ", " + f.holder;
            who += ")";
        }
        out.push_back(kMe + device_of(f) + ": in use: " + who + " holds its lock" + retried(f));
    } else {
        out.push_back(kMe + device_of(f) + ": in use: another program has it in exclusive mode" + retried(f));
    }
    out.push_back(kMe + "hint: stop that program, or " + another_port(f));
}

void explain_open(const PortFacts& f, std::vector<std::string>& out) {
    const std::string dev = device_of(f);
    switch (f.failure.cause) {
    case CommCause::EMPTY_NAME:
        if (f.name.empty()) out.push_back(kMe + "the port name is empty");
        else out.push_back(kMe + f.name + " is set but empty: set it to the device, for example " + f.name +
                           "=" + example_device(f));
        break;
    case CommCause::UNKNOWN_NAME:
        out.push_back(kMe + f.name + " is not a port name (COM1 to COM9, or a device's path)");
        break;
    case CommCause::NO_SLOT: out.push_back(kMe + dev + " could not be opened: too many ports are open"); break;
    case CommCause::HELD_LOCK:
    case CommCause::HELD_EXCLUSIVE: explain_held(f, out); break;
    case CommCause::NOT_A_TTY:
        out.push_back(kMe + dev + ": not a serial line (a terminal device is needed)");
        add_pty_pair(out, "for a line without hardware");
        break;
    case CommCause::PTY_MASTER:
        out.push_back(kMe + dev + ": the master side of a pseudo-terminal, which no listener can reach");
        add_pty_pair(out, "for a line without hardware");
        break;
    case CommCause::SETTINGS:
        out.push_back(kMe + with_reason(dev + ": the raw mode could not be set", f.reason));
        break;
    case CommCause::SESSION_TERMINAL:
        out.push_back(kMe + dev + ": it is the terminal of " + session_of(f.failure) + "; not opened");
        break;
    case CommCause::OWN_TERMINAL:
        out.push_back(kMe + dev + ": it is this program's own terminal; not opened");
        break;
    case CommCause::SESSIONS_HIDDEN:
        out.push_back(kMe + dev + ": /proc hides other users' processes (hidepid), so whether it is the "
                                  "terminal of a session cannot be told; not opened");
        out.push_back(kMe + "hint: run it as root, or in the group that /proc's gid= option names");
        break;
    case CommCause::OS_ERROR:
    case CommCause::NONE: explain_refused(f, out); break;
    }
}

} // namespace

std::vector<std::string> explain_port(const PortFacts& f) {
    std::vector<std::string> out;
    switch (f.step) {
    case PortStep::NONE: break;
    case PortStep::CLOSE: out.push_back(kMe + f.name + " could not be closed: it was not open"); break;
    case PortStep::GET_STATE:
    case PortStep::BUILD_DCB:
    case PortStep::SET_STATE:
        out.push_back(kMe + with_reason(device_of(f) + ": failed " + step_name(f), f.reason));
        break;
    case PortStep::OPEN: explain_open(f, out); break;
    }
    return out;
}

std::string explain_lost(const PortFacts& f) {
    std::string s = kMe + with_reason(device_of(f) + ": gone", f.reason);
    if (f.failure.waiting) return s + "; waiting for it to come back";
    return s + "; not opened again (its number goes to the next terminal opened)";
}

std::string explain_back(const PortFacts& f) { return kMe + device_of(f) + ": opened at " + f.line; }

PortFacts common_port_facts(const std::string& name, const std::string& line, PortStep step,
                            const CommFailure& failure) {
    PortFacts f;
    f.name = name;
    f.line = line;
    f.step = step;
    f.failure = failure;
    if (failure.os_error != 0) {
        char text[256];
        comm_os_reason(failure.os_error, text, sizeof text);
        f.reason = text;
    }
    return f;
}

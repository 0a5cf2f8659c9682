// The text of the diagnostics. See diagnose.h.
#include "app/diagnose.h"

#include "serial/comm.h"

namespace {

const std::string kMe = "nmea-replay: ";

// How to get a serial line without hardware, after the hint's opening words.
void add_pty_pair(std::vector<std::string>& out, const std::string& opening) {
    out.push_back(kMe + "hint: " + opening + ", make a pseudo-terminal pair with");
    out.push_back(kMe + "  socat pty,raw,echo=0,link=/tmp/nmea-out pty,raw,echo=0,link=/tmp/nmea-in");
    out.push_back(kMe + "  then set COM1=/tmp/nmea-out and point the listener at /tmp/nmea-in");
}

// "COM1 is /dev/ttyUSB0" or "COM1 is /dev/ttyS0 (the default: COM1 is not set)".
std::string device_of(const PortFacts& f) {
    std::string s = f.name + " is " + f.problem.failure.path;
    if (f.is_default) s += " (the default: " + f.name + " is not set)";
    return s;
}

// Where a Windows user finds the port's COM number, and how to use another.
void add_com_ports(std::vector<std::string>& out, const PortFacts& f) {
    out.push_back(kMe + "hint: is the adapter plugged in? Device Manager shows it under Ports (COM & LPT)");
    out.push_back(kMe + "  with its COM number, and `mode` lists the ports Windows knows;");
    out.push_back(kMe + "  set " + f.name + "=COM7 to send to COM7 instead (`mode COM7` shows its settings)");
}

// A device as the user would name it in the variable.
std::string example_device(const PortFacts& f) { return f.com_names ? "COM7" : "/dev/ttyUSB0"; }

std::string with_reason(std::string s, const std::string& reason) {
    if (!reason.empty()) s += ": " + reason;
    return s;
}

const char* step_name(ComStep s) {
    switch (s) {
    case ComStep::GET_STATE: return "reading its line settings";
    case ComStep::BUILD_DCB: return "building the line settings 4800,n,8,1";
    case ComStep::SET_STATE: return "setting the line to 4800,n,8,1";
    default: return "setting it up";
    }
}

} // namespace

std::vector<std::string> explain_port(const PortFacts& f) {
    std::vector<std::string> out;
    const CommFailure& why = f.problem.failure;
    switch (f.problem.step) {
    case ComStep::NONE: return out;
    case ComStep::CLOSE:
        out.push_back(kMe + f.name + " could not be closed: it was not open");
        return out;
    case ComStep::GET_STATE:
    case ComStep::BUILD_DCB:
    case ComStep::SET_STATE:
        out.push_back(kMe + with_reason(device_of(f) + ": failed " + step_name(f.problem.step), f.reason));
        return out;
    case ComStep::OPEN: break;
    }
    switch (why.cause) {
    case CommCause::EMPTY_NAME:
        out.push_back(kMe + f.name + " is set but empty: set it to the device, for example " + f.name + "=" +
                      example_device(f));
        break;
    case CommCause::UNKNOWN_NAME:
        out.push_back(kMe + f.name + " is not a port name (COM1 to COM9)");
        break;
    case CommCause::NO_SLOT:
        out.push_back(kMe + f.name + " could not be opened: too many ports are open");
        break;
    case CommCause::HELD_LOCK: {
        std::string who = "another program";
        if (why.holder_pid > 0) {
            who += " (process " + std::to_string(why.holder_pid);
            if (!f.holder.empty()) who += ", " + f.holder;
            who += ")";
        }
        out.push_back(kMe + device_of(f) + ": in use: " + who + " holds its lock");
        out.push_back(kMe + "hint: stop that program, or set " + f.name + " to another port");
        break;
    }
    case CommCause::HELD_EXCLUSIVE:
        out.push_back(kMe + device_of(f) + ": in use: another program has it in exclusive mode");
        out.push_back(kMe + "hint: stop that program, or set " + f.name + " to another port");
        break;
    case CommCause::NOT_A_TTY:
        out.push_back(kMe + device_of(f) + ": not a serial line (a terminal device is needed)");
        add_pty_pair(out, "for a line without hardware");
        break;
    case CommCause::PTY_MASTER:
        out.push_back(kMe + device_of(f) + ": the master side of a pseudo-terminal, which no listener can reach");
        add_pty_pair(out, "for a line without hardware");
        break;
    case CommCause::SETTINGS:
        out.push_back(kMe + with_reason(device_of(f) + ": the raw mode could not be set", f.reason));
        break;
    case CommCause::OS_ERROR:
    case CommCause::NONE:
        out.push_back(kMe + with_reason(device_of(f), f.reason.empty() ? "could not be opened" : f.reason));
        if (f.denied && !f.group.empty()) {
            out.push_back(kMe + "hint: " + why.path + " may be used by the group " + f.group +
                          "; join it with: sudo adduser $USER " + f.group + " (then log in again)");
        } else if (f.denied) {
            out.push_back(kMe + "hint: you may not open " + why.path + "; ask its owner for access");
        } else if (f.missing && f.com_names) {
            add_com_ports(out, f);
        } else if (f.missing && f.is_default) {
            out.push_back(kMe + "hint: set " + f.name + " to your device, for example " + f.name + "=/dev/ttyUSB0");
        } else if (f.missing) {
            add_pty_pair(out, "is the device plugged in? For a test without one");
        }
        break;
    }
    return out;
}

std::vector<std::string> explain_data_file(const FileFacts& f) {
    std::vector<std::string> out;
    out.push_back(kMe + with_reason("data file " + f.path, f.reason.empty() ? "could not be opened" : f.reason));
    if (f.missing) out.push_back(kMe + "hint: start the program in the directory that holds Valtorix.dat");
    return out;
}

PortFacts common_port_facts(const char* name, const ComProblem& problem) {
    PortFacts f;
    f.name = name;
    f.problem = problem;
    if (problem.failure.os_error != 0) {
        char text[256];
        COMM_OS_REASON(problem.failure.os_error, text, sizeof text);
        f.reason = text;
    }
    f.is_default = problem.failure.default_device;
    return f;
}

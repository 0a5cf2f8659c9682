// explain.h: the English lines on stderr that name the cause of a failure
// of a serial port, beside the German message the run sequence shows.
//
// How it works: the OS part (explain_linux.cpp, explain_win32.cpp) gathers
// the facts of one failure: the OS's own words for the error, whether the
// device is missing or refused, who holds a lock, which group may use a
// device. The text itself is built here, free of any OS, so every case is
// tested as a table. Each line starts with "nmea-replay: ".
//
// How it reports failure: it cannot fail; a fact that could not be found
// leaves its hint out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "serial/comm_failure.h"

// The step of a port's open or close that failed: the comm layer's own
// account, which an output maps from its own steps.
enum class PortStep : uint8_t { NONE, OPEN, GET_STATE, BUILD_DCB, SET_STATE, CLOSE };

struct PortFacts {
    std::string name;        // the port as given: "COM1", "/dev/ttyUSB0"
    std::string line;        // the line settings asked for: "4800,n,8,1"
    PortStep step = PortStep::NONE; // the step that failed
    CommFailure failure;     // the comm layer's cause
    std::string reason;      // the OS's words for failure.os_error; "" when none
    bool denied = false;     // the OS refused for want of permission
    bool missing = false;    // the OS has no such device
    std::string group;       // denied: the group that may use the device; "" when unknown
    std::string holder;      // HELD_LOCK: the holder's command name; "" when unknown
    bool com_names = false;  // the OS itself names its ports COMn (Windows): hints name its tools
};

std::vector<std::string> explain_port(const PortFacts& f);

// One line each for a device lost while running (the error in f.reason;
// whether it is waited for in f.failure.waiting) and for a device that is
// there again, or at last.
std::string explain_lost(const PortFacts& f);
std::string explain_back(const PortFacts& f);

// What every OS finds alike: the name, the line, the step, the cause and
// the OS's words for it.
PortFacts common_port_facts(const std::string& name, const std::string& line, PortStep step,
                            const CommFailure& failure);

// The OS part: the facts of a failure of port name.
PortFacts port_facts(const std::string& name, const std::string& line, PortStep step, const CommFailure& failure);

// diagnose.h: the English lines on stderr that name the cause of a failure,
// beside the console's German message, which stays as it is.
//
// How it works: the OS part (diagnose_posix.cpp, diagnose_win32.cpp)
// gathers the facts of one failure: the device or file path, the OS's own
// words for the error, who holds a lock, which group may use a device. The
// text itself is built here, free of any OS, so every case is tested as a
// table. Each line starts with "nmea-replay: ".
//
// How it reports failure: it cannot fail; a fact that could not be found
// leaves its hint out.
#pragma once

#include <string>
#include <vector>

#include "serial/channel.h"

struct PortFacts {
    std::string name;        // "COM1"
    ComProblem problem;      // the step that failed and the layer's cause
    std::string reason;      // the OS's words for problem.failure.os_error; "" when none
    bool is_default = false; // no variable names the device: the path is the default one
    bool denied = false;     // the OS refused for want of permission
    bool missing = false;    // the OS has no such device
    std::string group;       // denied: the group that may use the device; "" when unknown
    std::string holder;      // HELD_LOCK: the holder's command name; "" when unknown
    bool com_names = false;  // the OS itself names its ports COMn (Windows): hints name its tools
};

struct FileFacts {
    std::string path;     // the full path that was tried
    std::string reason;   // the OS's words
    bool missing = false; // no such file
};

std::vector<std::string> explain_port(const PortFacts& f);
std::vector<std::string> explain_data_file(const FileFacts& f);

// What every OS finds alike: the name, the problem, the OS's words, and
// whether the device is the default one.
PortFacts common_port_facts(const char* name, const ComProblem& problem);

// The OS part: facts of the channel's last failure on port name, and of a
// data file that did not open with error err (errno, or the C library's).
PortFacts port_facts(const char* name, const ComProblem& problem);
FileFacts file_facts(const char* name, int err);

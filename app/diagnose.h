// diagnose.h: the English lines on stderr that name the cause of a data
// file that did not open, beside the console's German message, which stays
// as it is. (The port's own lines come from the output: serial/explain.h.)
//
// How it works: the OS part (diagnose_posix.cpp, diagnose_win32.cpp)
// gathers the facts: the full path and the OS's own words for the error.
// The text itself is built here, free of any OS, so every case is tested
// as a table. Each line starts with "nmea-replay: ".
//
// How it reports failure: it cannot fail; a fact that could not be found
// leaves its hint out.
#pragma once

#include <string>
#include <vector>

struct FileFacts {
    std::string name;     // the file as the settings name it
    std::string path;     // the full path that was tried
    std::string reason;   // the OS's words
    bool missing = false; // no such file
};

std::vector<std::string> explain_data_file(const FileFacts& f);

// The OS part: facts of a data file that did not open with error err
// (errno, or the C library's).
FileFacts file_facts(const char* name, int err);

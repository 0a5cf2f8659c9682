// The tests' shared vocabulary: the console's fixed texts, the worked
// example with what it shows and sends, and counting in console text.
// Expected statistics come from the wire model, not from numbers by hand.
#pragma once

#include <string>
#include <vector>

#include "tests/wire_model.h"

namespace vocab {

// The console's texts. The program shows Latin-1 letters as UTF-8 on a
// UTF-8 terminal (the end-to-end tests' locale); the channel writes bytes.
const std::string kOpened = "COM device initialisiert: COM1:4800,n,8,1\n";
const std::string kClosed = "\nCOM device geschlossen";
// On a terminal the console ends the line it left open, for the shell's prompt.
const std::string kClosedOnTerminal = kClosed + "\n";
const std::string kCannotOpen = "kann COM device nicht \xF6" "ffnen";
const std::string kCannotOpenUtf8 = "kann COM device nicht \xC3\xB6" "ffnen";
const std::string kCannotClose = "kann COM device nicht schlie\xDF" "en";
const std::string kCannotCloseUtf8 = "kann COM device nicht schlie\xC3\x9F" "en";
const std::string kNoDataFileUtf8 = "kann demo datei nicht \xC3\xB6" "ffnen";

inline size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// Passes whose statistics the console has shown.
inline size_t passes_in(const std::string& text) { return count_of(text, "times failed"); }

// The worked example: two sentences of 20 and 30 characters, each line
// ended by CR LF, each followed by a line holding '#'.
const std::string S1 = "$GPGGA,123519,4807*4";
const std::string S2 = "$GPRMC,123519,A,4807.038,N,0*6";
const std::string kWorked = S1 + "\r\n#\r\n" + S2 + "\r\n#\r\n";

// Its blocks on the wire in the first two passes.
inline std::vector<std::string> worked_blocks() {
    std::vector<std::string> all;
    for (auto& p : wiremodel::replay(kWorked, 2))
        for (auto& b : p.blocks) all.push_back(b);
    return all;
}

// The console text of its first two passes: each block's echo with its
// mark, then the statistics (with every block failing when !port_open).
inline std::string worked_console(bool port_open) {
    const std::string mark = port_open ? "+" : "-";
    const std::string pass = S1 + "\n" + mark + "\n" + S2 + "\n" + mark + "\n";
    std::string text;
    for (auto& p : wiremodel::replay(kWorked, 2, 1024, port_open)) text += pass + p.stats();
    return text;
}

} // namespace vocab

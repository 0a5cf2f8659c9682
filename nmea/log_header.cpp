// The line setting of a log's header. See log_header.h.
#include "nmea/log_header.h"

#include <cstring>


// Finds the first "# Serial:" line among the comment lines that open the text and parses it
// strictly from left to right. That line decides: if it is malformed the answer is false, with no
// look at later ones, and *out is written only after every check has passed.
bool serial_header(const std::string& text, LineSetting* out) {
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (at < text.size() && text[at] == '#') {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = text.find_first_not_of("\r\n", end);
        if (at == std::string::npos) at = text.size();
        static const char kKey[] = "# Serial:";
        if (line.compare(0, sizeof kKey - 1, kKey) != 0) continue;
        size_t i = sizeof kKey - 1;
        while (i < line.size() && line[i] == ' ') ++i;
        uint64_t baud = 0;
        const size_t digits = i;
        // The limit keeps baud at 999999999 or less, which fits uint32_t. A digit left over then
        // fails the test for a space.
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && baud < 100000000; ++i)
            baud = baud * 10 + uint64_t(line[i] - '0');
        if (i == digits || baud == 0 || i >= line.size() || line[i] != ' ') return false;
        while (i < line.size() && line[i] == ' ') ++i;
        if (i + 3 > line.size() || line.find_first_not_of(" \t", i + 3) != std::string::npos) return false;
        // Setting 0x20 turns 'N' into 'n'. It also rules out a zero byte, which strchr would find
        // at the end of its list.
        const char bits = line[i], parity = char(line[i + 1] | 0x20), stop = line[i + 2];
        if (bits < '5' || bits > '8' || std::strchr("neoms", parity) == nullptr || (stop != '1' && stop != '2'))
            return false;
        out->baud = uint32_t(baud);
        out->bits = uint8_t(bits - '0');
        out->parity = parity;
        out->stop = uint8_t(stop - '0');
        return true;
    }
    return false;
}

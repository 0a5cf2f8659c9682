// The line setting of a log's header. See log_header.h.
#include "app/log_header.h"

#include <cstring>

#include "app/settings.h"
#include "output/serial_output.h"

// Finds the line setting a log states in its leading '#' lines and puts it into a copy of the
// settings. WITH_LOG_HEADER reads up to 4096 bytes, SERIAL_HEADER parses them, and the result is
// taken only if the serial side supports its speed. The read begins where the stream stands, so
// the caller must pass it at its start; afterwards it is put back there.
bool SERIAL_HEADER(const std::string& text, LineSetting* out) {
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (at < text.size() && text[at] == '#') {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        // Steps over the line end and blank lines in one go, so CR LF counts as one end and an
        // empty line does not close the header.
        at = text.find_first_not_of("\r\n", end);
        if (at == std::string::npos) at = text.size();
        static const char kKey[] = "# Serial:";
        if (line.compare(0, sizeof kKey - 1, kKey) != 0) continue;
        size_t i = sizeof kKey - 1;
        while (i < line.size() && line[i] == ' ') ++i;
        uint64_t baud = 0;
        const size_t digits = i;
        // No digit is added once baud reaches 100000000, so it stays below 1000000000 and fits 32
        // bits; a digit left over fails the test for a space below.
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && baud < 100000000; ++i)
            baud = baud * 10 + uint64_t(line[i] - '0');
        if (i == digits || baud == 0 || i >= line.size() || line[i] != ' ') return false;
        while (i < line.size() && line[i] == ' ') ++i;
        if (i + 3 > line.size() || line.find_first_not_of(" \t", i + 3) != std::string::npos) return false;
        // Setting bit 0x20 folds case: 'N' (0x4E) becomes 'n' (0x6E). It also keeps parity from
        // being 0, which strchr would find at the string's end.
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

Settings WITH_LOG_HEADER(const Settings& given, FILE* data, std::vector<std::string>* said) {
    Settings s = given;
    if (data == nullptr || !s.by_fix || s.baud_given || std::fseek(data, 0, SEEK_CUR) != 0) return s;
    std::string head(4096, '\0');
    head.resize(std::fread(&head[0], 1, head.size(), data));
    std::clearerr(data);
    if (std::fseek(data, 0, SEEK_SET) != 0) return s;
    LineSetting line;
    if (!SERIAL_HEADER(head, &line)) return s;
    const std::string stated = std::to_string(line.baud) + " " + std::to_string(line.bits) +
                               char(line.parity & ~0x20) + std::to_string(line.stop);
    if (!SERIAL_BAUD_SUPPORTED(line.baud)) {
        said->push_back("nmea-replay: the header's line setting " + stated + " is not one this system supports: " +
                        std::to_string(s.baud) + " 8N1 stays");
        return s;
    }
    s.baud = line.baud;
    s.data_bits = line.bits;
    s.parity = line.parity;
    s.stop_bits = line.stop;
    said->push_back("nmea-replay: line setting " + stated + " from the header of " + s.data_file + " (-b overrides it)");
    return s;
}

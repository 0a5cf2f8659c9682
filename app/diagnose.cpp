// The text of the diagnostics. See diagnose.h.
#include "app/diagnose.h"

namespace {

const std::string kMe = "nmea-replay: ";

std::string with_reason(std::string s, const std::string& reason) {
    if (!reason.empty()) s += ": " + reason;
    return s;
}

} // namespace

std::vector<std::string> explain_data_file(const FileFacts& f) {
    std::vector<std::string> out;
    out.push_back(kMe + with_reason("data file " + f.path, f.reason.empty() ? "could not be opened" : f.reason));
    // A name without a directory is looked for where the program starts.
    if (f.missing && !f.name.empty() && f.name.find_first_of("/\\") == std::string::npos)
        out.push_back(kMe + "hint: start the program in the directory that holds " + f.name +
                      ", or give the file's path");
    return out;
}

// What the wire must carry for a data file, worked out independently of the
// replay loop: the file's bytes without CR and '#', cut at the first Ctrl-Z,
// left-overs carried into the next pass, blocks split at 1024. An open port
// is taken to accept every non-empty block whole; a port not open, none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wiremodel {

struct Pass {
    std::vector<std::string> blocks; // every hand-over, empty ones included
    std::string sent;                // bytes accepted in this pass
    uint32_t read = 0;               // characters put into blocks
    uint32_t failed_total = 0;       // failed hand-overs since the start
    std::string stats() const {
        return "\n" + std::to_string(sent.size()) + " bytes transmitted from " + std::to_string(read) + "\n" +
               std::to_string(failed_total) + " times failed";
    }
};

inline std::vector<Pass> replay(const std::string& file, int passes, size_t block_max = 1024,
                                bool port_open = true) {
    std::string data;
    for (char c : file) {
        if (c == '\x1A') break;
        if (c != '\r') data += c;
    }
    std::vector<Pass> out;
    std::string buf;
    uint32_t failed = 0;
    for (int p = 0; p < passes; ++p) {
        Pass pass;
        auto hand_over = [&] {
            pass.blocks.push_back(buf);
            if (buf.empty() || !port_open) ++failed;
            else pass.sent += buf;
            buf.clear();
        };
        for (char c : data) {
            if (c == '#') {
                hand_over();
                continue;
            }
            if (buf.size() == block_max) hand_over();
            buf += c;
            ++pass.read;
        }
        pass.failed_total = failed;
        out.push_back(pass);
    }
    return out;
}

} // namespace wiremodel

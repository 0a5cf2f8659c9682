// The reader by fix as the replay drives it: a file fed in pieces of a
// given size, every block taken as soon as it is whole, the rest at the
// end; its blocks in the model's terms, for comparing with it.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "nmea/byfix.h"
#include "tests/fix_model.h"

inline std::vector<fixmodel::Block> read_by_fix(const std::string& file, size_t block_max, size_t piece) {
    byfix::Reader r(block_max);
    std::vector<fixmodel::Block> out;
    byfix::Block b;
    for (size_t at = 0; at < file.size(); at += piece) {
        r.feed(file.data() + at, std::min(piece, file.size() - at));
        while (r.next(&b)) out.push_back({b.wire, b.time_ms, b.next_time_ms, b.bad_checksums});
    }
    r.finish();
    while (r.next(&b)) out.push_back({b.wire, b.time_ms, b.next_time_ms, b.bad_checksums});
    return out;
}

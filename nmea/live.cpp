// A block as it goes. See live.h.
#include "nmea/live.h"

// Rewrites a block line by line: the filter decides whether a line stays, then the mover, with
// now_ set, shifts its times. mover_ keeps its offset from block to block, so blocks must be
// passed in replay order.
LiveLines::LiveLines(bool now, const std::string& only, const std::string& drop) : now_(now), filter_(only, drop) {}

std::string LiveLines::apply(const char* p, size_t n, int64_t wall_ms, bool* emptied) {
    std::string out;
    out.reserve(n + 16);
    bool had = false, left = false;
    for (size_t from = 0; from < n;) {
        size_t end = from;
        while (end < n && p[end] != '\n') ++end;
        size_t text = end;
        if (text > from && end < n && p[text - 1] == '\r') --text;
        const size_t next = end < n ? end + 1 : end;
        const bool sentence = SentenceFilter::is_sentence(p + from, text - from);
        had = had || sentence;
        // A dropped line never reaches mover_, so its time has no part in the offset.
        if (filter_.passes(p + from, text - from)) {
            left = left || sentence;
            if (now_) out += mover_.move(std::string(p + from, text - from), wall_ms);
            else out.append(p + from, text - from);
            out.append(p + text, next - text);
        }
        from = next;
    }
    *emptied = had && !left;
    return out;
}

// TAG blocks. See tag_block.h.
#include "nmea/tag_block.h"

#include <cstring>
#include <string>

#include "nmea/byfix.h"

namespace tagblock {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

// An opening '\' that is never closed gives 0, so callers then take the whole line as the
// sentence.
size_t tag_block_length(const char* line, size_t n) {
    if (n < 2 || line[0] != '\\') return 0;
    const void* end = std::memchr(line + 1, '\\', n - 1);
    return end == nullptr ? 0 : size_t(static_cast<const char*>(end) - line) + 1;
}

bool tag_checksum_ok(const char* tag, size_t n) {
    // Five characters is the shortest form, "\*00\", whose empty text has the XOR 0. The test also
    // keeps n - 4 from wrapping.
    if (n < 5 || tag[0] != '\\' || tag[n - 1] != '\\' || tag[n - 4] != '*') return false;
    const int hi = hex(tag[n - 3]), lo = hex(tag[n - 2]);
    if (hi < 0 || lo < 0) return false;
    unsigned char x = 0;
    for (size_t i = 1; i < n - 4; ++i) x ^= static_cast<unsigned char>(tag[i]);
    return x == hi * 16 + lo;
}

int64_t tag_time_ms(const char* tag, size_t n, bool* in_ms) {
    // This must come first: it ensures n is at least 5, which the loop bounds rely on.
    if (!tag_checksum_ok(tag, n)) return -1;
    // the fields between the '\' and the '*'
    for (size_t at = 1; at < n - 4;) {
        size_t end = at;
        while (end < n - 4 && tag[end] != ',') ++end;
        // At most 15 digits are taken, so v cannot overflow. An empty value, or one with a
        // non-digit, is passed over and the search goes on with the next field.
        if (end - at > 2 && end - at <= 2 + 15 && tag[at] == 'c' && tag[at + 1] == ':') {
            int64_t v = 0;
            size_t i = at + 2;
            for (; i < end && tag[i] >= '0' && tag[i] <= '9'; ++i) v = v * 10 + (tag[i] - '0');
            if (i == end) {
                // 1577836800 is below the limit, so it counts as seconds and returns
                // 1577836800000; exactly 10^11 is still seconds.
                const bool ms = v > 100000000000LL;
                if (in_ms != nullptr) *in_ms = ms;
                return ms ? v : v * 1000;
            }
        }
        at = end + 1;
    }
    return -1;
}

bool line_checksums_ok(const char* line, size_t n) {
    const size_t tl = tag_block_length(line, n);
    if (tl > 0 && !tag_checksum_ok(line, tl)) return false;
    // Without a TAG block tl is 0 and the whole line is checked.
    return byfix::checksum_ok(line + tl, n - tl);
}

} // namespace tagblock

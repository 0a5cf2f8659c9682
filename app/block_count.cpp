// The count of a pass's blocks. See block_count.h.
#include "app/block_count.h"

#include <vector>

#include "app/settings.h"
#include "console/console.h"
#include "nmea/byfix.h"

namespace {

constexpr char kCr = 0x0D;
constexpr char kCtrlZ = 0x1A;

} // namespace

uint64_t count_blocks(FILE* f, const Settings& s) {
    if (f == nullptr) return 0;
    const long start = std::ftell(f);
    if (start < 0 || std::fseek(f, start, SEEK_SET) != 0) return 0; // a stream: read once, not counted
    std::vector<char> buf(65536);
    uint64_t blocks = 0;
    int len = 0; // the '#' format's block buffer, as the replay fills it
    bool end = false;
    byfix::Reader reader;
    byfix::Block b;
    auto take_fixes = [&] {
        while (reader.next(&b))
            if (byfix::in_window(b.time_ms, s.from_ms, s.to_ms)) ++blocks;
    };
    while (!end) {
        // A long log is a long read: a stop or a key ends it, K unknown,
        // and the replay sees the same stop or key at once.
        if (console_stopped() || console_kbhit()) {
            std::fseek(f, start, SEEK_SET);
            return 0;
        }
        const size_t got = std::fread(buf.data(), 1, buf.size(), f);
        if (got == 0) break;
        if (s.by_fix) {
            reader.feed(buf.data(), got);
            take_fixes();
            end = reader.ended();
            continue;
        }
        for (size_t i = 0; i < got && !end; ++i) {
            const char c = buf[i];
            if (c == kCr) continue;
            if (c == kCtrlZ) end = true;
            else if (c == '#') ++blocks, len = 0;
            else if (len == Settings::kBlockSize) ++blocks, len = 1;
            else ++len;
        }
    }
    if (s.by_fix) {
        reader.finish();
        take_fixes();
    }
    const bool failed = std::ferror(f) != 0;
    std::clearerr(f);
    if (std::fseek(f, start, SEEK_SET) != 0 || failed) return 0;
    return blocks;
}

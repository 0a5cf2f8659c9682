// Fuzz target over the replay's block splitting: any bytes as the data file,
// three passes, and the hand-overs and statistics must match the wire model
// exactly. Stand-ins for the channel, console and clock keep it in memory.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/replay.h"
#include "console/console.h"
#include "console/console_shim.h"
#include "tests/format.h"
#include "output/output.h"
#include "tests/wire_model.h"

namespace {

constexpr int kPasses = 3;

struct State {
    int32_t now = 0;
    // Starts with one empty list so that back() is valid before the first statistics; each
    // finished pass appends another, so three passes leave four lists.
    std::vector<std::vector<std::string>> blocks{1};
    std::vector<std::string> stats;
    std::string pending_stats;
    long long steps = 0;
} F;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "mismatch: %s\n", what);
        std::abort();
    }
}

} // namespace

namespace {

// Takes every block at once: its queue is always empty.
struct Recorder : Output {
    OutStep open() override { return OutStep::NONE; }
    std::string describe() const override { return ""; }
    bool queued(uint32_t* n) override {
        *n = 0;
        return true;
    }
    uint32_t drain_ms(uint32_t) const override { return 1; }
    int32_t hand_over(const char* buf, int32_t n) override {
        check(n >= 0 && n <= F_BUF_SIZE, "block size out of range");
        // Built from pointer and length, so NUL bytes in a block survive to the comparison.
        F.blocks.back().emplace_back(buf, size_t(n));
        return n;
    }
    bool close() override { return true; }
    std::vector<std::string> explain() const override { return {}; }
} g_out;

} // namespace

bool CONSOLE_WAIT(uint32_t ms, bool) {
    // Adds as unsigned, so the clock wraps instead of overflowing a signed int: 2147483647 plus 1
    // gives -2147483648.
    F.now = int32_t(uint32_t(F.now) + ms);
    return false;
}
int32_t MS_CLOCK() { return F.now; }
void CONSOLE_READY() {}
void CONSOLE_IDLE(uint32_t ms) { F.now = int32_t(uint32_t(F.now) + ms); }
bool CONSOLE_KBHIT() {
    // A replay that keeps polling without finishing its passes aborts at the ten millionth call.
    check(++F.steps < 10000000, "replay does not come to a key test");
    return int(F.stats.size()) >= kPasses;
}
void CONSOLE_PRINTF(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string s = formatted(fmt, ap);
    va_end(ap);
    // A pass's statistics come in two prints: the first is held here, and the second completes the
    // entry and opens the next pass's block list.
    if (s.find(" bytes transmitted from ") != std::string::npos) {
        F.pending_stats = s;
    } else if (s.find(" times failed") != std::string::npos) {
        F.stats.push_back(F.pending_stats + s);
        F.blocks.emplace_back();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Clears clock, blocks and counts, since the fuzzer calls this repeatedly in one process.
    F = State();
    std::string file(reinterpret_cast<const char*>(data), size);
    FILE* f = std::tmpfile();
    if (f == nullptr) return 0;
    std::fwrite(file.data(), 1, file.size(), f);
    std::rewind(f);
    RUN_DEMO(f, g_out);
    std::fclose(f);

    auto want = wiremodel::replay(file, kPasses);
    // Must precede the loop, which indexes F.stats by pass.
    check(F.stats.size() == size_t(kPasses), "number of passes");
    for (int p = 0; p < kPasses; ++p) {
        check(F.stats[size_t(p)] == want[size_t(p)].stats(), "statistics of a pass");
        check(F.blocks[size_t(p)] == want[size_t(p)].blocks, "hand-overs of a pass");
    }
    return 0;
}

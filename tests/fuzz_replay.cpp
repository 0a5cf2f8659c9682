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
#include "app/sleep.h"
#include "serial/channel.h"
#include "tests/fake_console.h"
#include "wait/wait.h"
#include "tests/wire_model.h"

namespace {

constexpr int kPasses = 3;

struct State {
    int32_t now = 0;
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

int16_t idComDev = 0;
int16_t COMTRANSMIT(int16_t, const void* buf, int16_t n) {
    check(n >= 0 && n <= F_BUF_SIZE, "block size out of range");
    F.blocks.back().emplace_back(static_cast<const char*>(buf), size_t(n));
    return n;
}
int32_t MS_CLOCK() { return F.now; }
uint64_t NOW_MS() { return uint32_t(F.now); }
Woken SLEEP_UNTIL(uint64_t deadline_ms, bool, Output*) {
    F.now = int32_t(uint32_t(F.now) + uint32_t(deadline_ms - NOW_MS()));
    return Woken::TIME;
}

namespace {

bool key_test() {
    check(++F.steps < 10000000, "replay does not come to a key test");
    return int(F.stats.size()) >= kPasses;
}

void on_print(const std::string& s) {
    if (s.find(" bytes transmitted from ") != std::string::npos) {
        F.pending_stats = s;
    } else if (s.find(" times failed") != std::string::npos) {
        F.stats.push_back(F.pending_stats + s);
        F.blocks.emplace_back();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    F = State();
    g_console = FakeConsole();
    g_console.key = key_test;
    g_console.printed = on_print;
    std::string file(reinterpret_cast<const char*>(data), size);
    FILE* f = std::tmpfile();
    if (f == nullptr) return 0;
    std::fwrite(file.data(), 1, file.size(), f);
    std::rewind(f);
    RUN_DEMO(f);
    std::fclose(f);

    auto want = wiremodel::replay(file, kPasses);
    check(F.stats.size() == size_t(kPasses), "number of passes");
    for (int p = 0; p < kPasses; ++p) {
        check(F.stats[size_t(p)] == want[size_t(p)].stats(), "statistics of a pass");
        check(F.blocks[size_t(p)] == want[size_t(p)].blocks, "hand-overs of a pass");
    }
    return 0;
}

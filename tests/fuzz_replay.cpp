// Fuzz target over the replay's block splitting: any bytes as the data file,
// three passes, and the hand-overs and statistics must match the wire model
// exactly. The stand-in output, console and clock keep it in memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/replay.h"
#include "app/settings.h"
#include "tests/fake_console.h"
#include "tests/fake_output.h"
#include "tests/fake_sleep.h"
#include "tests/wire_model.h"

namespace {

constexpr int kPasses = 3;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "mismatch: %s\n", what);
        std::abort();
    }
}

// The statistics the console showed, one string per pass.
std::vector<std::string> stats_in(const std::string& text) {
    std::vector<std::string> all;
    const std::string head = "\n", tail = " times failed";
    for (size_t end = text.find(tail); end != std::string::npos; end = text.find(tail, end + 1)) {
        size_t line2 = text.rfind(head, end);
        size_t line1 = line2 == 0 || line2 == std::string::npos ? std::string::npos : text.rfind(head, line2 - 1);
        check(line1 != std::string::npos, "statistics have two lines");
        all.push_back(text.substr(line1, end + tail.size() - line1));
    }
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_console = FakeConsole();
    fakesleep::reset();
    std::string file(reinterpret_cast<const char*>(data), size);
    FILE* f = std::tmpfile();
    if (f == nullptr) return 0;
    std::fwrite(file.data(), 1, file.size(), f);
    std::rewind(f);
    Settings s;
    s.passes = kPasses;
    s.quiet = true; // the echo is the console's; the blocks and counts are checked here
    // Each block lands in the pass whose statistics have not yet been shown.
    struct Recorder : FakeOutput {
        std::vector<std::vector<std::string>> passes{size_t(kPasses) + 1};
        int32_t hand_over(const char* bytes, int32_t n) override {
            size_t pass = stats_in(g_console.text).size();
            check(pass < passes.size(), "a block after the last pass");
            passes[pass].emplace_back(bytes, size_t(n));
            return FakeOutput::hand_over(bytes, n);
        }
    } out;
    g_console.key = [&] {
        check(g_console.key_tests < 10000000, "replay does not come to a key test");
        return false;
    };
    check(RUN_DEMO(f, s, out) == ReplayEnd::PASSES, "ends after its passes");
    std::fclose(f);
    const auto& blocks = out.passes;

    auto want = wiremodel::replay(file, kPasses);
    auto stats = stats_in(g_console.text);
    check(stats.size() == size_t(kPasses), "number of passes");
    for (int p = 0; p < kPasses; ++p) {
        check(stats[size_t(p)] == want[size_t(p)].stats(), "statistics of a pass");
        check(blocks[size_t(p)] == want[size_t(p)].blocks, "hand-overs of a pass");
    }
    return 0;
}

// Nothing lost: random data files replayed through the real comm layer on a
// pseudo-terminal, with a stand-in clock so the pauses cost nothing. What
// arrives at the far end, pass by pass, must equal the model, and each pass's
// "bytes transmitted" must equal what arrived in it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <random>

#include "app/replay.h"
#include "app/settings.h"
#include "app/sleep.h"
#include "output/output.h"
#include "app/make_output.h"
#include "tests/fake_console.h"
#include "tests/fake_sleep.h"
#include "tests/pty_util.h"
#include "tests/wire_model.h"

namespace {

struct ModelRun {
    testpty::Pty* pty = nullptr;
    std::string arrived;             // this pass so far
    std::vector<std::string> passes; // bytes that arrived, per pass
    std::vector<std::string> stats;
} R;

void drain_for(size_t want) {
    testpty::collect_until({{R.pty->master, &R.arrived}}, [&] { return R.arrived.size() >= want; },
                           std::chrono::milliseconds(want > R.arrived.size() ? 3000 : 0));
}

void on_print(const std::string& s) {
    unsigned long sent = 0, read = 0;
    if (std::sscanf(s.c_str(), "\n%lu bytes transmitted from %lu", &sent, &read) == 2) {
        drain_for(sent); // the pass's bytes, all of them, before the next pass starts
        R.passes.push_back(R.arrived);
        R.arrived.clear();
        R.stats.push_back(s);
    } else if (!R.stats.empty() && s.rfind("\n", 0) == 0 && s.find("times failed") != std::string::npos) {
        R.stats.back() += s;
    }
}

std::string random_file(std::mt19937& rng) {
    std::uniform_int_distribution<int> nblocks(0, 10), size(0, 1500), byte(0, 255), pct(0, 99);
    std::string f;
    int n = nblocks(rng);
    for (int b = 0; b < n; ++b) {
        int len = size(rng);
        for (int i = 0; i < len; ++i) {
            char c = char(byte(rng));
            if (c == '#' || c == '\x1A') c = 'x'; // placed on purpose below
            f += c;
        }
        if (pct(rng) < 85) f += '#';
    }
    if (!f.empty() && pct(rng) < 25) {
        std::uniform_int_distribution<size_t> at(0, f.size() - 1);
        f[at(rng)] = '\x1A';
    }
    return f;
}

TEST(NothingLost, RandomFilesArriveByteForBytePassByPass) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        std::string file = random_file(rng);
        testpty::Pty pty;
        ASSERT_FALSE(pty.path.empty());
        R = ModelRun();
        R.pty = &pty;
        g_console = FakeConsole();
        g_console.printed = on_print;
        fakesleep::reset();
        fakesleep::on_sleep = [] { testpty::drain(R.pty->master, R.arrived); }; // keep the pty from filling up
        Settings s;
        s.outputs = {OutputChoice{OutputKind::PORT, pty.path, {}}};
        s.passes = 3;
        std::unique_ptr<Output> out = make_output(s);
        ASSERT_EQ(out->open(), OutStep::NONE);

        FILE* f = std::tmpfile();
        std::fwrite(file.data(), 1, file.size(), f);
        std::rewind(f);
        EXPECT_EQ(RUN_DEMO(f, s, *out), ReplayEnd::PASSES);
        std::fclose(f);
        EXPECT_TRUE(out->drain_for_close(drain_round));
        EXPECT_TRUE(out->close());

        auto want = wiremodel::replay(file, 3);
        ASSERT_EQ(R.passes.size(), want.size());
        for (size_t p = 0; p < want.size(); ++p) {
            EXPECT_EQ(R.passes[p].size(), want[p].sent.size()) << "pass " << p;
            EXPECT_TRUE(R.passes[p] == want[p].sent) << "pass " << p << ": wire differs from the model";
            EXPECT_EQ(R.stats[p], want[p].stats()) << "pass " << p;
        }
    }
}

} // namespace

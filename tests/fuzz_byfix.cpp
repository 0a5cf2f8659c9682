// Fuzz target over the line reader and the time parser of blocks by fix:
// any bytes as a log, read in pieces and with a block limit the input's
// first two bytes choose, must give exactly the model's blocks; every line
// must give the model's time of fix, within the day, and two times the
// model's judgement whether they are one fix.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "nmea/byfix.h"
#include "tests/fix_model.h"
#include "tests/read_by_fix.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "mismatch: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t block_max = 3 + size_t(data[0]) * 4; // small limits, so cuts happen
    const size_t piece = 1 + size_t(data[1]);
    const std::string file(reinterpret_cast<const char*>(data) + 2, size - 2);

    const std::vector<fixmodel::Block> got = read_by_fix(file, block_max, piece);
    const auto want = fixmodel::blocks(file, block_max);
    check(got.size() == want.size(), "number of blocks");
    for (size_t i = 0; i < got.size(); ++i) {
        check(got[i] == want[i], "a block");
        check(got[i].wire.size() <= block_max, "a block within the limit");
    }
    int32_t last = -1, last_unit = 0;
    int last_digits = 0;
    for (const std::string& l : fixmodel::lines_of(file, byfix::kBlockMax)) {
        int32_t unit = 0;
        int digits = 0;
        const int32_t t = byfix::time_of_fix(l.data(), l.size(), &unit);
        check(fixmodel::time_of(l, &digits) == t, "time of fix and its precision");
        if (t >= 0 && last >= 0)
            check(byfix::same_fix(last, last_unit, t, unit) == fixmodel::one_fix(last, last_digits, t, digits), "one fix");
        if (t >= 0) last = t, last_unit = unit, last_digits = digits;
        check(t == fixmodel::time_of(l), "time of fix");
        check(t >= -1 && t < byfix::kDayMs + 1000, "a time within the day and its leap second");
        check(byfix::checksum_ok(l.data(), l.size()) == fixmodel::checksum_ok(l), "checksum");
        const int64_t p = byfix::pause_ms(t, int32_t(l.size() * 997 % byfix::kDayMs), 1 + double(data[0]) / 8);
        check(p >= -1 && p <= byfix::kMaxStepMs, "a pause within a step");
    }
    return 0;
}

// Monotonic milliseconds since start. See clock.h.
#include "app/clock.h"

#include <chrono>

namespace {
const auto g_start = std::chrono::steady_clock::now();
}

int32_t MS_CLOCK() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start).count();
    return int32_t(uint32_t(uint64_t(ms))); // wraps like the old 32-bit clock
}

// The calendar clock. See wall_clock.h.
#include "app/wall_clock.h"

#include <chrono>

int64_t wall_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The program's sleep. See sleep.h.
#include "app/sleep.h"

#include "console/console.h"
#include "output/output.h"
#include "wait/wait.h"

namespace {

// What else ends the rounds before the deadline: data that can be read, the
// output's word that its queue changed, or its listener come.
struct Until {
    const WaitHandle* data = nullptr;
    bool changed = false;
    bool listener = false;
    bool steer = false;
};

Woken rounds(uint64_t deadline_us, bool until_key, Output* out, Until until) {
    WaitSet set;
    // A deadline already passed still gets one round, so the console's echo
    // goes out even when the replay never has to wait (--pause=0 on a line
    // that takes each block at once).
    for (bool first = true;; first = false) {
        if (console_stopped()) return Woken::STOP;
        if (until_key && console_kbhit()) return Woken::KEY;
        if (until.steer && console_steer_hit()) return Woken::KEY;
        if (until.listener && !out->awaits_listener()) return Woken::TIME;
        if (!first && now_us() >= deadline_us) return Woken::TIME;
        set.clear();
        // Those taking part may wake the round sooner, to the millisecond.
        const uint64_t deadline_ms = deadline_us >= UINT64_MAX - 999u ? UINT64_MAX : (deadline_us + 999u) / 1000u;
        uint64_t wake = deadline_ms;
        if (until.data != nullptr) set.add(*until.data, WAIT_IN); // first: a full set drops the last
        if (out != nullptr && console_status_wanted()) console_status_outputs(out->state());
        console_arm(set, &wake);
        if (out != nullptr) out->arm(set, &wake);
        os_wait_us(set, wake < deadline_ms ? wake * 1000u : deadline_us);
        console_serve(set);
        if (out != nullptr) {
            out->serve(set);
            for (const std::string& line : out->take_notes()) console_report(line.c_str());
            if (until.changed && out->take_changed()) return Woken::CHANGED;
        }
        if (until.data != nullptr && set.fired(*until.data)) return Woken::TIME;
    }
}

} // namespace

Woken sleep_until_us(uint64_t deadline_us, bool until_key, Output* out, bool until_changed) {
    Until u;
    u.changed = until_changed;
    return rounds(deadline_us, until_key, out, u);
}

Woken sleep_until_readable(WaitHandle h, bool until_key, Output* out) {
    Until u;
    u.data = &h;
    return rounds(UINT64_MAX, until_key, out, u);
}

Woken sleep_until_steer(Output* out) {
    Until u;
    u.steer = true;
    return rounds(UINT64_MAX, true, out, u);
}

Woken sleep_until_listener(Output& out) {
    Until u;
    u.listener = true;
    return rounds(UINT64_MAX, true, &out, u);
}

Woken sleep_until(uint64_t deadline_ms, bool until_key, Output* out, bool until_changed) {
    return sleep_until_us(deadline_ms >= UINT64_MAX / 1000u ? UINT64_MAX : deadline_ms * 1000u, until_key, out,
                          until_changed);
}

// A log by fix. See fix_source.h.
#include "source/fix_source.h"

#include <cstdio>
#include <utility>

#include "console/console.h"

FixSource::FixSource(SourceData& data, Options o) : data_(data), o_(std::move(o)) {}

// The next fix of the pass into block_; false at the pass's end, or when a
// key or a stop ended a wait for the data (*g).
bool FixSource::next_fix(SourceData::Got* g) {
    while (!reader_.next(&block_)) {
        if (reader_.ended()) return false;
        const char* p = nullptr;
        size_t n = 0;
        *g = data_.piece(&p, &n);
        if (*g == SourceData::Got::KEY || *g == SourceData::Got::STOP) return false;
        const bool more = *g == SourceData::Got::BYTES;
        if (more) reader_.feed(p, n);
        // The end of the data, a read error or a Ctrl-Z end the pass alike.
        if (!more || reader_.ended()) reader_.finish();
    }
    return true;
}

SourceNext FixSource::next(SourceBlock* b, SourcePass& pass) {
    if (done_) return SourceNext::PASS_END;
    SourceData::Got g = SourceData::Got::BYTES;
    while (next_fix(&g)) {
        pass.read_any = any_ = true;
        if (!byfix::in_window(block_.time_ms, o_.from_ms, o_.to_ms)) continue;
        in_window_ = true;
        pass_bad_ += block_.bad_checksums;
        b->bytes = block_.wire.data();
        b->size = block_.wire.size();
        b->log_pause_ms = o_.real_time ? byfix::pause_ms(block_.time_ms, block_.next_time_ms, o_.speed) : -1;
        b->log_ms = block_.time_ms;
        b->echoed = false;
        b->cut = false;
        return SourceNext::BLOCK;
    }
    if (g == SourceData::Got::KEY) return SourceNext::KEY;
    if (g == SourceData::Got::STOP) return SourceNext::STOP;
    done_ = true;
    // A window that no fix of a whole pass is in finds none in the next;
    // said before the pass's statistics.
    if (any_ && !in_window_) {
        const std::string line = "nmea-replay: no fix of " + o_.shown_name + " is in the window of " + window_text() +
                                 ": nothing is sent";
        console_report(line.c_str());
        pass.none_ever = true;
    }
    return SourceNext::PASS_END;
}

void FixSource::end_of_pass(const SourcePass&) {
    if (pass_bad_ == 0) return;
    const std::string line = "nmea-replay: checksum missing or wrong in " + std::to_string(pass_bad_) +
                             " line(s) of this pass (sent as they stand)";
    console_report(line.c_str());
    pass_bad_ = 0;
}

bool FixSource::rewind() {
    reader_.reset();
    done_ = any_ = in_window_ = false;
    return data_.rewind();
}

// --from and --to as the messages show them: "23:50:00.000 to 00:10:00.000".
std::string FixSource::window_text() const {
    auto shown = [](int32_t ms) {
        char t[32]; // room for any int the format may meet, so no build warns of a cut
        std::snprintf(t, sizeof t, "%02d:%02d:%02d.%03d", int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60),
                      int(ms % 1000));
        return std::string(t);
    };
    return (o_.from_ms >= 0 ? shown(o_.from_ms) : "the start of the day") + " to " +
           (o_.to_ms >= 0 ? shown(o_.to_ms) : "the end of the day");
}

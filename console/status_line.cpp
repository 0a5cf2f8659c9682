// The status line's text and its drawing. See status_line.h.
#include "console/status_line.h"

#include <cstdio>

namespace {

constexpr size_t kDefaultColumns = 80;
// The VT100's: save the cursor, index (down a row, scrolling at the bottom,
// the column kept), reverse index, restore the cursor, erase to the line's end.
const char* const kSave = "\x1b" "7";
const char* const kDown = "\x1b" "D";
const char* const kUp = "\x1b" "M";
const char* const kRestore = "\x1b" "8";
const char* const kErase = "\x1b[K";

// The leap second is folded into 23:59 instead of rolling over to 24:00:00: 86400500 gives
// 23:59:60.500. The milliseconds appear only when they are not zero.
std::string clock_of(int32_t ms) {
    char t[24];
    const int32_t day = 86400000;
    // From the leap second on, 23:59:60.
    const int h = ms >= day ? 23 : int(ms / 3600000), m = ms >= day ? 59 : int(ms / 60000 % 60);
    const int s = ms >= day ? 60 + int((ms - day) / 1000) : int(ms / 1000 % 60);
    if (ms % 1000 == 0) std::snprintf(t, sizeof t, "%02d:%02d:%02d", h, m, s);
    else std::snprintf(t, sizeof t, "%02d:%02d:%02d.%03d", h, m, s, int(ms % 1000));
    return t;
}

} // namespace

std::string status_text(const StatusFigures& f, const std::string& outputs, size_t columns) {
    std::string t = "pass " + std::to_string(f.pass);
    if (f.passes != 0) t += "/" + std::to_string(f.passes);
    t += std::string(f.by_fix ? "  fix " : "  block ") + std::to_string(f.k);
    if (f.total > 0) {
        // Rounded down, so 199 of 200 shows 99% and 100% waits for the last one; a k past the
        // total stays at 100%.
        const uint64_t pct = f.k >= f.total ? 100 : f.k * 100 / f.total;
        t += " of " + std::to_string(f.total) + " (" + std::to_string(pct) + "%)";
    }
    if (f.log_ms >= 0) t += "  " + clock_of(f.log_ms);
    char speed[48];
    if (f.speed > 0) std::snprintf(speed, sizeof speed, "  speed %gx", f.speed);
    else std::snprintf(speed, sizeof speed, "  pause %lu ms", static_cast<unsigned long>(f.pause_ms));
    t += speed;
    if (f.paused) t += "  paused";
    if (!outputs.empty()) t += "  " + outputs;
    // The 0 is replaced before the subtraction, as size_t would wrap around.
    const size_t most = (columns == 0 ? kDefaultColumns : columns) - 1;
    if (t.size() > most) t.resize(most);
    return t;
}

std::string StatusLine::clear() {
    if (!drawn_) return "";
    // With drawn_ false, due_ms compares against no text, so even an unchanged line comes due
    // again; last_ms_ stays, so the gap still holds.
    drawn_ = false;
    if (below_) return std::string(kSave) + kDown + "\r" + kErase + kRestore;
    return "\r" + std::string(shown_.size(), ' ') + "\r";
}

std::string StatusLine::draw(uint64_t now_ms, bool below) {
    if (due_ms(now_ms) > now_ms) return "";
    std::string t = text();
    std::string out;
    // Must come before below_ changes, since clear() picks its bytes by the old row. It also
    // resets drawn_, which the steps below rely on.
    if (drawn_ && below != below_) out = clear();
    if (t.empty() && !drawn_) return out;
    if (below) {
        // Any scrolling has to happen before kSave: a position saved first would be a row off
        // afterwards.
        if (!drawn_) out += std::string(kDown) + kUp; // a row under the open line, scrolled in where needed
        out += std::string(kSave) + kDown + "\r" + t + kErase + kRestore;
    } else {
        const size_t was = drawn_ ? shown_.size() : 0;
        out += "\r" + t;
        // Going from 30 to 25 bytes, five spaces blank the old tail, and the second write leaves
        // the cursor right behind the text.
        if (was > t.size()) out += std::string(was - t.size(), ' ') + "\r" + t;
    }
    shown_ = t;
    drawn_ = true;
    below_ = below;
    ever_ = true;
    last_ms_ = now_ms;
    return out;
}

bool StatusLine::untouched_by(const char* p, size_t n, size_t col) const {
    if (!drawn_ || !below_) return false;
    const size_t width = columns_ == 0 ? kDefaultColumns : columns_;
    size_t at = col % width;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20) return false; // a line end, a carriage return, an escape
        // UTF-8 continuation bytes take no column. At width 80, a character that brings the count
        // to 80 already fails.
        if ((c & 0xC0) != 0x80 && ++at >= width) return false;
    }
    return true;
}

uint64_t StatusLine::due_ms(uint64_t now_ms) const {
    const std::string t = text();
    if (!have_ || (drawn_ ? t == shown_ : t.empty())) return UINT64_MAX;
    // The first draw never waits. After one at 1000, a change at 1100 is due at 1250.
    if (!ever_ || now_ms >= last_ms_ + kMinGapMs) return now_ms;
    return last_ms_ + kMinGapMs;
}

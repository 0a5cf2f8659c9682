// Blocks by fix. See byfix.h.
#include "nmea/byfix.h"

#include "nmea/tag_block.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace byfix {

namespace {

constexpr char kCtrlZ = 0x1A;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }

int hex(char c) {
    if (digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool blank(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\t') return false;
    return true;
}

// Which field of the sentence type holds the time of fix; 0 for none.
int time_field(const char* type) {
    static const struct { const char* type; int field; } table[] = {
        {"RMC", 1}, {"GGA", 1}, {"GLL", 5}, {"GNS", 1}, {"ZDA", 1}, {"GBS", 1}, {"GST", 1}, {"GRS", 1},
    };
    for (const auto& e : table)
        if (std::memcmp(type, e.type, 3) == 0) return e.field;
    return 0;
}

// hhmmss[.s...] in ms of the day, *unit its precision; -1 when the field
// is not one. 23:59:60 is the leap second, after 23:59:59.999.
int32_t clock_of(const char* f, size_t n, int32_t* unit) {
    if (n < 6) return -1;
    for (size_t i = 0; i < 6; ++i)
        if (!digit(f[i])) return -1;
    const int h = (f[0] - '0') * 10 + f[1] - '0', m = (f[2] - '0') * 10 + f[3] - '0',
              s = (f[4] - '0') * 10 + f[5] - '0';
    if (h > 23 || m > 59 || s > 60 || (s == 60 && (h != 23 || m != 59))) return -1;
    int32_t ms = 0;
    *unit = 1000;
    if (n > 6) {
        if (f[6] != '.') return -1;
        int scale = 100;
        for (size_t i = 7; i < n; ++i) {
            if (!digit(f[i])) return -1;
            ms += (f[i] - '0') * scale; // beyond the ms the digits count for nothing
            if (scale > 0) *unit = scale;
            scale /= 10;
        }
    }
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

// The address field: the sentence type whose return ends a cycle.
size_t address_of(const char* p, size_t n) {
    size_t i = 0;
    while (i < n && p[i] != ',' && p[i] != '*') ++i;
    return i;
}

} // namespace

int32_t time_of_fix(const char* line, size_t n, int32_t* unit_ms) {
    int32_t unit = 0;
    if (unit_ms == nullptr) unit_ms = &unit;
    // "$ttTTT," at least: a talker of two letters (P is proprietary), a type
    if (n < 7 || line[0] != '$' || !upper(line[1]) || line[1] == 'P' || !upper(line[2]) || line[6] != ',')
        return -1;
    int field = time_field(line + 3);
    if (field == 0) return -1;
    size_t at = 7;
    for (int i = 1; i < field; ++i) {
        while (at < n && line[at] != ',' && line[at] != '*') ++at;
        if (at >= n || line[at] != ',') return -1;
        ++at;
    }
    size_t end = at;
    while (end < n && line[end] != ',' && line[end] != '*') ++end;
    return clock_of(line + at, end - at, unit_ms);
}

bool same_fix(int32_t a, int32_t a_unit, int32_t b, int32_t b_unit) {
    if (a_unit < b_unit) std::swap(a, b), std::swap(a_unit, b_unit);
    // a is the coarser, a whole multiple of its unit; b rounded to it
    const int32_t u = a_unit < 1 ? 1 : a_unit;
    return (b + u / 2) / u * u == a;
}

bool checksum_ok(const char* line, size_t n) {
    if (n < 4 || (line[0] != '$' && line[0] != '!') || line[n - 3] != '*') return false;
    const int hi = hex(line[n - 2]), lo = hex(line[n - 1]);
    if (hi < 0 || lo < 0) return false;
    unsigned char x = 0;
    for (size_t i = 1; i < n - 3; ++i) x ^= static_cast<unsigned char>(line[i]);
    return x == hi * 16 + lo;
}

int64_t pause_ms(int32_t from, int32_t to, double speed) {
    if (from < 0 || to < 0 || !(speed > 0)) return -1;
    int64_t step = int64_t(to) - from;
    // Past midnight, a day that ended in a leap second one second longer; a
    // step back lands far beyond kMaxStepMs.
    if (step < 0) step += from >= kDayMs ? kDayMs + 1000 : kDayMs;
    if (step > kMaxStepMs) return -1;
    const double ms = double(step) / speed;
    return ms >= double(kMaxPauseMs) ? kMaxPauseMs : std::llround(ms);
}

Reader::Reader(size_t block_max) : block_max_(block_max < 3 ? 3 : block_max), line_max_(block_max_ - 2) {}

void Reader::feed(const char* p, size_t n) {
    static const char kBom[] = "\xEF\xBB\xBF";
    // The mark may come in pieces; bytes that turn out not to be it are data.
    for (; !started_ && n > 0 && !ended_; ++p, --n) {
        if (*p == kBom[bom_]) {
            started_ = ++bom_ == 3;
            continue;
        }
        started_ = true;
        scan(kBom, size_t(bom_));
        break;
    }
    if (started_) scan(p, n);
}

// Lines end at LF and at CR; the empty lines between a CR and its LF, or
// between CRs, are blank and dropped, so every run of them is one end.
void Reader::scan(const char* p, size_t n) {
    // The next LF, CR and Ctrl-Z, each looked for again only once passed,
    // so a piece is searched once for each whatever ends its lines.
    const char* const end = p + n;
    const char ends[3] = {'\n', '\r', kCtrlZ};
    const char* next[3] = {nullptr, nullptr, nullptr};
    while (n > 0 && !ended_) {
        size_t seg = n;
        for (int i = 0; i < 3; ++i) {
            if (next[i] == nullptr || next[i] < p) {
                const void* at = std::memchr(p, ends[i], n);
                next[i] = at != nullptr ? static_cast<const char*>(at) : end;
            }
            seg = std::min(seg, size_t(next[i] - p));
        }
        for (size_t at = 0; at < seg;) {
            const size_t k = std::min(seg - at, line_max_ - line_.size());
            line_.append(p + at, k);
            at += k;
            // a full piece is a line; what follows, if only its end, is blank
            if (line_.size() == line_max_) line_done();
        }
        if (seg < n && p[seg] == kCtrlZ) {
            ended_ = true;
            return;
        }
        if (seg < n) {
            line_done();
            ++seg;
        }
        p += seg;
        n -= seg;
    }
}

void Reader::finish() {
    if (!started_) {
        started_ = true;
        scan("\xEF\xBB", size_t(bom_)); // the data was a start of the mark only
    }
    if (!line_.empty()) line_done();
    if (open_any_) close_block(-1);
    ended_ = true;
}

bool Reader::ended() const { return ended_; }

bool Reader::next(Block* out) {
    if (ready_.empty()) return false;
    *out = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

void Reader::reset() {
    line_.clear();
    ended_ = false;
    bom_ = 0;
    started_ = false;
    open_ = Block();
    open_any_ = false;
    ready_.clear();
}

void Reader::line_done() {
    take_line(line_.data(), line_.size());
    line_.clear();
}

void Reader::take_line(const char* p, size_t n) {
    if (n == 0 || p[0] == '#' || blank(p, n)) return;
    int32_t unit = 0;
    // Behind a TAG block is the sentence; the block's c: is the time of a
    // line without its own (AIS).
    const size_t tag = tagblock::tag_block_length(p, n);
    int32_t t = time_of_fix(p + tag, n - tag, &unit);
    bool in_ms = false;
    const int64_t c = t < 0 && tag > 0 ? tagblock::tag_time_ms(p, tag, &in_ms) : -1;
    if (c >= 0) {
        t = int32_t(c % kDayMs);
        unit = in_ms ? 1 : 1000;
    }
    const size_t type = address_of(p + tag, n - tag);
    bool fresh = !open_any_;
    if (open_any_) {
        if (t >= 0) fresh = open_.time_ms < 0 || !same_fix(open_.time_ms, open_unit_, t, unit);
        else fresh = cycle_.size() == type && std::memcmp(cycle_.data(), p + tag, type) == 0;
    }
    if (fresh) {
        if (open_any_) close_block(t);
        open_.time_ms = t;
        open_unit_ = unit;
        cycle_.assign(p + tag, type);
    } else if (open_.wire.size() + n + 2 > block_max_) {
        const int32_t epoch = open_.time_ms; // the same epoch goes on in the next block
        close_block(epoch);
        open_.time_ms = epoch;
    }
    open_any_ = true;
    open_.wire.append(p, n);
    open_.wire.append("\r\n", 2);
    if (!tagblock::line_checksums_ok(p, n)) open_.bad_checksums += 1;
}

void Reader::close_block(int32_t next_time) {
    open_.next_time_ms = next_time;
    ready_.push_back(std::move(open_));
    open_ = Block();
    open_any_ = false;
}

void LooksLikeLog::take(char c) {
    if (c == '\n') {
        if (in_comment_ && !comment_text_) block_hash_ = true; // a bare '#' line
        in_comment_ = false;
        line_start_ = true;
        return;
    }
    if (line_start_) {
        line_start_ = false;
        if (c == '#') {
            in_comment_ = true;
            comment_text_ = false;
        } else if (c == '$' || c == '!') {
            sentences_ = true;
        }
        return;
    }
    if (c == '#') block_hash_ = true;
    else if (in_comment_ && c != ' ' && c != '\t') comment_text_ = true;
}

bool in_window(int32_t t, int32_t from, int32_t to) {
    if (from < 0 && to < 0) return true;
    if (t < 0) return false;
    if (t >= kDayMs) t = kDayMs - 1; // a leap second is the day's last
    const int32_t lo = from < 0 ? 0 : from, hi = to < 0 ? kDayMs - 1 : to;
    return lo <= hi ? (t >= lo && t <= hi) : (t >= lo || t <= hi);
}

} // namespace byfix

// Times of now. See nmea_time.h.
#include "nmea/nmea_time.h"

#include <vector>

#include "nmea/byfix.h"

namespace nmeatime {

namespace {

// Shifts the times and dates in NMEA sentences and TAG blocks so that a log replays as if it were
// recorded now. Mover::move splits a line into TAG block and sentence; each part parses its time,
// hands it to see, adds off_, rounds to the precision it was written in and gets a new checksum.
// Both parts share the offset, which lasts from line to line, so the log's own intervals survive.
// Lines must therefore come in order, with new_pass between passes. A part without a readable time
// is returned as it came.
constexpr int64_t kDay = 86400000;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Offsets can be negative, and plain / and % round towards zero. For a = -1 and b = kDay these two
// give -1 and 86399999, the last ms of the day before.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Rounded to a multiple of unit, halves up.
int64_t round_to(int64_t v, int64_t unit) { return floor_div(v + unit / 2, unit) * unit; }

int two(const std::string& f, size_t at) { return (f[at] - '0') * 10 + f[at + 1] - '0'; }

bool all_digits(const std::string& f) {
    if (f.empty()) return false;
    for (char c : f)
        if (!digit(c)) return false;
    return true;
}

std::string zeros(int64_t v, int width) {
    std::string s = std::to_string(v);
    return s.size() < size_t(width) ? std::string(size_t(width) - s.size(), '0') + s : s;
}

// hhmmss[.s...]: ms of the day and the number of decimals; -1 when it is none.
int32_t clock_of(const std::string& f, int* decimals) {
    if (f.size() < 6 || !all_digits(f.substr(0, 6))) return -1;
    const int h = two(f, 0), m = two(f, 2), s = two(f, 4);
    if (h > 23 || m > 59 || s > 60 || (s == 60 && (h != 23 || m != 59))) return -1;
    int32_t ms = 0;
    *decimals = 0;
    if (f.size() > 6) {
        if (f[6] != '.' || !all_digits(f.substr(7))) return -1;
        *decimals = int(f.size() - 7);
        int scale = 100;
        // scale reaches 0 after three digits, so later ones are checked but not added. ".25" gives
        // 2 * 100 + 5 * 10 = 250.
        for (size_t i = 7; i < f.size() && scale > 0; ++i, scale /= 10) ms += (f[i] - '0') * scale;
    }
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

int64_t unit_of(int decimals) { return decimals == 0 ? 1000 : decimals == 1 ? 100 : decimals == 2 ? 10 : 1; }

// A time of the day in the field's own digits.
std::string clock_text(int64_t tod, int decimals) {
    // The offset may have pushed tod below 0 or past the day's end; 86400000 is written as 000000.
    tod = floor_mod(tod, kDay);
    std::string t = zeros(tod / 3600000, 2) + zeros(tod / 60000 % 60, 2) + zeros(tod / 1000 % 60, 2);
    if (decimals == 0) return t;
    const int64_t ms = tod % 1000;
    const int shown = decimals < 3 ? decimals : 3;
    t += '.' + zeros(ms / (shown == 1 ? 100 : shown == 2 ? 10 : 1), shown);
    // The field keeps its width: a time with four decimals gets its three ms digits and one zero.
    if (decimals > 3) t += std::string(size_t(decimals - 3), '0');
    return t;
}

bool valid_date(int64_t y, int m, int d) {
    if (m < 1 || m > 12 || d < 1) return false;
    int64_t yy = 0;
    int mm = 0, dd = 0;
    // A day the month lacks comes back as another date: 30 February 2023 returns as 2 March and is
    // refused.
    civil_from_days(days_from_civil(y, m, d), &yy, &mm, &dd);
    return yy == y && mm == m && dd == d;
}

std::vector<std::string> split(const std::string& s, char by) {
    // Starting with one part means even empty text yields one, so f[0] exists.
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == by) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, char by) {
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) s += (i > 0 ? std::string(1, by) : "") + parts[i];
    return s;
}

// The checksum of text in two hex digits, in the case of the one it replaces.
std::string checksum_text(const char* p, size_t n, bool lower) {
    unsigned char x = 0;
    for (size_t i = 0; i < n; ++i) x ^= static_cast<unsigned char>(p[i]);
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    return std::string{digits[x >> 4], digits[x & 15]};
}

// A checksum of digits alone, such as 47, shows no case, and its replacement gets capitals.
bool lower_hex(const std::string& s) {
    for (char c : s)
        if (c >= 'a' && c <= 'f') return true;
    return false;
}

// Which field holds the time, and where the date is: 0 none, 1 RMC's
// ddmmyy at field 9, 2 ZDA's day, month, year at fields 2 to 4.
struct Kind {
    const char* type;
    int time_field;
    int date;
};
// BWC and BWR are moved here although byfix::time_of_fix takes no time from them.
const Kind* kind_of(const std::string& address) {
    static const Kind table[] = {
        {"RMC", 1, 1}, {"GGA", 1, 0}, {"GLL", 5, 0}, {"GNS", 1, 0}, {"ZDA", 1, 2},
        {"GBS", 1, 0}, {"GST", 1, 0}, {"GRS", 1, 0}, {"BWC", 1, 0}, {"BWR", 1, 0},
    };
    // "$ttTTT": a talker of two letters (P is proprietary) and a type
    if (address.size() != 6 || address[1] == 'P') return nullptr;
    for (const Kind& k : table)
        if (address.compare(3, 3, k.type) == 0) return &k;
    return nullptr;
}

// The date of a sentence in days since 1970; -1 when it has none.
int64_t date_of(const std::vector<std::string>& f, int date) {
    if (date == 1) {
        if (f.size() <= 9 || f[9].size() != 6 || !all_digits(f[9])) return -1;
        const int yy = two(f[9], 4);
        // Two digits cover 1980 to 2079: 94 is 1994, 24 is 2024.
        const int64_t y = yy < 80 ? 2000 + yy : 1900 + yy;
        if (!valid_date(y, two(f[9], 2), two(f[9], 0))) return -1;
        return days_from_civil(y, two(f[9], 2), two(f[9], 0));
    }
    if (date == 2) {
        if (f.size() <= 4 || f[2].size() != 2 || f[3].size() != 2 || !all_digits(f[2]) || !all_digits(f[3]) ||
            (f[4].size() != 4 && f[4].size() != 2) || !all_digits(f[4]))
            return -1;
        int64_t y = std::stoll(f[4]);
        if (f[4].size() == 2) y += y < 80 ? 2000 : 1900;
        if (!valid_date(y, two(f[3], 0), two(f[2], 0))) return -1;
        return days_from_civil(y, two(f[3], 0), two(f[2], 0));
    }
    return -1;
}

void write_date(std::vector<std::string>* f, int date, int64_t days) {
    int64_t y = 0;
    int m = 0, d = 0;
    civil_from_days(days, &y, &m, &d);
    if (date == 1) (*f)[9] = zeros(d, 2) + zeros(m, 2) + zeros(floor_mod(y, 100), 2);
    if (date == 2) {
        (*f)[2] = zeros(d, 2);
        (*f)[3] = zeros(m, 2);
        (*f)[4] = (*f)[4].size() == 2 ? zeros(floor_mod(y, 100), 2) : zeros(y, 4);
    }
}

} // namespace

// After Howard Hinnant's days_from_civil and civil_from_days.
int64_t days_from_civil(int64_t y, int m, int d) {
    // Counting years from March puts the leap day last, so the month formula needs no case for it.
    // 1 January 1970 becomes day 306 of year 1969: 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t* y, int* m, int* d) {
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = int(doy - (153 * mp + 2) / 5 + 1);
    *m = int(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// A time seen: the first fixes the offset, the first with a date its days.
void Mover::see(const Stamp& st, int64_t wall_ms) {
    if (!started_) {
        started_ = true;
        // Until a date says otherwise the log's day is taken as today.
        off_ = wall_ms - (floor_div(wall_ms, kDay) * kDay + st.tod);
    }
    // Only whole days are added, so the time of day already in use does not jump. A log of day 10
    // replayed on day 100 gets 90 days.
    if (!dated_ && st.full >= 0) {
        dated_ = true;
        off_ += round_to(wall_ms - (st.full + off_), kDay);
    }
    if (last_tod_ >= 0) {
        // The modulo carries a step over midnight: 86399000 to 0 is 1000 ms. One second backwards
        // shows as 86399000, more than half a day, and is not counted.
        const int64_t step = floor_mod(int64_t(st.tod) - last_tod_, kDay);
        if (step <= kDay / 2) elapsed_ += step; // a step back is no time of the pass
    }
    last_tod_ = st.tod;
}

void Mover::new_pass(int64_t pause_ms) {
    if (!started_) return;
    // The log's first time must now land pause_ms after the last one: a pass of 600000 ms and a
    // pause of 1000 raise off_ by 601000.
    off_ += elapsed_ + pause_ms;
    elapsed_ = 0;
    // Without this the jump back to the log's start could be counted as elapsed time.
    last_tod_ = -1;
}

std::string Mover::move_sentence(const std::string& s, int64_t wall_ms) {
    // A sentence with a wrong checksum stays untouched; rewriting it would give damaged data a
    // matching one.
    if (s.empty() || s[0] != '$' || !byfix::checksum_ok(s.data(), s.size())) return s;
    const size_t star = s.size() - 3;
    std::vector<std::string> f = split(s.substr(0, star), ',');
    const Kind* k = kind_of(f[0]);
    if (k == nullptr || int(f.size()) <= k->time_field) return s;
    int decimals = 0;
    const int32_t tod = clock_of(f[size_t(k->time_field)], &decimals);
    if (tod < 0) return s;
    const int64_t days = date_of(f, k->date);
    Stamp st;
    st.tod = tod;
    st.full = days >= 0 ? days * kDay + tod : -1;
    see(st, wall_ms);
    // Rounding before time and date are taken apart lets a carry reach both: 23:59:59.600 in whole
    // seconds is 00:00:00 of the next day. Without a date only the time of day is used.
    const int64_t moved = round_to((days >= 0 ? days * kDay : 0) + tod + off_, unit_of(decimals));
    f[size_t(k->time_field)] = clock_text(moved, decimals);
    if (days >= 0) write_date(&f, k->date, floor_div(moved, kDay));
    const std::string body = join(f, ',');
    return body + '*' + checksum_text(body.data() + 1, body.size() - 1, lower_hex(s.substr(star + 1)));
}

std::string Mover::move_tag(const std::string& tag, int64_t wall_ms) {
    bool in_ms = false;
    const int64_t c = tagblock::tag_time_ms(tag.data(), tag.size(), &in_ms);
    if (c < 0) return tag;
    Stamp st;
    st.tod = int32_t(floor_mod(c, kDay));
    st.full = c;
    see(st, wall_ms);
    const int64_t moved = in_ms ? c + off_ : round_to(c + off_, 1000) / 1000;
    // The five characters left out are the opening backslash and, at the end, '*', two hex digits
    // and the closing backslash.
    std::vector<std::string> f = split(tag.substr(1, tag.size() - 5), ',');
    for (std::string& field : f)
        if (field.compare(0, 2, "c:") == 0) {
            field = "c:" + std::to_string(moved);
            break;
        }
    const std::string body = join(f, ',');
    return '\\' + body + '*' + checksum_text(body.data(), body.size(), lower_hex(tag.substr(tag.size() - 3, 2))) +
           '\\';
}

std::string Mover::move(const std::string& line, int64_t wall_ms) {
    const size_t tl = tagblock::tag_block_length(line.data(), line.size());
    if (tl == 0) return move_sentence(line, wall_ms);
    return move_tag(line.substr(0, tl), wall_ms) + move_sentence(line.substr(tl), wall_ms);
}

} // namespace nmeatime

// What blocks by fix a log must give, worked out independently of
// nmea/byfix.cpp from the whole file at once: the byte order mark, lines
// and their ends, comments and blanks, times of fix and their precision,
// checksums, epochs and sentence cycles, the cut at the block limit. Also
// the logs the tests write, in the styles receivers write them.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace fixmodel {

struct Block {
    std::string wire;
    int32_t time = -1, next = -1;
    uint32_t bad = 0;
    bool operator==(const Block& o) const {
        return wire == o.wire && time == o.time && next == o.next && bad == o.bad;
    }
};

inline std::vector<std::string> fields_of(const std::string& s) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == ',') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// *digits: how many decimals the time was written with.
inline int32_t clock_of(const std::string& f, int* digits = nullptr) {
    std::string whole = f.substr(0, f.find('.')), frac = f.find('.') == std::string::npos ? "" : f.substr(f.find('.') + 1);
    if (whole.size() != 6 || whole.find_first_not_of("0123456789") != std::string::npos) return -1;
    if (frac.find_first_not_of("0123456789") != std::string::npos) return -1;
    int h = std::stoi(whole.substr(0, 2)), m = std::stoi(whole.substr(2, 2)), s = std::stoi(whole.substr(4, 2));
    const bool leap = whole == "235960";
    if (h >= 24 || m >= 60 || (s >= 60 && !leap)) return -1;
    if (digits != nullptr) *digits = int(std::min<size_t>(frac.size(), 3));
    frac = (frac + "000").substr(0, 3);
    return h * 3600000 + m * 60000 + s * 1000 + std::stoi(frac);
}

inline int32_t time_of(const std::string& line, int* digits = nullptr) {
    if (line.size() < 7 || line[0] != '$' || line[6] != ',') return -1;
    const std::string talker = line.substr(1, 2), type = line.substr(3, 3);
    for (char c : talker)
        if (c < 'A' || c > 'Z') return -1;
    if (talker[0] == 'P') return -1;
    static const std::set<std::string> at1 = {"RMC", "GGA", "GNS", "ZDA", "GBS", "GST", "GRS"};
    size_t index = type == "GLL" ? 5 : at1.count(type) ? 1 : 0;
    if (index == 0) return -1;
    auto f = fields_of(line.substr(0, line.find('*')));
    return index < f.size() ? clock_of(f[index], digits) : -1;
}

// Times written with da and db decimals are one fix when the finer, rounded
// half up to the coarser's decimals, is the coarser.
inline bool one_fix(int32_t a, int da, int32_t b, int db) {
    if (da > db) std::swap(a, b), std::swap(da, db);
    int32_t unit = 1;
    for (int i = da; i < 3; ++i) unit *= 10;
    const int32_t rounded = b / unit * unit + (b % unit * 2 >= unit ? unit : 0);
    return rounded == a;
}

inline bool checksum_ok(const std::string& line) {
    if (line.size() < 4 || (line[0] != '$' && line[0] != '!')) return false;
    const std::string tail = line.substr(line.size() - 3);
    if (tail[0] != '*' || !std::isxdigit(static_cast<unsigned char>(tail[1])) ||
        !std::isxdigit(static_cast<unsigned char>(tail[2])))
        return false;
    int sum = 0;
    for (size_t i = 1; i + 3 < line.size(); ++i) sum ^= static_cast<unsigned char>(line[i]);
    return sum == std::stoi(tail.substr(1), nullptr, 16);
}

// A TAG block before the sentence: "\\s:r,c:1577836800*hh\\", or "" for none.
inline std::string tag_of(const std::string& line) {
    if (line.empty() || line[0] != '\\' || line.find('\\', 1) == std::string::npos) return "";
    return line.substr(0, line.find('\\', 1) + 1);
}

inline bool tag_ok(const std::string& tag) {
    if (tag.size() < 5 || tag.substr(tag.size() - 4, 1) != "*") return false;
    return checksum_ok("$" + tag.substr(1, tag.size() - 2));
}

// A line's checksums, its TAG block's too.
inline bool line_ok(const std::string& line) {
    const std::string tag = tag_of(line);
    return (tag.empty() || tag_ok(tag)) && checksum_ok(line.substr(tag.size()));
}

// The time a line gives its block: its sentence's, else its TAG block's c:
// (past 10^11 in ms, else in s).
inline int32_t block_time_of(const std::string& line, int* digits) {
    const std::string tag = tag_of(line);
    const int32_t t = time_of(line.substr(tag.size()), digits);
    if (t >= 0 || tag.empty() || !tag_ok(tag)) return t;
    for (const std::string& f : fields_of(tag.substr(1, tag.size() - 5))) {
        if (f.size() < 3 || f.size() > 17 || f.compare(0, 2, "c:") != 0 ||
            f.find_first_not_of("0123456789", 2) != std::string::npos)
            continue;
        const long long v = std::stoll(f.substr(2));
        *digits = v > 100000000000LL ? 3 : 0;
        return int32_t((v > 100000000000LL ? v : v * 1000) % 86400000);
    }
    return -1;
}

// The lines that go out, in order.
inline std::vector<std::string> lines_of(std::string file, size_t block_max) {
    if (file.compare(0, 3, "\xEF\xBB\xBF") == 0) file.erase(0, 3);
    const std::string data = file.substr(0, file.find('\x1A'));
    std::vector<std::string> raw(1);
    for (char c : data) {
        if (c == '\n' || c == '\r') raw.emplace_back();
        else raw.back() += c;
    }
    std::vector<std::string> out;
    for (const std::string& l : raw) {
        for (size_t at = 0; at < l.size(); at += block_max - 2) {
            std::string piece = l.substr(at, block_max - 2);
            if (piece[0] == '#' || piece.find_first_not_of(" \t") == std::string::npos) continue;
            out.push_back(piece);
        }
    }
    return out;
}

// The sentence type: what stands before the first ',' or '*'.
inline std::string type_of(const std::string& line) { return line.substr(0, line.find_first_of(",*")); }

inline std::vector<Block> blocks(const std::string& file, size_t block_max = 65536) {
    std::vector<Block> out;
    int digits = 0;    // the decimals of the last block's time
    std::string cycle; // the first sentence type of its epoch
    for (const std::string& l : lines_of(file, block_max)) {
        int d = 0;
        const int32_t t = block_time_of(l, &d);
        bool epoch = out.empty();
        if (!epoch && t >= 0) epoch = out.back().time < 0 || !one_fix(out.back().time, digits, t, d);
        if (!epoch && t < 0) epoch = type_of(l.substr(tag_of(l).size())) == cycle;
        if (epoch) {
            Block b;
            b.time = t;
            out.push_back(b);
            digits = d;
            cycle = type_of(l.substr(tag_of(l).size()));
        } else if (out.back().wire.size() + l.size() + 2 > block_max) {
            Block b;
            b.time = out.back().time;
            out.push_back(b);
        }
        out.back().wire += l + "\r\n";
        out.back().bad += line_ok(l) ? 0 : 1;
    }
    for (size_t i = 0; i + 1 < out.size(); ++i) out[i].next = out[i + 1].time;
    return out;
}

// ---- logs in the styles receivers write ---------------------------------

inline std::string sentence(const std::string& body) {
    unsigned x = 0;
    for (char c : body) x ^= static_cast<unsigned char>(c);
    char sum[4];
    std::snprintf(sum, sizeof sum, "%02X", x & 0xFF);
    return "$" + body + "*" + sum;
}

// 86 400 000 and up: the leap second, 23:59:60.
inline std::string hhmmss(int32_t ms, int decimals = 2) {
    char t[32];
    if (ms >= 86400000) {
        if (decimals == 0) std::snprintf(t, sizeof t, "2359%02d", 60 + (ms - 86400000) / 1000);
        else std::snprintf(t, sizeof t, "2359%02d.%02d", 60 + (ms - 86400000) / 1000, ms % 1000 / 10);
        return t;
    }
    if (decimals == 0)
        std::snprintf(t, sizeof t, "%02d%02d%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
    else
        std::snprintf(t, sizeof t, "%02d%02d%02d.%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000 / 10);
    return t;
}

struct Style {
    std::string talker = "GP"; // of RMC and GGA
    bool rmc_first = true;
    std::vector<std::string> constellations = {"GP"}; // a GSA and GSVs each
    int gsv_per_constellation = 1;
    std::string eol = "\r\n";
};

// One epoch at ms of the day; index moves the position.
inline std::string epoch(const Style& st, int32_t ms, int index = 0) {
    char lat[16], lon[16];
    std::snprintf(lat, sizeof lat, "54%07.4f", 19.8 + 0.01 * index);
    std::snprintf(lon, sizeof lon, "010%07.4f", 9.0 + 0.015 * index);
    const std::string t = hhmmss(ms);
    const std::string rmc = sentence(st.talker + "RMC," + t + ",A," + lat + ",N," + lon + ",E,6.0,045.0,221226,2.5,E,A");
    const std::string gga = sentence(st.talker + "GGA," + t + "," + lat + ",N," + lon + ",E,1,12,0.8,4.2,M,40.1,M,,");
    std::string e = (st.rmc_first ? rmc : gga) + st.eol + (st.rmc_first ? gga : rmc) + st.eol;
    for (const std::string& c : st.constellations) {
        e += sentence(c + "GSA,A,3,02,05,12,15,18,21,24,29,,,,,1.6,0.9,1.3") + st.eol;
        for (int i = 1; i <= st.gsv_per_constellation; ++i)
            e += sentence(c + "GSV," + std::to_string(st.gsv_per_constellation) + "," + std::to_string(i) +
                          ",16,02,71,295,43,05,45,079,41,12,33,146,39,15,21,201,36") + st.eol;
    }
    e += sentence(st.talker + "VTG,045.0,T,042.5,M,6.0,N,11.1,K,A") + st.eol;
    return e;
}

// n epochs from start_ms, step_ms apart (midnight wraps).
inline std::string log(const Style& st, int32_t start_ms, int32_t step_ms, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += epoch(st, (start_ms + i * step_ms) % 86400000, i);
    return out;
}

// Every line of text, from replaced by to (all of them, or the first in the
// text), with its checksum made anew.
inline std::string retimed(const std::string& text, const std::string& from, const std::string& to, bool all = true) {
    std::string out;
    bool done = false;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string l = text.substr(at, end - at);
        const bool cr = !l.empty() && l.back() == '\r';
        if (cr) l.pop_back();
        std::string body = l.substr(1, l.find('*') - 1);
        for (size_t p; !done && (p = body.find(from)) != std::string::npos; done = !all) body.replace(p, from.size(), to);
        out += sentence(body) + (cr ? "\r\n" : "\n");
    }
    return out;
}

// A receiver after a cold start: its cycle, RMC first, with no time yet.
inline std::string cold_epoch(int i) {
    return sentence("GPRMC,,V,,,,,,,,,,N") + "\r\n" + sentence("GPVTG,,,,,,,,,N") + "\r\n" +
           sentence("GPGGA,,,,,,0,00,99.99,,,,,,") + "\r\n" + sentence("GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99") + "\r\n" +
           sentence("GPGSV,1,1,0" + std::to_string(i)) + "\r\n" + sentence("GPGLL,,,,,,V,N") + "\r\n" +
           sentence("GPTXT,01,01,02,ANTSTATUS=OK") + "\r\n";
}

inline std::string cold_start(int epochs) {
    std::string out;
    for (int i = 0; i < epochs; ++i) out += cold_epoch(i);
    return out;
}

} // namespace fixmodel

// Which sentences go. See sentence_filter.h.
#include "nmea/sentence_filter.h"

#include "nmea/tag_block.h"

namespace {

// Lowercase fails here, so names_of raises letters before it tests them.
bool name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The names of a list, uppercased and without '$' or '!'; false at the first of no known form.
bool names_of(const std::string& list, std::vector<std::string>* out, std::string* bad) {
    std::string name;
    // The loop runs one step past the end, which acts as a closing comma, so the last name is
    // tested too. An empty list, "RMC,,GGA" and "RMC," each give an empty name and are refused.
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != ',') {
            const char c = list[i];
            name += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
            continue;
        }
        std::string n = name;
        // name grows by one character for each one read, so its size leads back to where it began:
        // *bad gets the name as typed.
        const std::string given = list.substr(i - name.size(), name.size());
        name.clear();
        if (!n.empty() && (n[0] == '$' || n[0] == '!')) n.erase(0, 1);
        bool ok = n.size() == 3 || n.size() == 5 || (n.size() >= 4 && n.size() <= 9 && n[0] == 'P');
        for (char c : n) ok = ok && name_char(c);
        if (n.size() == 3 && n[0] == 'P') ok = false; // "PGR": a proprietary name is longer
        if (!ok) {
            if (bad != nullptr) *bad = given;
            return false;
        }
        if (out != nullptr) out->push_back(n);
    }
    return true;
}

// The address of a sentence behind its TAG block: "GPRMC", "AIVDM", "PGRME"; "" when it is none.
std::string address_of(const char* p, size_t n) {
    const size_t tl = tagblock::tag_block_length(p, n);
    p += tl, n -= tl;
    if (n < 2 || (p[0] != '$' && p[0] != '!')) return "";
    size_t i = 1;
    while (i < n && p[i] != ',' && p[i] != '*') ++i;
    // For "$GPRMC,1" i stops at 6, so five characters are copied.
    return std::string(p + 1, i - 1);
}

bool named(const std::vector<std::string>& names, const std::string& address) {
    const bool proprietary = !address.empty() && address[0] == 'P';
    for (const std::string& n : names) {
        if (n == address) return true;
        // "RMC" matches "GPRMC" from position 2, behind the talker. Without the test for 'P',
        // "RME" would match "PGRME".
        if (!proprietary && n.size() == 3 && address.size() == 5 && address.compare(2, 3, n) == 0) return true;
    }
    return false;
}

} // namespace

bool SentenceFilter::check(const std::string& list, std::string* bad) { return names_of(list, nullptr, bad); }

// The results are ignored, so check() must come first: at a bad name a list keeps just the names
// before it.
SentenceFilter::SentenceFilter(const std::string& only, const std::string& drop) {
    if (!only.empty()) names_of(only, &only_, nullptr);
    if (!drop.empty()) names_of(drop, &drop_, nullptr);
}

bool SentenceFilter::is_sentence(const char* line, size_t n) {
    const size_t tl = tagblock::tag_block_length(line, n);
    return n > tl && (line[tl] == '$' || line[tl] == '!');
}

bool SentenceFilter::passes(const char* line, size_t n) const {
    if (!is_sentence(line, n)) return true;
    const std::string a = address_of(line, n);
    // An empty address, as in "$,1", matches no name: it fails any --only list but gets past
    // --drop.
    if (!only_.empty() && !named(only_, a)) return false;
    return !named(drop_, a);
}

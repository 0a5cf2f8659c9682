// sentence_filter.h: --only and --drop, which sentences a replay sends.
//
// How it works: a list is names separated by commas: a sentence type of
// three letters or digits (RMC: of any talker), a talker and type (GPGSV,
// AIVDM), or a proprietary sentence by its full name (PGRME: 'P' and at
// least three more); a leading '$' or '!' is allowed and means nothing
// more. Lowercase is taken as uppercase. A line is looked at behind its TAG
// block, if it has one. A sentence passes when --only is empty or names it,
// and --drop does not name it: --drop wins. Lines that are no sentence
// ('$' or '!') are not the filter's: they always pass.
//
// How it reports failure: parse() refuses a list with a name of no form
// above, and says which name.
#pragma once

#include <string>
#include <vector>

class SentenceFilter {
public:
    // False, with *bad the name, when a name of the list has no known form.
    static bool check(const std::string& list, std::string* bad);
    // Both lists as check() takes them; an empty one: no such list.
    SentenceFilter(const std::string& only, const std::string& drop);
    // Whether it does anything.
    bool active() const { return !only_.empty() || !drop_.empty(); }
    // Whether the line (without its line end) is sent.
    bool passes(const char* line, size_t n) const;
    // Whether the line is a sentence at all (behind a TAG block).
    static bool is_sentence(const char* line, size_t n);

private:
    std::vector<std::string> only_, drop_;
};

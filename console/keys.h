// keys.h: telling key presses from what a terminal sends besides them.
//
// How it works: bytes are fed in with the time they arrived. Cursor and
// page keys (CSI and SS3 escape sequences) are dropped; every other byte is
// a key. An Esc is a key of its own when nothing follows it within
// kLoneEscMs of its arrival, and an unfinished sequence is dropped after
// kStaleSeqMs. The parser only counts keys: any key ends the replay, and
// which one it was does not matter. It is given the time, never reads a
// clock, so it is tested without waiting.
//
// How it reports failure: it cannot fail; keys past the count's limit are
// still counted as one waiting key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class KeyParser {
public:
    static constexpr uint64_t kLoneEscMs = 25;
    static constexpr uint64_t kStaleSeqMs = 200;

    // One byte from the terminal, arrived at now_ms.
    void feed(unsigned char c, uint64_t now_ms);
    // A key that needs no parsing (stdin a pipe, a Windows key event).
    void key() { ++keys_; }
    // Settles an Esc or a sequence whose time is up at now_ms.
    void settle(uint64_t now_ms);
    bool has_key() const { return keys_ > 0; }
    // When a pending Esc becomes a key; 0 when none is pending.
    uint64_t esc_due() const { return esc_.size() == 1 ? esc_at_ + kLoneEscMs : 0; }

private:
    std::string esc_;     // an escape sequence read in part
    uint64_t esc_at_ = 0; // when its Esc arrived
    size_t keys_ = 0;
};

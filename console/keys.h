// keys.h: telling key presses from what a terminal sends besides them.
//
// How it works: bytes are fed in with the time they arrived. Cursor and
// page keys (CSI and SS3 escape sequences) are dropped; every other byte is
// a key, and the right arrow is kRight once arrows are asked for. An Esc is a key of its own
// when nothing follows it within kLoneEscMs of its arrival, and an
// unfinished sequence is dropped after kStaleSeqMs. The keys wait in order
// of arrival: in the classic run any key ends the replay and which one does
// not matter; with steering keys the console takes them one by one. It is
// given the time, never reads a clock, so it is tested without waiting.
//
// How it reports failure: it cannot fail; keys past kMostKeys waiting are
// dropped (a paste), the first ones kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

class KeyParser {
public:
    static constexpr uint64_t kLoneEscMs = 25;
    static constexpr uint64_t kStaleSeqMs = 200;
    static constexpr size_t kMostKeys = 64;
    static constexpr int kRight = 0x100; // the right arrow: CSI C or SS3 C
    static constexpr int kEsc = 0x1B;

    // The right arrow is a key from now on (steering); else no key, as every cursor key.
    void want_arrows() { arrows_ = true; }
    // One byte from the terminal, arrived at now_ms.
    void feed(unsigned char c, uint64_t now_ms);
    // A key that needs no parsing (stdin a pipe, a Windows key event).
    void key(int k) { add(k); }
    // Settles an Esc or a sequence whose time is up at now_ms.
    void settle(uint64_t now_ms);
    bool has_key() const { return !keys_.empty(); }
    // The first waiting key, taken; -1 when none waits.
    int take();
    size_t waiting() const { return keys_.size(); }
    void drop() { keys_.clear(); }
    // When a pending Esc becomes a key; 0 when none is pending.
    uint64_t esc_due() const { return esc_.size() == 1 ? esc_at_ + kLoneEscMs : 0; }

private:
    void add(int k) {
        if (keys_.size() < kMostKeys) keys_.push_back(k);
    }
    std::string esc_;     // an escape sequence read in part
    uint64_t esc_at_ = 0; // when its Esc arrived
    std::deque<int> keys_;
    bool arrows_ = false;
};

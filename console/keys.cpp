// Key parsing. See keys.h.
#include "console/keys.h"

void KeyParser::feed(unsigned char c, uint64_t now_ms) {
    settle(now_ms); // an Esc whose time ran out before this byte is a key of its own
    if (esc_.empty()) {
        if (c == 0x1B) {
            esc_.assign(1, char(c));
            esc_at_ = now_ms;
        } else {
            add(c);
        }
        return;
    }
    if (esc_.size() == 1) {
        if (c == '[' || c == 'O') {
            esc_ += char(c);
            return;
        }
        esc_.clear();
        add(kEsc); // Esc followed by an ordinary key: both are keys
        feed(c, now_ms);
        return;
    }
    if (esc_[1] == 'O') { // SS3 has one final byte
        if (c == 'C' && arrows_) add(kRight);
        esc_.clear();
        return;
    }
    if (c >= 0x40 && c <= 0x7E) { // the final byte of a CSI sequence
        if (c == 'C' && esc_.size() == 2 && arrows_) add(kRight); // a modified arrow has parameters: no step
        esc_.clear();
        return;
    }
    if (c >= 0x20 && c <= 0x3F && esc_.size() < 32) { // parameters
        esc_ += char(c);
        return;
    }
    esc_.clear(); // not a sequence after all: start over with this byte
    feed(c, now_ms);
}

void KeyParser::settle(uint64_t now_ms) {
    if (esc_.empty()) return;
    uint64_t age = now_ms - esc_at_;
    if (esc_.size() == 1 && age >= kLoneEscMs) {
        esc_.clear();
        add(kEsc);
    } else if (esc_.size() > 1 && age >= kStaleSeqMs) {
        esc_.clear();
    }
}

int KeyParser::take() {
    if (keys_.empty()) return -1;
    const int k = keys_.front();
    keys_.pop_front();
    return k;
}

// The bounded console output. See backlog.h.
#include "console/backlog.h"

void Backlog::add(const char* p, size_t n) {
    if (n == 0) return;
    if (dropped_ > 0) {
        const std::string mark = "[... " + std::to_string(dropped_) + " bytes not shown]";
        if (limit_ != 0 && size() + mark.size() + n > limit_) {
            dropped_ += n;
            return;
        }
        buf_ += mark;
        dropped_ = 0;
    } else if (limit_ != 0 && size() + n > limit_) {
        dropped_ += n;
        return;
    }
    buf_.append(p, n);
}

void Backlog::consumed(size_t n) {
    head_ += n;
    if (head_ >= buf_.size()) {
        buf_.clear();
        head_ = 0;
    } else if (head_ > 4096 && head_ > buf_.size() / 2) {
        buf_.erase(0, head_); // keep the front from growing without end
        head_ = 0;
    }
}

void LineBacklog::add(const std::string& line) {
    if (limit_ != 0 && size() + line.size() > limit_) {
        dropped_ += 1;
        return;
    }
    out_.add(line.data(), line.size());
}

void LineBacklog::consumed(size_t n) {
    out_.consumed(n);
    if (out_.empty() && dropped_ > 0) say_dropped();
}

void LineBacklog::say_dropped() {
    if (dropped_ == 0) return;
    const std::string line = say_(dropped_);
    out_.add(line.data(), line.size());
    dropped_ = 0;
}

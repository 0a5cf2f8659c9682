// The bounded console output. See backlog.h.
#include "console/backlog.h"

#include <cstring>

void Backlog::add(const char* p, size_t n) {
    if (n == 0) return;
    if (dropped_ > 0 && skipping_) {
        // The rest of the line the drop is in goes with it, up to its end.
        const char* end = static_cast<const char*>(std::memchr(p, '\n', n));
        const size_t skip = end != nullptr ? size_t(end - p) + 1 : n;
        if (end == nullptr && skipped_ + n > kLongestLine) {
            skipping_ = false; // no line end comes: output goes on where it is
        } else {
            dropped_ += skip;
            skipped_ += skip;
            skipping_ = end == nullptr;
            at_line_ = end != nullptr;
            p += skip;
            n -= skip;
        }
        if (n == 0) return;
    }
    if (dropped_ > 0) {
        const std::string mark = std::string(at_line_ && began_mid_ ? "\n" : "") + "[... " + std::to_string(dropped_) +
                                 " bytes not shown]" + (at_line_ ? "\n" : "");
        if (limit_ != 0 && size() + mark.size() + n > limit_) {
            drop(p, n);
            return;
        }
        buf_ += mark;
        dropped_ = 0;
    } else if (limit_ != 0 && size() + n > limit_) {
        // The drop begins after the last whole line, when that is not yet
        // written and near the end: no line is shown cut.
        const size_t last = buf_.rfind('\n');
        if (last != std::string::npos && last + 1 >= head_ && buf_.size() - (last + 1) <= kLongestLine) {
            dropped_ += buf_.size() - (last + 1);
            buf_.resize(last + 1);
            line_start_ = true;
        }
        began_mid_ = !line_start_;
        skipped_ = 0;
        drop(p, n);
        return;
    }
    buf_.append(p, n);
    line_start_ = p[n - 1] == '\n';
}

// Text that does not fit is dropped whole; when it ends inside a line, the
// rest of that line is dropped too, so that output resumes where a line
// starts (at_line_), unless no line end comes within kLongestLine bytes.
void Backlog::drop(const char* p, size_t n) {
    dropped_ += n;
    size_t last = n;
    while (last > 0 && p[last - 1] != '\n') --last;
    const bool ended = last > 0; // a line end is in it: what follows is the line's rest
    skipped_ = ended ? n - last : skipped_ + n;
    at_line_ = ended && skipped_ == 0;
    skipping_ = skipped_ > 0 && skipped_ <= kLongestLine;
    if (skipped_ > kLongestLine) at_line_ = false;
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

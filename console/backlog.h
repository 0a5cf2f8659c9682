// backlog.h: console output gathered for one write, bounded, so that a
// terminal or pipe that stops reading never holds the replay; and its kind
// for stderr, which keeps whole lines.
//
// How it works: text is added as the program prints it and written out at
// the points the console chooses (before every wait, when a key is found,
// at a suspend and at the end), as much as the output takes. At most
// `limit` bytes wait; a text that does not fit is dropped whole and
// counted, and when there is room again a mark "[... N bytes not shown]"
// stands where the output resumes. A drop cuts at line ends: it begins
// after the last whole line not yet written and goes on to the end of the
// line it is in, so the mark stands on a line of its own between whole
// lines (sentences of the echo); text without line ends within
// kLongestLine bytes is cut where it is. A limit of 0 means no limit (a regular
// file, which must get everything).
//
// LineBacklog holds whole lines (stderr): a line that does not fit is
// dropped whole and counted, never cut; once all before it has been written
// (the output drained) the count is said by a line of the caller's, and at
// the end it is said after what waits, past the limit.
//
// How it reports failure: it cannot fail; what it drops it marks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Backlog {
public:
    explicit Backlog(size_t limit = 64 * 1024) : limit_(limit) {}
    void set_limit(size_t limit) { limit_ = limit; }

    void add(const char* p, size_t n);
    bool empty() const { return head_ == buf_.size(); }
    const char* data() const { return buf_.data() + head_; }
    size_t size() const { return buf_.size() - head_; }
    // n bytes from data() were written.
    void consumed(size_t n);
    // Bytes dropped and not yet marked.
    uint64_t dropped() const { return dropped_; }

    // A line longer than this is cut by a drop like any text.
    static constexpr size_t kLongestLine = 256;

private:
    void drop(const char* p, size_t n);

    std::string buf_;
    size_t head_ = 0;
    size_t limit_;
    uint64_t dropped_ = 0;
    bool line_start_ = true; // what was added last ended a line
    bool began_mid_ = false; // the drop began inside a line
    bool skipping_ = false;  // the drop goes on to the end of the line it is in
    bool at_line_ = false;   // the drop ends where a line starts
    size_t skipped_ = 0;     // bytes of that line dropped so far
};

class LineBacklog {
public:
    // say: the line (with its end) that tells of n lines dropped.
    using Say = std::string (*)(uint64_t n);
    LineBacklog(size_t limit, Say say) : limit_(limit), say_(say) {}
    void set_limit(size_t limit) { limit_ = limit; }

    // One line, with its end.
    void add(const std::string& line);
    bool empty() const { return out_.empty(); }
    const char* data() const { return out_.data(); }
    size_t size() const { return out_.size(); }
    // n bytes from data() were written; a drain says the count.
    void consumed(size_t n);
    // The end: the count said now, after what waits.
    void say_dropped();
    // Lines dropped and not yet said.
    uint64_t dropped() const { return dropped_; }

private:
    Backlog out_{0};
    size_t limit_;
    Say say_;
    uint64_t dropped_ = 0;
};

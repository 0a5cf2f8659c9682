// status_line.h: the status line on stderr's terminal: what it says and
// when it is drawn, taken away and drawn again. Pure: no terminal here;
// the console's front writes the bytes it gives through its stderr path.
//
// How it works: the replay hands its figures (pass, block or fix k of K,
// the log's time, the speed, a pause by Space) at block boundaries, the
// sleep the output's state; status_text makes one line of them, cut to one
// column less than the terminal has, so it never wraps. StatusLine draws it
// at most every kMinGapMs, only when its text changed or it was taken away;
// clear() gives the bytes that take it away before any other line. On a
// line of its own it is drawn in place with a carriage return and taken
// away with spaces (no escape: any terminal, a Windows console); below a
// line that stdout has open on the same terminal, it goes to the next row
// with the VT100 index and saved cursor, so the open line is left as it is.
//
// How it reports failure: it cannot fail; what it cannot draw (no columns)
// it leaves out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The replay's figures.
struct StatusFigures {
    uint32_t pass = 1;     // 1 the first
    uint32_t passes = 0;   // of this many; 0: until a key
    bool by_fix = false;   // "fix" instead of "block"
    uint64_t k = 0;        // this pass's block or fix, 1 the first; 0: none yet
    uint64_t total = 0;    // of a pass; 0: not known (data read as it is written)
    int32_t log_ms = -1;   // the log's time of the current fix (ms of the day); -1: none
    double speed = 0;      // > 0: paced by the log's clock at this factor
    uint32_t pause_ms = 0; // else: the pause after each block
    bool paused = false;   // held by Space
};

// The line, at most columns - 1 bytes (columns 0: not known, 80). outputs:
// what the output says of itself ("tcp: 3 clients"), "" for nothing.
std::string status_text(const StatusFigures& f, const std::string& outputs, size_t columns);

class StatusLine {
public:
    static constexpr uint64_t kMinGapMs = 250; // at most 4 draws a second

    void set_columns(size_t columns) { columns_ = columns; }
    void figures(const StatusFigures& f) { f_ = f, have_ = true; }
    void outputs(const std::string& s) { outputs_ = s; }
    bool drawn() const { return drawn_; }
    // The bytes that take the line away; "" when it is not drawn. It is
    // drawn again once due.
    std::string clear();
    // The bytes that draw it now (below: on the row under the cursor's, which
    // stdout's open line holds); "" when nothing is due: no figures yet, the
    // text unchanged, or the last draw less than kMinGapMs ago.
    std::string draw(uint64_t now_ms, bool below);
    // When a changed text may be drawn; UINT64_MAX when nothing waits.
    uint64_t due_ms(uint64_t now_ms) const;
    // Whether n bytes of text written on the open line above it, its
    // cursor col characters from that line's start (wraps included), leave
    // the line drawn below as it is: no line end, and the cursor stays short
    // of the margin. Else it must be taken away first.
    bool untouched_by(const char* p, size_t n, size_t col) const;

private:
    std::string text() const { return status_text(f_, outputs_, columns_); }

    StatusFigures f_;
    std::string outputs_;
    bool have_ = false;
    size_t columns_ = 0;
    std::string shown_; // what is drawn
    bool drawn_ = false;
    bool below_ = false;
    bool ever_ = false;
    uint64_t last_ms_ = 0;
};

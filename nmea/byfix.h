// byfix.h: the second way to read a data file: a plain log of sentences,
// one a line, as receivers, gpspipe -r and data loggers write it, replayed
// one fix (epoch) per block.
//
// How it works: a UTF-8 byte order mark at the file's start is dropped. The
// bytes are cut into lines at LF and at CR: any number of CRs before an LF,
// and a CR alone (logs ended by CR only), end one line, and nothing of the
// end stays in it. A Ctrl-Z ends the data as in the '#' format, and a last
// line without an end counts. A line longer than a block can hold
// (block_max - 2) is taken as lines of that length. Lines that begin with
// '#' are comments and lines of nothing but spaces and tabs are blank: both
// are dropped. Every other line goes out unchanged, ended by CR LF.
//
// A block is one epoch. Sentences that carry a time of fix (RMC, GGA, GLL,
// GNS, ZDA, GBS, GST, GRS of any talker, '$' but not proprietary '$P...')
// give the block its time (hhmmss[.s...], ms of the day; 23:59:60, a leap
// second, is 86 400 000 and up); a sentence whose time differs from the
// block's starts the next block. Two times are one fix when they are equal
// at the coarser of their two precisions, the finer rounded to it
// (120824.758 and 120824.76). A line that begins with a TAG block
// (nmea/tag_block.h) is read behind it, and a sentence there without a time
// of its own (AIS) takes the TAG block's c: as its time, to the second or
// the ms as c: is written. A line without a time joins the block, unless
// it is of the block's first sentence type (the address, "$GPRMC"): the
// receiver's cycle has come round, and it starts a block without a time.
// So lines before the first fix (a cold start) and between fixes (a fix
// lost) go an epoch a block, and in a log with no time at all every
// sentence cycle is a block. A block never grows beyond block_max bytes,
// the CR LF of every line counted: the line that would not fit starts the
// next block of the same epoch.
//
// Each block also tells the time of the block after it, known because the
// line that ended it is that block's first, so a pause from fix to fix can
// be worked out when the block goes (pause_ms). Lines whose checksum is
// missing or wrong, the sentence's or its TAG block's, go out as they
// stand and are counted.
//
// How it reports failure: it cannot fail; what it cannot read as a time
// (99:99:99, 12:00:60) is no time, and nothing here touches the OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace byfix {

// The largest block: a multi-constellation receiver at 10 Hz writes 2-4 KiB
// an epoch; far more is no epoch, and is cut between lines.
constexpr size_t kBlockMax = 65536;
constexpr int32_t kDayMs = 86400000;
// A step in the log's time beyond this is a jump, not a fix interval.
constexpr int32_t kMaxStepMs = 60000;
// The fastest --speed.
constexpr double kMaxSpeed = 1000;
// The longest pause a slow --speed makes: the longest --pause, one day.
constexpr int64_t kMaxPauseMs = 86400000;

// The time of fix a line carries, in ms of the day (up to kDayMs + 999 in a
// leap second); -1 when it carries none. *unit_ms, when given, is the
// precision it was written in: 1000 for hhmmss, 100 for hhmmss.s, 10, and 1
// for three decimals or more.
int32_t time_of_fix(const char* line, size_t n, int32_t* unit_ms = nullptr);

// Whether times a and b, written to precisions a_unit and b_unit, are one
// fix: the finer rounded to the coarser equals the coarser.
bool same_fix(int32_t a, int32_t a_unit, int32_t b, int32_t b_unit);

// Whether the line is a sentence ('$' or '!') that ends in "*hh" matching
// the XOR of the bytes between its first byte and the '*'.
bool checksum_ok(const char* line, size_t n);

// The pause after a block whose fix is at `from` when the next block's fix
// is at `to` (ms of the day, -1 for none): the log's time between them
// divided by speed, rounded to the ms, at most kMaxPauseMs (however small
// the speed, the pause never wraps); midnight wraps, after a leap second
// one second later. -1 when the log gives none (no time on either side, a
// step backwards or one of more than kMaxStepMs): the pause is then --pause.
int64_t pause_ms(int32_t from, int32_t to, double speed);

// Whether a fix at t (ms of the day, -1 for none) is in the window from
// `from` to `to` (both included; -1: open at that end; across midnight when
// to < from). A block without a time is in no window; with none given every
// block is in.
bool in_window(int32_t t, int32_t from, int32_t to);

struct Block {
    std::string wire;        // its lines, each ended by CR LF
    int32_t time_ms = -1;    // its time of fix; -1: none
    int32_t next_time_ms = -1; // the next block's, -1: none or not known (the end of the data)
    uint32_t bad_checksums = 0;
};

// Lines to blocks, fed as the file is read.
class Reader {
public:
    explicit Reader(size_t block_max = kBlockMax);
    // Bytes of the file, as read; nothing after a Ctrl-Z is taken.
    void feed(const char* bytes, size_t n);
    // The end of the data: the last line and the last block are done.
    void finish();
    // True once a Ctrl-Z or finish() ended the data: more bytes are not taken.
    bool ended() const;
    // The next whole block, in order; false when none is ready yet.
    bool next(Block* out);
    // For the next pass: everything forgotten.
    void reset();

private:
    void scan(const char* p, size_t n);
    void line_done();
    void take_line(const char* p, size_t n);
    void close_block(int32_t next_time);

    size_t block_max_;
    size_t line_max_;
    std::string line_;      // the line being read (less than line_max_ bytes)
    bool ended_ = false;    // a Ctrl-Z was read
    int bom_ = 0;           // bytes of a byte order mark matched at the start
    bool started_ = false;  // past the place of a byte order mark
    Block open_;            // the block being gathered
    bool open_any_ = false; // open_ holds a line
    int32_t open_unit_ = 0; // the precision of open_'s time
    std::string cycle_;     // the first sentence type of open_'s epoch
    std::deque<Block> ready_;
};

// Whether a file read by the '#' format looks like a log of lines instead:
// sentences, and no '#' but at the start of a comment line with text after
// it. Fed every byte the '#' format reads (CRs dropped).
class LooksLikeLog {
public:
    void take(char c);
    // True when what was taken has sentence lines and no '#' that ends a block.
    bool verdict() const { return sentences_ && !block_hash_ && !(in_comment_ && !comment_text_); }

private:
    bool line_start_ = true;
    bool in_comment_ = false;
    bool comment_text_ = false;
    bool sentences_ = false;
    bool block_hash_ = false;
};

} // namespace byfix

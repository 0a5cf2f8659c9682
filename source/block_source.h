// block_source.h: the seam between the replay loop (app/replay.h) and what
// gives it its blocks: the '#' format (source/hash_source.h) and a log
// replayed fix by fix (source/fix_source.h).
//
// How it works: the loop asks its source for the next whole block of the
// pass; the source reads what it needs of the data through the loop's
// SourceData and gives the block with its pause rule and whether it was
// echoed already. The loop does everything else, once for every source:
// --now, --only and --drop, the echo of a block as it goes, the wait for
// the queue, the hand-over, the mark, the pause, the steering keys, the key
// test after the pause, the pass's statistics, its end and the next pass.
// What a source does while it reads is its own business: the '#' format
// echoes each byte as it reads it and asks for a stop and a key after each,
// and either ends the replay there.
//
// A new source (a generated route, a second log) is a new file here that
// implements BlockSource, and one line where app/replay.cpp picks the
// source the settings ask for; the loop does not change, and no source
// hands over, pauses or ends a pass itself. A source takes the few options
// it needs, not the settings record: source/ includes nothing from app/.
//
// How it reports failure: a source cannot fail. Data it cannot read ends
// its pass, as the end of the data does; what it has to tell the user (a
// hint, lines with a bad checksum) it reports itself (console_report).
#pragma once

#include <cstddef>
#include <cstdint>

// The data file as a source reads it, the loop's: it reads, waits in the
// one wait while data read as it is written has nothing yet (a key or a
// stop ends that wait: KEY, STOP), and rewinds. A source reads by bytes or
// by pieces, not both. END at the end of the data or on a read error.
class SourceData {
public:
    enum class Got : uint8_t { BYTES, END, KEY, STOP };
    // What byte() gives instead of a byte, as getc gives EOF.
    static constexpr int kEnd = -1, kKey = -2, kStop = -3;
    virtual ~SourceData() = default;
    // One byte (0 to 255), or kEnd, kKey, kStop; a file is read no further
    // than that byte (through the C library's buffer, as getc).
    virtual int byte() = 0;
    // The next piece of the data, *n >= 1 bytes at *p, valid until the next call.
    virtual Got piece(const char** p, size_t* n) = 0;
    // Back to the start for the next pass; false where the data is read
    // once, as it is written.
    virtual bool rewind() = 0;
};

// The pass, as the loop and its source share it.
struct SourcePass {
    uint32_t number = 0;    // the loop's: passes over before this one
    uint64_t from = 0;      // what "from" counts so far; a source that echoes as it reads adds what it echoed
    bool read_any = false;  // the source's: the pass read data (a pass without is paced as an empty one)
    bool none_ever = false; // the source's, at the pass's end: no pass of this data gives a block
                            // (a window no fix is in): the replay ends after this one
};

struct SourceBlock {
    const char* bytes = nullptr; // the block as read, whole; valid until the next call of next()
    size_t size = 0;
    int64_t log_pause_ms = -1;   // the pause after it from the log's own clock, ms; -1: the settings' pause
    int32_t log_ms = -1;         // its fix's time of day in the log, ms; -1: none (a '#' block, a fix without one)
    bool echoed = false;         // echoed and counted in "from" as it was read; else the loop does both as it goes
    // A full buffer cut it: the byte that did starts the next block and is
    // echoed first, so after this block's pause the loop asks for a key
    // alone, and the source for a stop and a key after that byte.
    bool cut = false;
};

enum class SourceNext : uint8_t { BLOCK, PASS_END, KEY, STOP };

class BlockSource {
public:
    virtual ~BlockSource() = default;
    // The next block of this pass (BLOCK, in *b); PASS_END once the pass
    // has no more (until rewind(), PASS_END again); KEY or STOP when one
    // came while the source read: the replay ends at once.
    virtual SourceNext next(SourceBlock* b, SourcePass& pass) = 0;
    // The loop has shown the pass's statistics: what the source has to say
    // of the pass goes now.
    virtual void end_of_pass(const SourcePass& pass) { (void)pass; }
    // For the next pass, from the start of the data; false where the data
    // plays once (read as it is written): the pass was the last.
    virtual bool rewind() = 0;
};

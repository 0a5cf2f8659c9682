// replay.h: the replay loop, the program's reason to exist.
//
// RUN_DEMO plays the data file to the output again and again: one loop
// takes whole blocks from a block source (source/block_source.h: the '#'
// format, or by fix), hands each over once the previous one has left,
// marks it "+" or "-" and pauses; at the end of the data it prints the pass
// statistics and rewinds. It returns on a key, after the settings' number
// of passes, or on a stop request.
//
// In the '#' format (source/hash_source.h) characters are echoed as they
// are read and gathered into a block, which a '#' ends; carriage returns
// are dropped, Ctrl-Z ends the data, and a key or a stop is asked for after
// each character. A read error ends the pass like the end of the data.
// Data that cannot be rewound (a FIFO, a pipe: app/datafile.h) is read as
// it is written, its reads waited for in the one wait (a key or a stop
// ends that wait too), and plays one pass, the last. A pass that finds nothing to
// send waits at least a second before the next, and says so once. A block
// holds at most Settings::kBlockSize bytes; a full one goes out as if a '#'
// stood there. Failed transmissions are counted and shown, never reported
// otherwise. The pass statistics count in 64 bits; at a pass's end the
// output is told (Output::end_of_pass), and its notes are shown, once a
// pass: a pass a key or a stop cut short is told when the replay returns.
//
// The pause and the wait for the queue are one sleep, until the later of
// the pause's end and the time what the line holds after the hand-over
// needs to leave, so a block costs one wake-up on any line; where a
// listener reads when it likes (a pseudo-terminal), the pause alone. A key ends the replay right after the
// pause; on a line that has stopped taking bytes, a key ends the wait for
// the queue, and the block is not handed over ("-"): the replay ends then,
// with no pause, as no block was handed over to keep one for.
//
// With the settings' by_fix the file is a log of lines instead, a block one
// fix (source/fix_source.h over nmea/byfix.h): the file is read in
// pieces, a block is echoed (each line ended by a line feed) and handed
// over whole with its lines ended by CR LF, and "from" counts those bytes. The key test comes after each
// block's pause. With real_time the pause is the log's time from the
// block's fix to the next one's, divided by the speed; where the log gives
// none, the settings' pause. A line slower than the log falls behind and
// this is told once on stderr; lines with a bad checksum are told at each
// pass's end. A '#' run on a file that reads like a log says once on stderr
// that --by-fix replays it fix by fix; it is replayed as ever.
//
// With --now, --only or --drop (nmea/live.h) a block goes as those make it,
// in either format, and the echo and "from" show and count what went: a
// '#' block is then echoed when it goes, not as it is read. A '#' block
// the filter leaves without a sentence is skipped without a pause; a fix
// left so is not sent, but its pause from the log's clock is still kept.
#pragma once

#include <cstdint>
#include <cstdio>

struct Settings;
class Output;

enum class ReplayEnd : uint8_t { KEY, PASSES, STOP };

// What the whole run handed over: blocks that held bytes, and of them the
// ones the output took ("+"). An empty block ('#' after '#') is neither.
struct ReplayTally {
    uint64_t tried = 0;
    uint64_t taken = 0;
    bool window_empty = false; // by fix: no fix of a pass was in --from/--to's window
};

// P_file: the open data file at its start, or nullptr when it could not be
// opened (then the replay returns KEY at once: there is nothing to replay).
// tally, when given, is added to as blocks go.
ReplayEnd RUN_DEMO(FILE* P_file, const Settings& s, Output& out, ReplayTally* tally = nullptr);

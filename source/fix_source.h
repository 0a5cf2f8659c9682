// fix_source.h: a log of sentences replayed one fix (epoch) a block
// (source/block_source.h), as nmea/byfix.h reads it.
//
// How it works: the data is read in pieces and fed to the reader, so a
// block is known whole, with the time of the one after it, before it goes;
// data read as it is written ends a line only at its LF or at the writer's
// end. The end of the data, a read error or a Ctrl-Z end the pass alike. A
// block is its lines ended by CR LF; the loop echoes it (each line ended by
// a line feed) and counts it as it goes. With real_time its pause is the
// log's time from its fix to the next one's, divided by speed; where the
// log gives none, the settings' pause. With a window (from_ms, to_ms, ms of
// the day; -1: open) only the fixes in it are given, and a pass whose
// fixes are all outside says so and that no pass will give one.
//
// How it reports failure: it cannot fail; lines with a missing or wrong
// checksum go as they stand and are told at each pass's end, and a window
// no fix is in is told once.
#pragma once

#include <cstdint>
#include <string>

#include "nmea/byfix.h"
#include "source/block_source.h"

class FixSource : public BlockSource {
public:
    struct Options {
        bool real_time = false;
        double speed = 1;
        int32_t from_ms = -1, to_ms = -1;
        std::string shown_name; // the data file as the messages name it
    };
    FixSource(SourceData& data, Options o);
    SourceNext next(SourceBlock* b, SourcePass& pass) override;
    void end_of_pass(const SourcePass& pass) override;
    bool rewind() override;

private:
    bool next_fix(SourceData::Got* g);
    std::string window_text() const;

    SourceData& data_;
    Options o_;
    byfix::Reader reader_;
    byfix::Block block_;
    bool any_ = false;       // the pass read a fix
    bool in_window_ = false; // and one in the window
    bool done_ = false;      // the pass has had its data
    uint64_t pass_bad_ = 0;  // lines of this pass with a missing or wrong checksum
};

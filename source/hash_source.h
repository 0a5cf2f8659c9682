// hash_source.h: the '#' format, the classic one: the data file's bytes
// are gathered into a block, and a '#' ends it (source/block_source.h).
//
// How it works: the data is read a byte at a time; carriage returns are
// dropped, so they are never stored, shown, counted or sent, and a Ctrl-Z
// ends the pass as the end of the data does. With echo_as_read (no --now,
// --only or --drop) each byte is echoed as it is read (unless quiet) and
// counted in "from", and after each the console is asked for a stop and a
// key, either of which ends the replay there; otherwise the loop echoes and
// counts the block as it goes. A '#' gives the block (an empty one when
// '#' follows '#'). A full buffer (block_size bytes) gives it as if a '#'
// stood before the next byte, which starts the next block, so nothing is
// lost. What follows the last '#' leads the next pass.
//
// On the first pass it judges whether the file reads like a log of
// sentences (nmea/byfix.h, LooksLikeLog) and then says once that --by-fix
// replays it fix by fix: at a full buffer once 64 KiB have been counted
// without a '#', or at the pass's end. It is replayed as ever.
//
// How it reports failure: it cannot fail; the hint is its one report.
#pragma once

#include <string>
#include <vector>

#include "nmea/byfix.h"
#include "source/block_source.h"

class HashSource : public BlockSource {
public:
    struct Options {
        size_t block_size = 0;
        bool echo_as_read = true;
        bool quiet = false;
        std::string shown_name; // the data file as the hint names it
    };
    HashSource(SourceData& data, Options o);
    SourceNext next(SourceBlock* b, SourcePass& pass) override;
    void end_of_pass(const SourcePass& pass) override { tell_if_log(pass); }
    bool rewind() override;

private:
    SourceNext give(SourceBlock* b, bool cut);
    void tell_if_log(const SourcePass& pass);

    SourceData& data_;
    Options o_;
    std::vector<char> buf_;
    size_t len_ = 0;
    bool gave_ = false;   // buf_ was given as a block: the next one starts empty
    bool held_ = false;   // held_byte_ cut the last block and starts this one
    char held_byte_ = 0;
    bool ended_ = false;  // the pass has had its data
    byfix::LooksLikeLog looks_;
    bool told_log_ = false;
};

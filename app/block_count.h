// block_count.h: how many blocks a pass of the data file has, for the
// status line's "k of K", counted before the replay reads it.
//
// How it works: a file that can be rewound is read once through to its end
// as the replay would cut it ('#' blocks with the full buffer's cut, or
// fixes by fix within --from/--to), then put back where it was. Blocks that
// --only and --drop leave empty are counted all the same.
//
// How it reports failure: 0 (not known) for data that cannot be rewound, a
// read that fails, or a stop request or a key that came while it read (a
// piece of 64 KiB at a time); the file is left where it was wherever it can
// be.
#pragma once

#include <cstdint>
#include <cstdio>

struct Settings;

uint64_t count_blocks(FILE* f, const Settings& s);

// tag_block.h: the TAG blocks of IEC 61162-450 that AIS and network logs
// put before a sentence: "\s:src,c:1577836800*hh\!AIVDM,...". Text
// between two '\', fields "x:value" separated by commas, and a checksum:
// the XOR of the text between the first '\' and the '*'.
//
// How it reports failure: it cannot fail; what is not a TAG block, or has
// a wrong checksum, is told as such. Nothing here touches the OS.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tagblock {

// The TAG block a line begins with: its length up to and with the closing
// '\' (0 when the line has none).
size_t tag_block_length(const char* line, size_t n);
// Whether a TAG block (with both '\') ends in "*hh" matching the XOR of
// its text between the first '\' and the '*'.
bool tag_checksum_ok(const char* tag, size_t n);
// The c: of a TAG block whose checksum is right, in ms since 1970 (a value
// past 10^11 is in ms, else in s; *in_ms says which); -1 when it has none.
int64_t tag_time_ms(const char* tag, size_t n, bool* in_ms = nullptr);

// Whether a line is right: its TAG block (if any) and the sentence behind
// it each have their checksum right.
bool line_checksums_ok(const char* line, size_t n);

} // namespace tagblock

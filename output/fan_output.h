// fan_output.h: one output over several (-p twice, --pty, --tcp,
// --tcp-connect and --udp in one run), so that the replay loop sees one
// output, one pace.
//
// How it works: every block goes whole to every member, in the order the
// members were given, each through its own hand_over (one write each). The
// pace is held by the line members alone (a port, a pty: the ones made with
// line true); a network member (a TCP server, UDP datagrams) never holds
// it. queued() is the most any line member in the pace still holds, so the
// next block is handed over once every one of them has handed the last one
// on; drain_ms() is the longest a line member that drains at its own speed
// needs for what it holds.
//
// A line member that still holds a block kFanLeaveMs past that block's own
// line time (no reader on a pty, flow control, a stalled adapter) leaves
// the pace: the others go on without it. It gets no block while it holds
// bytes; the first block after its queue has emptied goes to it whole again,
// so it always starts at a block boundary. The blocks it missed are counted
// and said once, when it is back (take_notes).
//
// The start: awaits_listener() holds while every member awaits a listener,
// so the replay begins when the first one is ready (a port or UDP at once,
// a pty once a reader opened it, a TCP server once a client is there).
//
// What the user sees: describe() joins the members' with " + ". A block is
// taken (n) only when every member took it whole; otherwise it is not (0),
// and a block some member took counts in taken_in_part(). At each pass's
// end there is one note per member: blocks taken, refused, dropped while
// out of the pace, and its clients where it has any.
//
// How it reports failure: open() gives the first member's step, since the
// first output named is the classic one; every member is opened, and
// explain() has the lines of all. close() closes every member, those whose
// close drains their line first, and says whether the first one closed. release(), arm(), serve(), take_changed()
// and end_of_pass() go to every member.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "output/output.h"

// How long past its block's line time a line member may hold the pace.
constexpr uint32_t kFanLeaveMs = 2000;

struct FanMember {
    std::unique_ptr<Output> out;
    bool line = false; // holds the pace: a port or a pty; false for the network
};

// One output over the members, first to last; not yet open.
std::unique_ptr<Output> make_fan_output(std::vector<FanMember> members);

// The wait: a real round on pipes.
#include <gtest/gtest.h>

#include <unistd.h>

#include "wait/wait.h"

namespace {

// What is ready fires, what is not stays quiet, a reader whose writer is
// gone fires (the hang-up is the reader's news), a deadline passed ends
// the round with nothing fired.
TEST(Wait, ARoundMarksWhatIsReadyAndOnlyThat) {
    int ready[2], quiet[2], hung[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(quiet), 0);
    ASSERT_EQ(::pipe(hung), 0);
    ASSERT_EQ(::write(ready[1], "x", 1), 1);
    ::close(hung[1]);
    WaitSet set;
    set.add(ready[0], WAIT_IN);
    set.add(quiet[0], WAIT_IN);
    set.add(hung[0], WAIT_IN);
    set.add(quiet[1], WAIT_OUT); // a pipe with room is ready to write
    os_wait(set, now_ms() + 5000);
    EXPECT_TRUE(set.fired(ready[0]));
    EXPECT_FALSE(set.fired(quiet[0]));
    EXPECT_TRUE(set.fired(hung[0]));
    EXPECT_TRUE(set.fired(quiet[1]));
    WaitSet none;
    none.add(quiet[0], WAIT_IN);
    os_wait(none, now_ms());
    EXPECT_FALSE(none.fired(quiet[0]));
    for (int fd : {ready[0], ready[1], quiet[0], quiet[1], hung[0]}) ::close(fd);
}

// Rounds that something ends early come back with the same deadline (a
// client talking all the while): each later one still sleeps to it, and
// one that asks for a new deadline after the old one expired is not ended
// by that expiry. The lower bounds cannot fail on a loaded machine (a timer
// never fires early); the upper ones only catch a round that never ends.
TEST(Wait, RoundsToTheSameDeadlineEndAtItAndANewOneIsKept) {
    int ready[2], quiet[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(quiet), 0);
    ASSERT_EQ(::write(ready[1], "x", 1), 1);
    for (int round = 0; round < 2; ++round) {
        const uint64_t deadline = now_ms() + 120;
        WaitSet early;
        early.add(ready[0], WAIT_IN);
        os_wait(early, deadline);
        ASSERT_TRUE(early.fired(ready[0]));
        WaitSet shorter; // a short round in between sleeps without the timer
        shorter.add(quiet[0], WAIT_IN);
        os_wait(shorter, now_ms() + 10);
        WaitSet rest;
        rest.add(quiet[0], WAIT_IN);
        os_wait(rest, deadline);
        EXPECT_FALSE(rest.fired(quiet[0]));
        EXPECT_GE(now_ms(), deadline) << "round " << round;
        EXPECT_LT(now_ms(), deadline + 5000) << "round " << round;
    }
    for (int fd : {ready[0], ready[1], quiet[0], quiet[1]}) ::close(fd);
}

} // namespace

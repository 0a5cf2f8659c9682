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
    OS_WAIT(set, NOW_MS() + 5000);
    EXPECT_TRUE(set.fired(ready[0]));
    EXPECT_FALSE(set.fired(quiet[0]));
    EXPECT_TRUE(set.fired(hung[0]));
    EXPECT_TRUE(set.fired(quiet[1]));
    WaitSet none;
    none.add(quiet[0], WAIT_IN);
    OS_WAIT(none, NOW_MS());
    EXPECT_FALSE(none.fired(quiet[0]));
    for (int fd : {ready[0], ready[1], quiet[0], quiet[1], hung[0]}) ::close(fd);
}

} // namespace

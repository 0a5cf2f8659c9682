// The wait: the timeout a round asks for so that it ends at its deadline,
// and a real round on pipes.
#include <gtest/gtest.h>

#include <cstdint>

#include <unistd.h>

#include "tests/named.h"
#include "wait/poll_slack.h"
#include "wait/wait.h"

namespace {

struct SlackCase {
    const char* name;
    PollSlack k;
    uint64_t left_ns;
    uint64_t ask_ns;  // what the round asks the kernel for
    uint64_t late_ns; // how late the kernel may then end it
};

class TimeoutAsked : public ::testing::TestWithParam<SlackCase> {};

TEST_P(TimeoutAsked, EndsAtTheDeadlineWhereTheSlackCanBeTakenOff) {
    const SlackCase& c = GetParam();
    const uint64_t ask = POLL_TIMEOUT_NS(c.left_ns, c.k);
    EXPECT_EQ(ask, c.ask_ns);
    EXPECT_EQ(ask + POLL_SLACK_NS(ask, c.k), c.left_ns + c.late_ns);
}

constexpr PollSlack kNice0{1000, 50000, 100000000};
constexpr PollSlack kNiced{200, 50000, 100000000};
constexpr PollSlack kRealTime{0, 0, 100000000};
constexpr PollSlack kFineSlack{1000, 1, 100000000};

INSTANTIATE_TEST_SUITE_P(
    Wait, TimeoutAsked,
    ::testing::Values(
        // the classic pause: 1.2 ms of slack taken off
        SlackCase{"Pause1200ms", kNice0, 1200000000, 1198801199, 0},
        // a niced process gets five times the slack
        SlackCase{"Pause1200msNiced", kNiced, 1200000000, 1194029851, 0},
        // below 50 ms the thread's timer slack is the larger
        SlackCase{"Wait20ms", kNice0, 20000000, 19950000, 0},
        // the kernel caps the slack at 100 ms
        SlackCase{"Wait200s", kNice0, 200000000000, 199900000000, 0},
        // too short to take the slack off and still sleep: asked whole
        SlackCase{"Wait80us", kNice0, 80000, 80000, 50000},
        SlackCase{"NoTimeLeft", kNice0, 0, 0, 0},
        // a real-time thread gets none
        SlackCase{"RealTime", kRealTime, 1200000000, 1200000000, 0},
        SlackCase{"TimerSlackOf1ns", kFineSlack, 1000000, 999001, 0}),
    ByName());

// A round on real pipes: what is ready fires, what is not stays quiet,
// a reader whose writer is gone fires (the hang-up is the reader's news).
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
    // nothing ready and the deadline passed: the round ends, nothing fired
    WaitSet none;
    none.add(quiet[0], WAIT_IN);
    OS_WAIT(none, NOW_MS());
    EXPECT_FALSE(none.fired(quiet[0]));
    for (int fd : {ready[0], ready[1], quiet[0], quiet[1], hung[0]}) ::close(fd);
}

} // namespace

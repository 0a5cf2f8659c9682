// The Win32 primitives' decisions, checked on any OS: Wine cannot show
// them all (it lets a second handle open a port that is held unshared).
#include <gtest/gtest.h>

#include "serial/comm_os_win32_rules.h"

using namespace win32rules;

TEST(Win32Port, OpensForNoOneElseOverlappedAndForWriting) {
    constexpr OpenArgs a = port_open_args();
    EXPECT_EQ(a.share, 0u) << "a shared port lets a second program splice its bytes into our blocks";
    EXPECT_EQ(a.flags & kFlagOverlapped, kFlagOverlapped) << "a write must never block the pacing thread";
    EXPECT_EQ(a.access & kGenericWrite, kGenericWrite);
    EXPECT_EQ(a.disposition, kOpenExisting);
}

// Every COM name, typed in any case or given by a variable, is opened in the
// device namespace: "com12" opened as a file is never found.
TEST(Win32Port, ComNamesInAnyCaseGoThroughTheDeviceNamespace) {
    struct Case {
        const char* name;
        bool from_variable;
        const char* want;
    } const cases[] = {
        {"COM1", false, "\\\\.\\COM1"},          {"com12", false, "\\\\.\\COM12"},
        {"Com7", true, "\\\\.\\COM7"},           {"\\\\.\\COM12", false, "\\\\.\\COM12"},
        {"\\\\.\\COM7", true, "\\\\.\\COM7"},    {"CNCA0", true, "\\\\.\\CNCA0"},
        {"track.log", false, "track.log"},   {"COMPASS", false, "COMPASS"},
        {"COM", false, "COM"},
    };
    for (const Case& c : cases) EXPECT_EQ(port_path(c.name, c.from_variable), c.want) << c.name;
}

TEST(Win32Port, AWriteInFlightCountsAsQueuedUntilItEnds) {
    struct Case {
        const char* name;
        uint32_t driver;
        bool in_flight;
        uint32_t size;
        uint64_t elapsed_ms;
        uint32_t baud;
        uint32_t want;
    } const cases[] = {
        {"NothingInFlight", 0, false, 1000, 0, 4800, 0},
        {"DriverCountsWithoutWrite", 120, false, 1000, 0, 4800, 120},
        {"JustHandedOver", 0, true, 1000, 0, 4800, 1000},
        {"HalfTheTimeAt4800", 0, true, 1000, 1042, 4800, 500},
        // longer than the line needs: still a tenth of a second's bytes, as
        // the write has not ended
        {"StoppedLine", 0, true, 1000, 60000, 4800, 48},
        {"StoppedShortWrite", 0, true, 10, 60000, 4800, 10},
        {"StoppedSlowLine", 0, true, 1000, 600000, 50, 1},
        {"NoBaudKnown", 0, true, 1000, 60000, 0, 1000},
        {"DriverCountsMore", 900, true, 1000, 1042, 4800, 900},
        {"DriverCountsLess", 10, true, 1000, 0, 4800, 1000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(queued_bytes(c.driver, c.in_flight, c.size, c.elapsed_ms, c.baud), c.want) << c.name;
}

TEST(Win32Port, ASlowLineShowsProgressAndAStoppedOneNone) {
    // The drain before close gives up only on a count that stops falling.
    uint32_t last = queued_bytes(0, true, 1000, 0, 4800);
    for (uint64_t ms = 100; ms <= 2000; ms += 100) {
        uint32_t n = queued_bytes(0, true, 1000, ms, 4800);
        EXPECT_LT(n, last) << "no progress at " << ms << " ms on a line that may still be sending";
        last = n;
    }
    EXPECT_EQ(queued_bytes(0, true, 1000, 3000, 4800), queued_bytes(0, true, 1000, 9000, 4800));
}

TEST(Win32Port, ErrorsOfAGoneDeviceAreToldFromOthers) {
    struct Case {
        int error;
        bool gone;
    } const cases[] = {
        {kErrNotReady, true},       // Wine: the pty behind COMn lost its other side
        {kErrDeviceNotConnected, true},
        {kErrBadCommand, true},
        {kErrGenFailure, true},
        {kErrOperationAborted, true},
        {kErrNoSuchDevice, true},
        {kErrFileNotFound, true},
        {kErrAccessDenied, true},   // USB drivers after a surprise removal
        {kErrDevNotExist, true},
        {kErrDeviceRemoved, true},
        {kErrInvalidHandle, true},
        {kErrInvalidParameter, false}, // a refused setting
        {kErrSemTimeout, false},       // a time-out
        {kErrIoIncomplete, false},     // a write still going
        {kErrIoPending, false},
        {0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(error_means_gone(c.error), c.gone) << "error " << c.error;
}

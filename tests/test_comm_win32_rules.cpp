// The Win32 primitives' decisions, checked on any OS: Wine cannot show
// them all (it lets a second handle open a port that is held unshared).
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

namespace {

// The Win32 calls of one port, scripted: each write's and each look's
// answer in turn; what was called, in order, is read back.
struct ScriptedPort : PortApi {
    std::vector<std::string> calls;
    std::vector<std::vector<unsigned char>> written;
    std::vector<Result> results;   // the answers of result(), in turn
    std::vector<uint32_t> done;    // with them, for ENDED
    std::vector<bool> refuse;      // writes refused at once, in turn (none: all taken)
    uint64_t clock = 1000;

    bool write(const unsigned char* b, uint32_t n, int* err) override {
        calls.push_back("write " + std::to_string(n));
        written.emplace_back(b, b + n);
        const size_t i = written.size() - 1;
        if (i < refuse.size() && refuse[i]) {
            *err = 1167;
            return false;
        }
        return true;
    }
    Result result(uint32_t* d, int* err) override {
        calls.push_back("result");
        if (results.empty()) return Result::GOING;
        const Result r = results.front();
        results.erase(results.begin());
        if (r == Result::ENDED) {
            *d = done.front();
            done.erase(done.begin());
        }
        if (r == Result::FAILED) *err = 995;
        return r;
    }
    void cancel() override { calls.push_back("cancel"); }
    void wait_ms(uint32_t ms) override { calls.push_back("wait " + std::to_string(ms)); }
    void restore_timeouts() override { calls.push_back("timeouts"); }
    void restore_line() override { calls.push_back("line"); }
    void close_handle() override { calls.push_back("close"); }
    uint64_t now_ms() override { return clock; }
};

using Calls = std::vector<std::string>;
using R = PortApi::Result;

std::vector<unsigned char> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

} // namespace

// A write the driver ended short has its rest handed over again, from
// where it stopped, until all is written; a cancel drops the rest on
// purpose; one that wrote nothing fails rather than asking forever, and a
// rest the driver refuses fails with the driver's error.
TEST(Win32Port, AWriteEndedShortHasItsRestWrittenAgain) {
    struct Case {
        const char* name;
        std::vector<R> results;
        std::vector<uint32_t> done;
        bool cancel_first;
        std::vector<bool> refuse;
        Calls want;
        std::vector<std::string> written;
        int err;
    } const cases[] = {
        {"All", {R::ENDED}, {10}, false, {}, {"write 10", "result"}, {"$GPGGA,1\r\n"}, 0},
        {"ShortTwice", {R::ENDED, R::ENDED, R::ENDED}, {4, 3, 3}, false, {},
         {"write 10", "result", "write 6", "result", "write 3", "result"}, {"$GPGGA,1\r\n", "GA,1\r\n", "1\r\n"}, 0},
        {"Nothing", {R::ENDED}, {0}, false, {}, {"write 10", "result"}, {"$GPGGA,1\r\n"}, kErrWriteFault},
        {"RestRefused", {R::ENDED}, {4}, false, {false, true}, {"write 10", "result", "write 6"},
         {"$GPGGA,1\r\n", "GA,1\r\n"}, 1167},
        {"Cancelled", {R::GOING, R::ENDED}, {4}, true, {}, {"write 10", "cancel", "result", "result"}, {"$GPGGA,1\r\n"}, 0},
    };
    for (const Case& c : cases) {
        ScriptedPort api;
        api.results = c.results;
        api.done = c.done;
        api.refuse = c.refuse;
        Flight f;
        f.bytes = bytes_of("$GPGGA,1\r\n");
        int err = 0;
        ASSERT_TRUE(issue(api, f, 0, &err)) << c.name;
        if (c.cancel_first) purge(api, f);
        int rounds = 0;
        while (!settle(api, f, &err) && ++rounds < 10) {}
        EXPECT_EQ(api.calls, c.want) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        ASSERT_EQ(api.written.size(), c.written.size()) << c.name;
        for (size_t i = 0; i < c.written.size(); ++i) EXPECT_EQ(api.written[i], bytes_of(c.written[i])) << c.name;
        EXPECT_FALSE(f.in_flight) << c.name;
    }
}

// The close's calls in order: the line is put back only after the FIFO's
// last bytes have had their time, with the time-outs saved at the open;
// only a speed changed is left as it is; after a stop (a write cancelled
// by the drain, or still in flight) nothing is waited for; a port never
// claimed is only closed.
TEST(Win32Port, TheCloseRestoresTheLineOnlyAfterTheTail) {
    struct Case {
        const char* name;
        bool claimed, in_flight, cancelled, differs, only_speed;
        Calls want;
    } const cases[] = {
        {"Drained", true, false, false, true, false, {"wait 38", "timeouts", "line", "close"}},
        {"OnlyTheSpeed", true, false, false, true, true, {"timeouts", "close"}},
        {"Unchanged", true, false, false, false, false, {"timeouts", "close"}},
        {"StoppedInFlight", true, true, false, true, false, {"cancel", "result", "timeouts", "line", "close"}},
        {"PurgedByTheDrain", true, false, true, true, false, {"timeouts", "line", "close"}},
        {"NeverClaimed", false, false, false, true, false, {"close"}},
    };
    for (const Case& c : cases) {
        ScriptedPort api;
        Flight f;
        f.in_flight = c.in_flight;
        f.cancelled = c.cancelled;
        close_port(api, f, c.claimed, c.differs, c.only_speed, 4800, 10);
        EXPECT_EQ(api.calls, c.want) << c.name;
    }
    EXPECT_EQ(tail_ms(4800, 10), 38u) << "18 characters of 10 bits at 4800 baud: 37.5 ms";
    EXPECT_EQ(tail_ms(115200, 11), 2u);
    EXPECT_EQ(tail_ms(110, 11), kMaxTailMs) << "a slow line's tail is bounded";
}

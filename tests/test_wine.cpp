// The Windows build under Wine: the same wire bytes and the same statistics
// as on Linux for the worked example, then the close and exit status 0.
// COM1 of a Wine prefix made here is one end of a socat null-modem; the
// console is a pseudo-terminal (for the key), stdout a pipe (Wine repaints a
// terminal with escape sequences of its own).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/null_modem.h"
#include "tests/replay_run.h"

using namespace testpty;
using namespace vocab;

namespace {

std::string exe_path() {
    const char* e = std::getenv("NMEA_REPLAY_EXE");
    return e != nullptr ? e : NMEA_REPLAY_EXE;
}


// Wine maps COM ports to /dev/ttyS* by itself, and on these machines
// /dev/ttyS0 is the machine's own console: Wine runs in a mount namespace of
// its own where /dev/ttyS0 is /dev/null.
const std::string kHideConsole =
    "if [ -e /dev/ttyS0 ]; then mount --bind /dev/null /dev/ttyS0 || exit 99; fi; ";
const std::string kGuard = kHideConsole + "exec \"$@\""; // for: unshare -m sh -c kGuard sh PROGRAM ARGS

// The arguments of /usr/bin/unshare that run the .exe under Wine, behind the guard.
std::vector<std::string> under_wine(const std::vector<std::string>& args = {}) {
    std::vector<std::string> v = {"-m", "sh", "-c", kGuard, "sh", "wine", exe_path()};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

// A shell command line run behind the same guard.
std::string guarded(const std::string& cmd) {
    std::string quoted;
    for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "unshare -m sh -c '" + kHideConsole + quoted + "'";
}

// A Wine prefix whose COM1 is the given device.
bool make_prefix(const std::string& prefix, const std::string& device, std::string& log) {
    std::string env = "WINEPREFIX='" + prefix + "' WINEDEBUG=-all ";
    std::string cmd = env + "wineboot -i >'" + prefix + ".log' 2>&1 && " + env +
                      "wine reg add 'HKLM\\Software\\Wine\\Ports' /v COM1 /d '" + device + "' /f >>'" + prefix +
                      ".log' 2>&1 && " + env + "wineserver -w && ln -sfn '" + device + "' '" + prefix +
                      "/dosdevices/com1'";
    int rc = std::system(guarded(cmd).c_str());
    FILE* f = std::fopen((prefix + ".log").c_str(), "r");
    if (f != nullptr) {
        char buf[4096];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        log.assign(buf, n);
        std::fclose(f);
    }
    return rc == 0;
}

TEST(Wine, WorkedExampleGivesTheSameWireAndStatisticsAsOnLinuxAndTheOptionsAnswer) {
    struct stat st{};
    if (!have("wine")) GTEST_SKIP() << "needs Wine: install the Debian package wine64";
    if (::stat(exe_path().c_str(), &st) != 0)
        GTEST_SKIP() << "no Windows build at " << exe_path()
                     << ": tests/run makes it with MinGW (Debian package g++-mingw-w64-x86-64-posix)";
    if (!have("socat")) GTEST_SKIP() << "needs socat: install the Debian package socat";
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root for a mount namespace that hides /dev/ttyS0 from Wine";
    ReplayRun r;
    NullModem line(r.dir.path);
    r.wire_fd = line.start_and_open_far();
    ASSERT_GE(r.wire_fd, 0);
    std::string prefix = r.dir.path + "/wine";
    std::string log;
    ASSERT_TRUE(make_prefix(prefix, line.near, log)) << log;
    r.dir.write("Valtorix.dat", kWorked);
    std::map<std::string, std::string> env = {{"WINEPREFIX", prefix}, {"WINEDEBUG", "-all"}};
    r.start("/usr/bin/unshare", under_wine(), env, Spawn().stdout_pipe());
    ASSERT_TRUE(r.see("times failed", 2, 60000)) << r.text;
    r.key();
    int status = r.finish(20000);
    EXPECT_EQ(std::system(guarded("WINEPREFIX='" + prefix + "' wineserver -k 2>/dev/null").c_str()), 0);
    EXPECT_EQ(status, 0) << r.text;

    const std::string head = kOpened + worked_console(true);
    const std::string tail = kClosed;
    ASSERT_GE(r.text.size(), head.size() + tail.size()) << r.text;
    EXPECT_EQ(r.text.substr(0, head.size()), head);
    EXPECT_EQ(r.text.substr(r.text.size() - tail.size()), tail);

    std::vector<std::string> want = worked_blocks();
    auto got = r.blocks();
    ASSERT_GE(got.size(), 4u) << r.wire_bytes();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], want[i]) << "block " << i;

    // Cursor keys are no keys: the replay goes on after one, and ends at the
    // next key that gives a character. Ctrl+C typed ends the program.
    {
        ReplayRun q;
        q.wire_fd = -1; // COM1 is still the first run's line
        q.dir.write("Valtorix.dat", kWorked);
        q.start("/usr/bin/unshare", under_wine(), env,
                Spawn().stdout_pipe());
        ASSERT_TRUE(q.see("+", 1, 60000)) << q.text;
        q.key("\x1b[A");
        ASSERT_TRUE(q.see("+", 3, 20000)) << "a cursor key ended the replay: " << q.text;
        EXPECT_EQ(q.text.find("geschlossen"), std::string::npos);
        q.key("\x03");
        EXPECT_EQ(q.finish(10000), 255) << "Ctrl+C typed did not end it: " << q.text;
    }

    // Without a data file: the German message, the English cause on stderr
    // with the file's full path, and status 1.
    {
        ReplayRun q;
        q.start("/usr/bin/unshare", under_wine(), env,
                Spawn().stdout_pipe().stderr_pipe().with(Stdin::DevNull));
        EXPECT_EQ(q.finish(30000), 1) << q.text << q.errors;
        EXPECT_NE(q.text.find("kann demo datei nicht \xF6" "ffnen"), std::string::npos) << q.text;
        EXPECT_NE(q.errors.find("nmea-replay: data file "), std::string::npos) << q.errors;
        EXPECT_NE(q.errors.find("Valtorix.dat: No such file or directory"), std::string::npos) << q.errors;
    }

    // The same prefix answers the options, /? included, and opens nothing.
    struct Option {
        const char* arg;
        int status;
        const char* starts;
    } const options[] = {{"/?", 0, "Usage: nmea-replay"}, {"--version", 0, "nmea-replay 1.0.0"}, {"-x", 2, ""}};
    for (const Option& o : options) {
        ReplayRun q;
        q.start("/usr/bin/unshare", under_wine({o.arg}), env,
                Spawn().stdout_pipe().with(Stdin::DevNull));
        EXPECT_EQ(q.finish(30000), o.status) << o.arg << q.text;
        EXPECT_EQ(q.text.rfind(o.starts, 0), 0u) << o.arg << ": " << q.text;
        EXPECT_EQ(q.text.find("COM device"), std::string::npos) << o.arg << ": the port was opened";
    }
    EXPECT_EQ(std::system(guarded("WINEPREFIX='" + prefix + "' wineserver -k 2>/dev/null").c_str()), 0);
}

} // namespace

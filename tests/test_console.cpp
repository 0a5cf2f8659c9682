// The real console on a pseudo-terminal: the probe runs in a child whose
// controlling terminal is the pty, and the test types at it.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/named.h"
#include "tests/pty_util.h"

using namespace testpty;
using std::chrono::milliseconds;

namespace {

const std::string kProbe = CONSOLE_PROBE;

const std::map<std::string, std::string> kEnv = {{"TERM", "dumb"}, {"LC_ALL", "C.UTF-8"}};

struct ConsoleTest : ::testing::Test {
    Pty tty;
    Child child;
    std::string out;

    void start(const std::string& mode, Stdin in = Stdin::Tty, std::map<std::string, std::string> env = kEnv,
               const std::string& arg = "") {
        out.clear();
        std::vector<std::string> argv = {kProbe, mode};
        if (!arg.empty()) argv.push_back(arg);
        spawn(child, tty, argv, env, "", Spawn().with(in));
        ASSERT_GT(child.pid, 0);
    }
    bool see(const std::string& text, int ms = 5000) {
        return collect_until({{tty.master, &out}}, [&] { return out.find(text) != std::string::npos; },
                             milliseconds(ms));
    }
    void type(const std::string& keys) { ASSERT_EQ(::write(tty.master, keys.data(), keys.size()), ssize_t(keys.size())); }
    struct termios mode() {
        struct termios t{};
        ::tcgetattr(tty.slave, &t);
        return t;
    }
    int finish() {
        EXPECT_TRUE(child.wait_exit(milliseconds(5000))) << "still running; output: " << out;
        drain(tty.master, out);
        return child.exit_code();
    }
};

bool same_mode(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST_F(ConsoleTest, KeyIsSeenWithoutBeingConsumedAndNothingReachesTheShell) {
    struct termios before = mode();
    start("count", Stdin::Tty, kEnv, "30");
    ASSERT_TRUE(see("ready"));
    ASSERT_TRUE(see("nokey")) << "a key was reported before any was typed";
    ASSERT_TRUE(child.wait_exit(milliseconds(5000)));

    start("key");
    ASSERT_TRUE(see("ready"));
    EXPECT_EQ(mode().c_lflag & (ICANON | ECHO), tcflag_t(0)) << "console not in key mode";
    EXPECT_NE(mode().c_lflag & ISIG, tcflag_t(0));
    type("x");
    ASSERT_TRUE(see("\nkey"));
    type("zz"); // typed after the deciding key, never read by the program
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(out.find("key\r\nstill\r\n"), std::string::npos) << out;
    EXPECT_TRUE(same_mode(mode(), before));
    EXPECT_EQ(left_for_the_shell(tty), "") << "keys were left for the shell";
}

class NoKeyPresses : public ConsoleTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoKeyPresses, CursorAndPageKeysAreNotKeys) {
    start("count", Stdin::Tty, kEnv, "40");
    ASSERT_TRUE(see("ready"));
    type(GetParam());
    ASSERT_TRUE(see("nokey")) << "escape sequence taken as a key";
    EXPECT_EQ(finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sequences, NoKeyPresses,
                         ::testing::Values("\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1b[H", "\x1b[F", "\x1bOA",
                                           "\x1bOH", "\x1b[5~", "\x1b[6~", "\x1b[1;5C", "\x1b[A\x1b[B\x1b[6~"));

TEST_F(ConsoleTest, ALoneEscIsAKey) {
    start("count", Stdin::Tty, kEnv, "200");
    ASSERT_TRUE(see("ready"));
    type("\x1b");
    ASSERT_TRUE(see("\nkey", 3000)) << out;
    EXPECT_EQ(finish(), 0);
}

struct StopCase {
    const char* name;
    int sig;        // sent to the child, or 0 to type the key
    const char* mode;
    const char* key = "\x03"; // Ctrl+C
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Stops : public ConsoleTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stops, AreSeenByTheProgramWhichEndsWith255AndTheTerminalRestored) {
    const StopCase& c = GetParam();
    struct termios before = mode();
    int flags_before = ::fcntl(tty.slave, F_GETFL); // the description is shared with the program
    start(c.mode, Stdin::Tty, kEnv, "100000");
    ASSERT_TRUE(see("ready"));
    ASSERT_FALSE(same_mode(mode(), before));
    if (c.sig == 0) type(c.key);
    else ::kill(child.pid, c.sig);
    EXPECT_EQ(finish(), 255) << out;
    EXPECT_EQ(out.find("woke"), std::string::npos);
    EXPECT_NE(out.find("stopped"), std::string::npos) << "the console ended the program itself: " << out;
    EXPECT_TRUE(same_mode(mode(), before)) << "terminal left changed";
    EXPECT_EQ(::fcntl(tty.slave, F_GETFL), flags_before) << "stdin's file flags left changed";
}

INSTANTIATE_TEST_SUITE_P(Ways, Stops,
                         ::testing::Values(StopCase{"CtrlCAtKeyTest", 0, "count"},
                                           StopCase{"SigtermAtKeyTest", SIGTERM, "count"},
                                           StopCase{"SighupAtKeyTest", SIGHUP, "count"},
                                           StopCase{"CtrlCDuringALongWait", 0, "idle"},
                                           StopCase{"SigtermDuringALongWait", SIGTERM, "idle"},
                                           StopCase{"SighupDuringALongWait", SIGHUP, "idle"},
                                           StopCase{"CtrlBackslashAtKeyTest", 0, "count", "\x1c"},
                                           StopCase{"CtrlBackslashDuringALongWait", 0, "idle", "\x1c"}),
                         ByName());

// Ctrl+Z under a job-control shell stops the program with the terminal put
// back, and the shell's fg resumes it; where nobody could resume it (it
// leads its session: xterm -e, ssh -t), it is ignored and the program goes on.
struct SuspendCase {
    const char* name;
    bool as_job;
};

void PrintTo(const SuspendCase& c, std::ostream* os) { *os << c.name; }

class Suspend : public ConsoleTest, public ::testing::WithParamInterface<SuspendCase> {};

TEST_P(Suspend, StopsOnlyWhereAShellCanResume) {
    struct termios before = mode();
    out.clear();
    spawn(child, tty, {kProbe, "key"}, kEnv, "", GetParam().as_job ? Spawn().job() : Spawn());
    const pid_t probe = GetParam().as_job ? child.job : child.pid;
    ASSERT_GT(probe, 0);
    ASSERT_TRUE(see("ready"));
    type("\x1a"); // Ctrl+Z
    char state = 0;
    for (int i = 0; i < 100 && state != 'T'; ++i) {
        ::usleep(10000);
        state = process_state(probe);
    }
    if (GetParam().as_job) {
        ASSERT_EQ(state, 'T') << "not stopped";
        EXPECT_TRUE(same_mode(mode(), before)) << "terminal not restored while stopped";
        ::kill(probe, SIGCONT); // what fg sends
    } else {
        EXPECT_NE(state, 'T') << "stopped where nobody can resume it";
    }
    for (int i = 0; i < 200 && (mode().c_lflag & ECHO); ++i) ::usleep(10000);
    EXPECT_EQ(mode().c_lflag & (ICANON | ECHO), tcflag_t(0)) << "key mode not in force";
    type("k");
    ASSERT_TRUE(see("still")) << out;
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(same_mode(mode(), before));
}

// kill -STOP from another shell, and bash resetting the terminal to line
// mode while the job is stopped: on SIGCONT the key mode is applied again.
TEST_F(ConsoleTest, AStopFromOutsideGivesTheKeyModeBackOnContinue) {
    struct termios before = mode();
    out.clear();
    spawn(child, tty, {kProbe, "key"}, kEnv, "", Spawn().job());
    ASSERT_GT(child.job, 0);
    ASSERT_TRUE(see("ready"));
    for (int i = 0; i < 200 && (mode().c_lflag & ICANON); ++i) ::usleep(5000);
    ASSERT_EQ(mode().c_lflag & (ICANON | ECHO), tcflag_t(0));
    ::kill(child.job, SIGSTOP);
    char state = 0;
    for (int i = 0; i < 100 && state != 'T'; ++i) {
        ::usleep(10000);
        state = process_state(child.job);
    }
    ASSERT_EQ(state, 'T');
    ASSERT_EQ(::tcsetattr(tty.slave, TCSANOW, &before), 0); // what the shell does
    ::kill(child.job, SIGCONT);
    for (int i = 0; i < 200 && (mode().c_lflag & (ICANON | ECHO)); ++i) ::usleep(5000);
    EXPECT_EQ(mode().c_lflag & (ICANON | ECHO), tcflag_t(0)) << "key mode not applied again";
    type("k");
    ASSERT_TRUE(see("still")) << out;
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(out.find("k\r\n"), std::string::npos) << "the key was echoed: " << out;
    EXPECT_TRUE(same_mode(mode(), before));
}

INSTANTIATE_TEST_SUITE_P(CtrlZ, Suspend,
                         ::testing::Values(SuspendCase{"UnderAJobShell", true}, SuspendCase{"LeadingItsSession", false}),
                         ByName());

struct Charset {
    const char* name;
    bool utf8;
};

void PrintTo(const Charset& c, std::ostream* os) { *os << c.name; }

// A Latin-1 locale made for the test, so it does not depend on the machine's.
std::string latin1_locale_dir() {
    static std::string dir;
    if (!dir.empty()) return dir;
    char tmpl[] = "/tmp/nrloc.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "";
    std::string cmd = std::string("localedef -i de_DE -f ISO-8859-1 ") + tmpl + "/de_DE.ISO-8859-1 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    dir = tmpl;
    return dir;
}

class Text : public ConsoleTest, public ::testing::WithParamInterface<Charset> {};

TEST_P(Text, Latin1FollowsTheLocaleAndControlBytesAreStandIns) {
    auto env = kEnv;
    if (!GetParam().utf8) {
        std::string dir = latin1_locale_dir();
        if (dir.empty()) GTEST_SKIP() << "no Latin-1 locale can be made here: install the Debian package locales";
        env["LOCPATH"] = dir;
        env["LC_ALL"] = "de_DE.ISO-8859-1";
    }
    start("print", Stdin::Tty, env);
    EXPECT_EQ(finish(), 0);
    // the terminal's own output processing turns \n into \r\n
    std::string want = GetParam().utf8 ? "<\xC3\xB6\xC3\x9F>\r\n<\xC3\x9F^[[2J^G^?M-^[4294967295>\r\n<\t>\r\n"
                                       : "<\xF6\xDF>\r\n<\xDF^[[2J^G^?M-^[4294967295>\r\n<\t>\r\n";
    EXPECT_EQ(out, want);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Locales, Text, ::testing::Values(Charset{"Utf8", true}, Charset{"Latin1", false}),
                         ByName());

TEST_F(ConsoleTest, TitleOnlyOnTerminalsThatTakeItWithControlCharactersCleaned) {
    // a program path with an escape and a bell in it
    TempDir d;
    std::string odd = d.file("pro\x1b]0;evil\x07" "be");
    std::string real = d.file("probe");
    ASSERT_EQ(std::system(("cp '" + kProbe + "' '" + real + "'").c_str()), 0);
    ASSERT_EQ(::rename(real.c_str(), odd.c_str()), 0);

    auto env = kEnv;
    env["TERM"] = "xterm-256color";
    spawn(child, tty, {odd, "print"}, env);
    EXPECT_EQ(finish(), 0);
    std::string clean = d.file("pro?]0;evil?be");
    // the terminal's own title is pushed first and given back at the end
    EXPECT_EQ(out.rfind("\x1b[22;0t\x1b]0;" + clean + "\x07", 0), 0u) << out;
    const std::string end = "\x1b]0;(Inactive " + clean + ")\x07\x1b[23;0t";
    ASSERT_GE(out.size(), end.size());
    EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
    EXPECT_EQ(count_of(out, "\x1b"), 4u);

    for (const char* term : {"dumb", "\x01"}) {
        out.clear();
        env["TERM"] = term;
        spawn(child, tty, {odd, "print"}, env);
        EXPECT_EQ(finish(), 0);
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << "title sent with TERM=" << term;
    }
}

struct StdinCase {
    const char* name;
    Stdin in;
};

void PrintTo(const StdinCase& c, std::ostream* os) { *os << c.name; }

class StdinWithoutKeys : public ConsoleTest, public ::testing::WithParamInterface<StdinCase> {};

TEST_P(StdinWithoutKeys, NeverReportsAKeyAndStillStopsOnASignal) {
    auto at_end = [&] { // a pipe whose writer is gone
        if (child.stdin_pipe >= 0) ::close(child.stdin_pipe);
        child.stdin_pipe = -1;
    };
    start("count", GetParam().in, kEnv, "30");
    at_end();
    ASSERT_TRUE(see("nokey"));
    EXPECT_EQ(finish(), 0);
    start("idle", GetParam().in);
    at_end();
    ASSERT_TRUE(see("ready"));
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(finish(), 255);
}

INSTANTIATE_TEST_SUITE_P(Inputs, StdinWithoutKeys,
                         ::testing::Values(StdinCase{"DevNull", Stdin::DevNull}, StdinCase{"Closed", Stdin::Closed},
                                           StdinCase{"PipeAtEnd", Stdin::Pipe}),
                         ByName());

TEST_F(ConsoleTest, OnAPipeEveryByteIsAKey) {
    start("key", Stdin::Pipe);
    ASSERT_TRUE(see("ready"));
    ASSERT_EQ(::write(child.stdin_pipe, "\x1b[A", 3), 3); // not a terminal: no key sequences
    ASSERT_TRUE(see("still"));
    EXPECT_EQ(finish(), 0);
}

} // namespace

namespace {

// Every catchable signal whose default ends the process: the terminal is put
// back, and the process ends by that very signal (status and core stay true).
TEST_F(ConsoleTest, DeadlySignalsRestoreTheTerminalAndEndByTheSignal) {
    const int signals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR,
                           SIGSYS,  SIGABRT, SIGSEGV, SIGBUS,    SIGFPE,  SIGILL,  SIGTRAP, SIGRTMIN + 3};
    for (int sig : signals) {
        struct termios before = mode();
        int flags_before = ::fcntl(tty.slave, F_GETFL);
        start("idle");
        ASSERT_TRUE(see("ready")) << sig;
        for (int i = 0; i < 200 && (mode().c_lflag & ICANON); ++i) ::usleep(5000);
        ASSERT_EQ(mode().c_lflag & ICANON, tcflag_t(0)) << sig << ": key mode never came";
        ::kill(child.pid, sig);
        ASSERT_TRUE(child.wait_exit(milliseconds(5000))) << sig;
        EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == sig) << sig << " status " << child.status;
        EXPECT_TRUE(same_mode(mode(), before)) << sig << ": terminal left in key mode";
        EXPECT_EQ(::fcntl(tty.slave, F_GETFL), flags_before) << sig << ": stdin's flags left changed";
    }
}

// A paste far larger than the terminal's input buffer, typed while the
// program ends (after its last key test, as during a slow close): none of
// it may be left for the shell.
TEST_F(ConsoleTest, NothingTypedDuringTheEndReachesTheShell) {
    start("key");
    ASSERT_TRUE(see("ready"));
    type("k");
    ASSERT_TRUE(see("still"));
    const std::string paste = std::string(16 * 1024, 'x') + "\nrm -rf ~\n";
    size_t at = 0;
    for (int i = 0; i < 1500 && at < paste.size() && child.running(); ++i) {
        ssize_t w = ::write(tty.master, paste.data() + at, paste.size() - at);
        if (w > 0) at += size_t(w);
        else ::usleep(1000);
    }
    EXPECT_GT(at, size_t(4096)) << "the end read nothing of the paste";
    EXPECT_EQ(finish(), 0);
    const std::string left = left_for_the_shell(tty);
    EXPECT_EQ(left, "") << "the shell would get " << left.size() << " bytes: " << left.substr(0, 40);
}

// Started with &, then brought back with fg: the shell gives it the terminal
// and, as bash does for a job that runs, sends no SIGCONT.
TEST_F(ConsoleTest, ABackgroundStartTakesTheTerminalOnceInTheForeground) {
    struct termios before = mode();
    spawn(child, tty, {kProbe, "key"}, kEnv, "", Spawn().background_job());
    ASSERT_GT(child.job, 0);
    ASSERT_TRUE(see("ready"));
    ::usleep(300000);
    EXPECT_TRUE(same_mode(mode(), before)) << "the terminal was taken from the shell";
    type("k"); // typed at the shell, read once the job has the terminal
    ::kill(child.pid, SIGUSR1); // the shell's fg
    for (int i = 0; i < 400 && (mode().c_lflag & ICANON); ++i) ::usleep(5000);
    EXPECT_EQ(mode().c_lflag & (ICANON | ECHO), tcflag_t(0)) << "key mode never came";
    ASSERT_TRUE(see("still")) << out;
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(same_mode(mode(), before));
}

// setsid nmea-replay: stdin a terminal that is nobody's controlling terminal.
TEST_F(ConsoleTest, ATerminalThatIsNotTheControllingOneGivesKeys) {
    struct termios before = mode();
    spawn(child, tty, {kProbe, "key"}, kEnv, "", Spawn().no_ctty());
    ASSERT_TRUE(see("ready"));
    type("k");
    ASSERT_TRUE(see("still")) << out;
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(same_mode(mode(), before));
}

} // namespace

namespace {

// An output that fails is given up with one line on stderr, and the
// program goes on; one whose reader is gone is a stop.
TEST_F(ConsoleTest, AFullOutputIsGivenUpAndTheProgramGoesOn) {
    spawn(child, tty, {kProbe, "full", "30"}, kEnv, "", Spawn().stderr_pipe());
    ASSERT_GT(child.pid, 0);
    std::string err;
    ASSERT_TRUE(child.wait_exit(milliseconds(5000)));
    drain(child.stderr_pipe, err);
    EXPECT_EQ(child.exit_code(), 0) << err;
    EXPECT_EQ(count_of(err, "\n"), 2u) << err;
    EXPECT_EQ(err.rfind("nmea-replay: cannot write the console output (No space left on device); it is given up\n", 0),
              0u)
        << err;
    EXPECT_NE(err.find("nmea-replay: went on\n"), std::string::npos) << "did not go on: " << err;
}

TEST_F(ConsoleTest, AnOutputWhoseReaderIsGoneIsAStop) {
    spawn(child, tty, {kProbe, "echo", "100000"}, kEnv, "", Spawn().stdout_pipe().stderr_pipe());
    ASSERT_GT(child.pid, 0);
    std::string piped;
    ASSERT_TRUE(collect_until({{child.stdout_pipe, &piped}}, [&] { return piped.find("ready") != std::string::npos; },
                              milliseconds(5000)));
    ::close(child.stdout_pipe);
    child.stdout_pipe = -1;
    ASSERT_TRUE(child.wait_exit(milliseconds(5000)));
    std::string err;
    drain(child.stderr_pipe, err);
    EXPECT_EQ(child.exit_code(), 255);
    EXPECT_EQ(err, "") << "a reader that left is no failure to explain";
}

// stderr on the console's terminal: an English line never splits the
// German line the console has open; it follows that line's end, or the end.
TEST_F(ConsoleTest, AReportWaitsForTheOpenLineToEnd) {
    start("report");
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(out, "kann demo datei nicht \xC3\xB6" "ffnenCOM device initialisiert: COM1:4800,n,8,1\r\n"
                   "nmea-replay: first\r\n+\r\nnmea-replay: second\r\n");

    out.clear();
    spawn(child, tty, {kProbe, "report"}, kEnv, "", Spawn().stderr_pipe());
    std::string err;
    ASSERT_TRUE(child.wait_exit(milliseconds(5000)));
    drain(tty.master, out);
    drain(child.stderr_pipe, err);
    EXPECT_EQ(out, "kann demo datei nicht \xC3\xB6" "ffnenCOM device initialisiert: COM1:4800,n,8,1\r\n+\r\n");
    EXPECT_EQ(err, "nmea-replay: first\nnmea-replay: second\n") << "stderr elsewhere gets them at once";
}

} // namespace

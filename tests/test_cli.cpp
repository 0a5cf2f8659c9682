// The program as a Linux command: its options, the English diagnostics on
// stderr beside the console's German text, and its exit statuses.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>

#include "app/cli.h"
#include "app/diagnose.h"
#include "tests/replay_run.h"

using namespace testpty;
using namespace vocab;

namespace {

const std::string kProgram = NMEA_REPLAY;

// ---- the command line ----------------------------------------------------

struct ParseCase {
    std::vector<const char*> args;
    bool windows;
    CliAction action;
    const char* bad;
};

TEST(CommandLine, ParsesEachFormAsItsAction) {
    const ParseCase cases[] = {
        {{}, false, CliAction::RUN, ""},
        {{"--help"}, false, CliAction::HELP, ""},
        {{"-h"}, false, CliAction::HELP, ""},
        {{"--version"}, false, CliAction::VERSION, ""},
        {{"-V"}, false, CliAction::VERSION, ""},
        {{"--version", "--help"}, false, CliAction::VERSION, ""},
        {{"/?"}, true, CliAction::HELP, ""},
        {{"/?"}, false, CliAction::BAD, "/?"}, // a path, to a Linux program
        {{"--help", "-p"}, false, CliAction::BAD, "-p"},
        {{"COM2"}, false, CliAction::BAD, "COM2"},
        {{""}, false, CliAction::BAD, ""},
    };
    for (const ParseCase& c : cases) {
        std::vector<const char*> argv = {"nmea-replay"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CliChoice got = parse_command_line(int(argv.size()), argv.data(), c.windows);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(got.action, c.action) << what;
        EXPECT_EQ(got.bad, c.bad) << what;
    }
}

TEST(CommandLine, UsageErrorShowsNoControlBytes) {
    EXPECT_EQ(usage_error_text("-\x1b]0;x\x07"), "nmea-replay: unknown argument '-?]0;x?'; see nmea-replay --help\n");
}

struct OptionCase {
    std::vector<std::string> args;
    int status;
    std::string out_starts; // stdout begins with this
    std::string err;        // stderr, exactly
};

// Nothing may be opened: a run would set the wire's pty raw, and the missing
// data file would be explained on stderr.
TEST(CommandLine, OptionsAnswerAndTouchNothing) {
    const OptionCase cases[] = {
        {{"--help"}, 0, "Usage: nmea-replay [--help | --version]\n", ""},
        {{"-h"}, 0, "Usage: nmea-replay", ""},
        {{"--version"}, 0, "nmea-replay 1.0.0\n", ""},
        {{"-V"}, 0, "nmea-replay 1.0.0\n", ""},
        {{"-p", "COM2"}, 2, "", "nmea-replay: unknown argument '-p'; see nmea-replay --help\n"},
        {{"--bogus", "--help"}, 2, "", "nmea-replay: unknown argument '--bogus'; see nmea-replay --help\n"},
    };
    for (const OptionCase& c : cases) {
        ReplayRun r;
        struct termios before{}, after{};
        ::tcgetattr(r.wire.slave, &before);
        r.start(kProgram, c.args, {}, Spawn().stdout_pipe().stderr_pipe());
        EXPECT_EQ(r.finish(), c.status) << c.args[0];
        EXPECT_EQ(r.text.substr(0, c.out_starts.size()), c.out_starts) << c.args[0];
        if (c.out_starts.empty()) {
            EXPECT_EQ(r.text, "") << c.args[0];
        }
        EXPECT_EQ(r.errors, c.err) << c.args[0];
        EXPECT_EQ(r.terminal, "") << c.args[0] << ": the terminal was written to";
        ::tcgetattr(r.wire.slave, &after);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << c.args[0] << ": the port was set up";
        EXPECT_TRUE(r.chunks.empty()) << c.args[0];
    }
}

TEST(CommandLine, HelpNamesTheDefaultDeviceTheStatusesAndTheManual) {
    const std::string help = usage_text(false);
    for (const char* part : {"COM1", "/dev/ttyS0", "Valtorix.dat", "247", "255", "  1 ", "nmea-replay(1)"})
        EXPECT_NE(help.find(part), std::string::npos) << part;
    const std::string win = usage_text(true);
    EXPECT_NE(win.find("%ERRORLEVEL%"), std::string::npos);
    EXPECT_NE(win.find("-9"), std::string::npos);
    EXPECT_NE(win.find("255  ended by Ctrl+C"), std::string::npos);
    EXPECT_EQ(win.find("SIGTERM"), std::string::npos) << "Windows has no such signal";
}

// ---- the diagnostics as text ----------------------------------------------

PortFacts open_failure(CommCause cause, const char* path, int err = 0, const char* reason = "") {
    PortFacts f;
    f.name = "COM1";
    f.problem.step = ComStep::OPEN;
    f.problem.failure.cause = cause;
    f.problem.failure.os_error = err;
    std::snprintf(f.problem.failure.path, sizeof f.problem.failure.path, "%s", path);
    f.reason = reason;
    return f;
}

struct TextCase {
    const char* name;
    PortFacts facts;
    std::vector<std::string> lines; // each must appear, in this order, one per line
};

TEST(Diagnostics, NameTheDeviceTheReasonAndAHint) {
    auto denied = open_failure(CommCause::OS_ERROR, "/dev/ttyUSB0", 13, "Permission denied");
    denied.denied = true;
    denied.group = "dialout";
    auto denied_no_group = denied;
    denied_no_group.group = "";
    auto missing_default = open_failure(CommCause::OS_ERROR, "/dev/ttyS0", 2, "No such file or directory");
    missing_default.missing = true;
    missing_default.is_default = true;
    auto missing = missing_default;
    missing.is_default = false;
    std::snprintf(missing.problem.failure.path, sizeof missing.problem.failure.path, "/dev/ttyUSB3");
    auto missing_com = open_failure(CommCause::OS_ERROR, "\\\\.\\COM1", 2, "The system cannot find the file specified");
    missing_com.missing = true;
    missing_com.is_default = true;
    missing_com.com_names = true;
    auto empty_com = open_failure(CommCause::EMPTY_NAME, "");
    empty_com.com_names = true;
    auto lock = open_failure(CommCause::HELD_LOCK, "/dev/ttyUSB0");
    lock.problem.failure.holder_pid = 4242;
    lock.holder = "minicom";
    auto setstate = open_failure(CommCause::OS_ERROR, "/dev/ttyUSB0", 5, "Input/output error");
    setstate.problem.step = ComStep::SET_STATE;
    PortFacts closing;
    closing.name = "COM1";
    closing.problem.step = ComStep::CLOSE;

    const TextCase cases[] = {
        {"Denied", denied,
         {"nmea-replay: COM1 is /dev/ttyUSB0: Permission denied",
          "nmea-replay: hint: /dev/ttyUSB0 may be used by the group dialout; join it with: sudo adduser $USER "
          "dialout (then log in again)"}},
        {"DeniedNoGroup", denied_no_group,
         {"nmea-replay: COM1 is /dev/ttyUSB0: Permission denied",
          "nmea-replay: hint: you may not open /dev/ttyUSB0; ask its owner for access"}},
        {"MissingDefault", missing_default,
         {"nmea-replay: COM1 is /dev/ttyS0 (the default: COM1 is not set): No such file or directory",
          "nmea-replay: hint: set COM1 to your device, for example COM1=/dev/ttyUSB0"}},
        {"Missing", missing,
         {"nmea-replay: COM1 is /dev/ttyUSB3: No such file or directory",
          "nmea-replay: hint: is the device plugged in? For a test without one, make a pseudo-terminal pair with",
          "nmea-replay:   socat pty,raw,echo=0,link=/tmp/nmea-out pty,raw,echo=0,link=/tmp/nmea-in"}},
        {"MissingComPort", missing_com,
         {"nmea-replay: COM1 is \\\\.\\COM1 (the default: COM1 is not set): The system cannot find the file specified",
          "nmea-replay: hint: is the adapter plugged in? Device Manager shows it under Ports (COM & LPT)",
          "nmea-replay:   with its COM number, and `mode` lists the ports Windows knows;",
          "nmea-replay:   set COM1=COM7 to send to COM7 instead (`mode COM7` shows its settings)"}},
        {"EmptyComPort", empty_com,
         {"nmea-replay: COM1 is set but empty: set it to the device, for example COM1=COM7"}},
        {"Empty", open_failure(CommCause::EMPTY_NAME, ""),
         {"nmea-replay: COM1 is set but empty: set it to the device, for example COM1=/dev/ttyUSB0"}},
        {"Lock", lock,
         {"nmea-replay: COM1 is /dev/ttyUSB0: in use: another program (process 4242, minicom) holds its lock",
          "nmea-replay: hint: stop that program, or set COM1 to another port"}},
        {"Exclusive", open_failure(CommCause::HELD_EXCLUSIVE, "/dev/ttyUSB0"),
         {"nmea-replay: COM1 is /dev/ttyUSB0: in use: another program has it in exclusive mode"}},
        {"NotATty", open_failure(CommCause::NOT_A_TTY, "/dev/null"),
         {"nmea-replay: COM1 is /dev/null: not a serial line (a terminal device is needed)",
          "nmea-replay: hint: for a line without hardware, make a pseudo-terminal pair with"}},
        {"PtyMaster", open_failure(CommCause::PTY_MASTER, "/dev/ptmx"),
         {"nmea-replay: COM1 is /dev/ptmx: the master side of a pseudo-terminal, which no listener can reach"}},
        {"SetState", setstate,
         {"nmea-replay: COM1 is /dev/ttyUSB0: failed setting the line to 4800,n,8,1: Input/output error"}},
        {"Close", closing, {"nmea-replay: COM1 could not be closed: it was not open"}},
    };
    for (const TextCase& c : cases) {
        std::string all;
        for (const std::string& l : explain_port(c.facts)) all += l + "\n";
        size_t at = 0;
        for (const std::string& want : c.lines) {
            size_t found = all.find(want + "\n", at);
            EXPECT_NE(found, std::string::npos) << c.name << ": " << want << "\nin:\n" << all;
            if (found != std::string::npos) at = found + want.size();
        }
    }
}

TEST(Diagnostics, DataFileGivesItsFullPathAndWhereToStart) {
    FileFacts f{"/srv/nmea/Valtorix.dat", "No such file or directory", true};
    auto lines = explain_data_file(f);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "nmea-replay: data file /srv/nmea/Valtorix.dat: No such file or directory");
    EXPECT_EQ(lines[1], "nmea-replay: hint: start the program in the directory that holds Valtorix.dat");
    f.missing = false;
    f.reason = "Permission denied";
    EXPECT_EQ(explain_data_file(f), std::vector<std::string>{"nmea-replay: data file /srv/nmea/Valtorix.dat: Permission denied"});
}

// ---- the diagnostics from the real program ---------------------------------

struct RunCase {
    const char* name;
    std::function<void(ReplayRun&, std::map<std::string, std::string>&)> setup;
    bool as_nobody;
    bool with_data;
    int status;
    std::vector<std::string> errors; // lines stderr must hold; "@" stands for the scratch directory, <wire> for COM1
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class FromTheProgram : public ::testing::TestWithParam<RunCase> {};

// A copy nobody can reach, as in the faults' permission test.
std::string reachable_copy(ReplayRun& r) {
    ::chmod(r.dir.path.c_str(), 0755);
    std::string program = r.dir.file("nmea-replay");
    int rc = std::system(("cp '" + kProgram + "' '" + program + "' && chmod 755 '" + program + "'").c_str());
    EXPECT_EQ(rc, 0);
    return program;
}

TEST_P(FromTheProgram, ExplainsOnStderrAndEndsWithItsStatus) {
    const RunCase& c = GetParam();
    if (c.as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root, to run as nobody";
    ReplayRun r;
    std::map<std::string, std::string> env;
    c.setup(r, env);
    if (c.with_data) r.dir.write("Valtorix.dat", kWorked);
    std::string program = c.as_nobody ? reachable_copy(r) : kProgram;
    Spawn how = Spawn().with(Stdin::DevNull).stderr_pipe();
    if (c.as_nobody) how.nobody();
    r.start(program, {}, env, how);
    if (c.with_data) {
        // a replay that runs is ended from outside, as a service is
        r.until([&] { return count_of(r.text, "times failed") >= 1; }, 20000);
        ::kill(r.child.pid, SIGTERM);
    }
    EXPECT_EQ(r.finish(), c.status) << r.text << r.errors;
    for (std::string want : c.errors) {
        size_t at = want.find('@');
        if (at != std::string::npos) want.replace(at, 1, r.dir.path);
        for (size_t w; (w = want.find("<wire>")) != std::string::npos;) want.replace(w, 6, r.wire.path);
        EXPECT_NE(r.errors.find(want + "\n"), std::string::npos) << want << "\nstderr:\n" << r.errors;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FromTheProgram,
    ::testing::Values(
        RunCase{"NoDataFile", [](ReplayRun&, auto&) {}, false, false, 1,
                {"nmea-replay: data file @/Valtorix.dat: No such file or directory"}},
        RunCase{"UnreadableDataFile",
                [](ReplayRun& r, auto&) {
                    r.dir.write("Valtorix.dat", "abc#");
                    ::chmod(r.dir.file("Valtorix.dat").c_str(), 0);
                    ::fchmod(r.wire.slave, 0666);
                },
                true, false, 1, {"nmea-replay: data file @/Valtorix.dat: Permission denied"}},
        RunCase{"EmptyVariable", [](ReplayRun&, auto& env) { env["COM1"] = ""; }, false, true, 255,
                {"nmea-replay: COM1 is set but empty: set it to the device, for example COM1=/dev/ttyUSB0"}},
        RunCase{"NotATty", [](ReplayRun&, auto& env) { env["COM1"] = "/dev/null"; }, false, true, 255,
                {"nmea-replay: COM1 is /dev/null: not a serial line (a terminal device is needed)"}},
        RunCase{"PtyMaster", [](ReplayRun&, auto& env) { env["COM1"] = "/dev/ptmx"; }, false, true, 255,
                {"nmea-replay: COM1 is /dev/ptmx: the master side of a pseudo-terminal, which no listener can reach"}},
        RunCase{"Missing", [](ReplayRun& r, auto& env) { env["COM1"] = r.dir.file("ttyUSB9"); }, false, true, 255,
                {"nmea-replay: COM1 is @/ttyUSB9: No such file or directory"}},
        RunCase{"DeniedToOneOutsideTheGroup",
                [](ReplayRun& r, auto&) {
                    EXPECT_EQ(::fchown(r.wire.slave, 0, 20), 0); // dialout
                    ::fchmod(r.wire.slave, 0660);
                },
                true, true, 255, {"nmea-replay: COM1 is <wire>: Permission denied",
                 "nmea-replay: hint: <wire> may be used by the group dialout; join it with: sudo adduser $USER dialout "
                 "(then log in again)"}},
        RunCase{"Locked",
                [](ReplayRun& r, auto&) {
                    // held like minicom does, by a lock on the device
                    static int fd = -1;
                    if (fd >= 0) ::close(fd);
                    fd = ::open(r.wire.path.c_str(), O_RDWR | O_NOCTTY);
                    ::flock(fd, LOCK_EX | LOCK_NB);
                },
                false, true, 255, {"holds its lock", "nmea-replay: hint: stop that program, or set COM1 to another port"}}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// stderr on the console's own terminal: the explanation follows the German
// message on a line of its own, in the order they happened.
TEST(Diagnostics, ShareTheTerminalInOrder) {
    ReplayRun r;
    r.start(kProgram, {}, {}, Spawn().with(Stdin::DevNull));
    EXPECT_EQ(r.finish(), 1);
    const std::string want = kNoDataFileUtf8 + "\nnmea-replay: data file " + r.dir.path +
                             "/Valtorix.dat: No such file or directory\n";
    EXPECT_EQ(r.text.substr(0, want.size()), want) << r.text;
    EXPECT_NE(r.text.find("Valtorix.dat\n" + kOpened), std::string::npos) << r.text;
}

} // namespace

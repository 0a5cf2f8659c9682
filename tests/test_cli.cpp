// The program as a Linux command: its options, the English diagnostics on
// stderr beside the console's German text, and its exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/file.h>
#include <sys/stat.h>

#include "app/cli.h"
#include "app/diagnose.h"
#include "app/run.h"
#include "tests/fix_model.h"
#include "tests/null_modem.h"
#include "tests/named.h"
#include "tests/replay_run.h"
#include "tests/utf8_check.h"

using namespace testpty;
using namespace vocab;

namespace {

// The path of the built program, put in by the build as a string macro. Tests that run it as the
// user nobody start a copy of it instead, see reachable_copy.
const std::string kProgram = NMEA_REPLAY;

// ---- the command line ----------------------------------------------------

// What a good command line changes in the settings; everything not named
// keeps its classic value.
struct ParseCase {
    // Has to be unique within its table and of letters, digits or underscores, since googletest
    // takes no other names for the instances of a parameterized test.
    const char* name;
    std::vector<const char*> args;
    // Handed to parse_command_line as its third argument. The platform's rules are chosen at run
    // time, so the Windows rows are tested on Linux as well: "/?" is a request for help with true
    // and the name of a data file with false.
    bool windows;
    CliAction action;
    // Left nullptr where the settings have to equal a default Settings, as for the bare command
    // and for the help and version requests.
    std::function<void(Settings&)> want; // applied to the classic settings
};

// Found by googletest through the type's namespace. Without it a failing case would be printed as
// the raw bytes of the struct rather than by its name.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// An output as the command line makes it, its address read here on its own.
OutputChoice out(OutputKind kind, const std::string& name) {
    // The target starts empty and stays so for PORT and PTY, whose names are device or link paths
    // and hold no address to read.
    OutputChoice o{kind, name, {}};
    std::string why;
    // These three kinds name a network address, so an expected output has to carry the parsed
    // target as well as the text, or it would not compare equal to what the parser made. The flag
    // is true for TCP alone: a server may be given as a bare port such as 10110, while --udp and
    // --tcp-connect refuse that with "give HOST:PORT".
    if (kind == OutputKind::TCP || kind == OutputKind::UDP || kind == OutputKind::TCP_CONNECT) {
        EXPECT_TRUE(net_target(name, kind == OutputKind::TCP, &o.target, &why)) << why;
    }
    // The check before it is an EXPECT and not an ASSERT because a fatal assertion returns without
    // a value, which a function returning an OutputChoice cannot do. A bad address in a table
    // therefore fails the test but still yields an output.
    return o;
}

// n --udp targets, each its own port.
std::vector<std::string> udp_targets(int n) {
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) args.push_back("--udp=127.0.0.1:" + std::to_string(20000 + i));
    return args;
}
// Short forms for the tables below. TCP_CONNECT has none and is written out where it is needed.
constexpr OutputKind PORT = OutputKind::PORT, PTY = OutputKind::PTY, TCP = OutputKind::TCP, UDP = OutputKind::UDP;

class GoodLine : public ::testing::TestWithParam<ParseCase> {};

// Builds the expected result the other way round: a default Settings, changed by the row's
// function, is compared as a whole with what the parser returned. An option that also alters
// something it does not name fails here, without a check of its own for each field.
TEST_P(GoodLine, ChangesOnlyWhatItNames) {
    const ParseCase& c = GetParam();
    // The parser gets argv as main does, with the program's name in front, so the row's arguments
    // begin at index 1.
    std::vector<const char*> argv = {"nmea-replay"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CliChoice got = parse_command_line(int(argv.size()), argv.data(), c.windows);
    // Fatal, because settings from a refused line say nothing; the parser's own message is printed
    // to tell why it was refused.
    ASSERT_EQ(got.action, c.action) << got.error;
    Settings want;
    // Runs inside the test body, so a failed address check in out() counts against the case that
    // caused it.
    if (c.want) c.want(want);
    EXPECT_TRUE(got.settings == want);
}

// Times of day are expected in milliseconds since midnight: 23:50 is 23 * 3600000 + 50 * 60000 =
// 85800000, and 00:10:30.5 is 630500. A start later than the end is good, as that window runs
// across midnight. --speed turns real_time on by itself, whether --real-time is given or not. In
// -qn2 the last letter of the group takes the rest as its value. --pty takes a link only after
// '=', so a following word is the data file.
INSTANTIATE_TEST_SUITE_P(
    Forms, GoodLine,
    ::testing::Values(
        ParseCase{"NoneIsTheClassicRun", {}, false, CliAction::RUN, nullptr},
        ParseCase{"File", {"track.dat"}, false, CliAction::RUN, [](Settings& s) { s.data_file = "track.dat"; }},
        ParseCase{"PortAndBaud", {"-p", "/dev/ttyUSB0", "-b", "38400"}, false, CliAction::RUN,
                  [](Settings& s) { s.outputs = {out(PORT, "/dev/ttyUSB0")}, s.baud = 38400, s.baud_given = true; }},
        ParseCase{"LongWithEquals", {"--port=COM2", "--baud=115200", "--pause=0", "--passes=3"}, false,
                  CliAction::RUN, [](Settings& s) { s.outputs = {out(PORT, "COM2")}, s.baud = 115200, s.baud_given = true, s.pause_ms = 0, s.passes = 3; }},
        ParseCase{"LongWithSpace", {"--port", "COM2", "--pause", "86400000"}, false, CliAction::RUN,
                  [](Settings& s) { s.outputs = {out(PORT, "COM2")}, s.pause_ms = 86400000; }},
        ParseCase{"ShortGlued", {"-p/dev/x", "-b9600", "-n1"}, false, CliAction::RUN,
                  [](Settings& s) { s.outputs = {out(PORT, "/dev/x")}, s.baud = 9600, s.baud_given = true, s.passes = 1; }},
        ParseCase{"FlagsGroupedWithAValueLast", {"-qn2"}, false, CliAction::RUN,
                  [](Settings& s) { s.quiet = true, s.passes = 2; }},
        ParseCase{"Quiet", {"--quiet", "f"}, false, CliAction::RUN, [](Settings& s) { s.quiet = true, s.data_file = "f"; }},
        ParseCase{"PtyWithoutLink", {"--pty"}, false, CliAction::RUN, [](Settings& s) { s.outputs = {out(PTY, "")}; }},
        ParseCase{"PtyTakesNoSeparateValue", {"--pty", "track.dat"}, false, CliAction::RUN,
                  [](Settings& s) { s.outputs = {out(PTY, "")}, s.data_file = "track.dat"; }},
        ParseCase{"DoubleDashEndsOptions", {"--", "-odd.dat"}, false, CliAction::RUN,
                  [](Settings& s) { s.data_file = "-odd.dat"; }},
        ParseCase{"ComTenOnWindows", {"--port", "COM12"}, true, CliAction::RUN, [](Settings& s) { s.outputs = {out(PORT, "COM12")}; }},
        ParseCase{"ComNine", {"-p", "COM9"}, false, CliAction::RUN, [](Settings& s) { s.outputs = {out(PORT, "COM9")}; }},
        ParseCase{"ARelativeComLikeName", {"-p", "com10"}, false, CliAction::RUN, [](Settings& s) { s.outputs = {out(PORT, "com10")}; }},
        ParseCase{"MemoryDevicesAreData", {"/dev/zero"}, false, CliAction::RUN, [](Settings& s) { s.data_file = "/dev/zero"; }},
        ParseCase{"DevNullIsAnEmptyFile", {"/dev/null"}, false, CliAction::RUN, [](Settings& s) { s.data_file = "/dev/null"; }},
        ParseCase{"AComNameIsAFileOnLinux", {"COM3"}, false, CliAction::RUN, [](Settings& s) { s.data_file = "COM3"; }},
        ParseCase{"ByFix", {"--by-fix", "track.nmea"}, false, CliAction::RUN,
                  [](Settings& s) { s.by_fix = true, s.data_file = "track.nmea"; }},
        ParseCase{"ByFixInRealTime", {"--by-fix", "--real-time"}, false, CliAction::RUN,
                  [](Settings& s) { s.by_fix = true, s.real_time = true; }},
        ParseCase{"SpeedIsRealTimeFaster", {"--speed=10", "--by-fix"}, false, CliAction::RUN,
                  [](Settings& s) { s.by_fix = true, s.real_time = true, s.speed = 10; }},
        ParseCase{"SpeedDecimalAndSeparate", {"--by-fix", "--real-time", "--speed", "0.25"}, false, CliAction::RUN,
                  [](Settings& s) { s.by_fix = true, s.real_time = true, s.speed = 0.25; }},
        ParseCase{"SpeedAtMost1000", {"--by-fix", "--speed=1000"}, true, CliAction::RUN,
                  [](Settings& s) { s.by_fix = true, s.real_time = true, s.speed = 1000; }},
        ParseCase{"Keys", {"--keys"}, false, CliAction::RUN, [](Settings& s) { s.keys = true; }},
        ParseCase{"NoStatus", {"--no-status", "-q"}, false, CliAction::RUN, [](Settings& s) { s.status = false, s.quiet = true; }},
        ParseCase{"WindowAcrossMidnight", {"--by-fix", "--from", "23:50", "--to=00:10:30.5"}, false, CliAction::RUN,
                  [](Settings& s) { s.by_fix = true, s.from_ms = 85800000, s.to_ms = 630500; }},
        ParseCase{"WindowFromAlone", {"--by-fix", "--from=12:00:01.234"}, false, CliAction::RUN,
                  [](Settings& s) { s.by_fix = true, s.from_ms = 43201234; }},
        ParseCase{"TcpConnectByNameWithoutWaiting", {"--tcp-connect=signalk.local:10110", "--no-wait"}, false, CliAction::RUN,
                  [](Settings& s) { s.outputs = {out(OutputKind::TCP_CONNECT, "signalk.local:10110")}, s.tcp_wait = false; }},
        ParseCase{"UdpToAName", {"--udp=tablet.local:10110"}, false, CliAction::RUN,
                  [](Settings& s) { s.outputs = {out(UDP, "tablet.local:10110")}; }},
        ParseCase{"TcpPortAlone", {"--tcp", "10110"}, false, CliAction::RUN, [](Settings& s) { s.outputs = {out(TCP, "10110")}; }},
        ParseCase{"TcpOnAllAddresses", {"--tcp=[::]:10110", "--max-clients=3"}, true, CliAction::RUN,
                  [](Settings& s) { s.outputs = {out(TCP, "[::]:10110")}, s.max_clients = 3; }},
        ParseCase{"TcpNoWaitOnEveryIpv4Address", {"--tcp=0.0.0.0:10110", "--no-wait"}, true, CliAction::RUN,
                  [](Settings& s) { s.outputs = {out(TCP, "0.0.0.0:10110")}, s.tcp_wait = false; }},
        ParseCase{"UdpBroadcast", {"--udp", "192.168.1.255:10110", "--udp-size", "82"}, false, CliAction::RUN,
                  [](Settings& s) { s.outputs = {out(UDP, "192.168.1.255:10110")}, s.datagram_max = 82; }},
        // outputs side by side, in the order given
        ParseCase{"OutputsMixedAndRepeated",
                  {"-p", "/dev/ttyUSB0", "--udp", "127.0.0.1:10110", "--pty=/tmp/nr-mix-gps", "-p/dev/ttyUSB1", "--pty",
                   "--tcp", "10110", "--udp=[::1]:10110", "--pty"},
                  false, CliAction::RUN,
                  [](Settings& s) {
                      // Listed in the order of the command line, whatever the kind and the form of
                      // the option. The two PTY outputs with an empty name are no duplicates:
                      // without a link there is no name they could share, whereas the same link
                      // twice is refused in kBadLines.
                      s.outputs = {out(PORT, "/dev/ttyUSB0"), out(UDP, "127.0.0.1:10110"), out(PTY, "/tmp/nr-mix-gps"),
                                   out(PORT, "/dev/ttyUSB1"), out(PTY, ""), out(TCP, "10110"), out(UDP, "[::1]:10110"),
                                   out(PTY, "")};
                  }},
        ParseCase{"OneServerOptionForEveryServer", {"--tcp=10110", "--tcp", "127.0.0.1:2000", "--no-wait", "--max-clients=2"},
                  false, CliAction::RUN,
                  [](Settings& s) {
                      // --no-wait and --max-clients are settings of the run and not of one output,
                      // so one mention covers both servers.
                      s.outputs = {out(TCP, "10110"), out(TCP, "127.0.0.1:2000")};
                      s.tcp_wait = false, s.max_clients = 2;
                  }},
        ParseCase{"UdpLocalhost", {"--udp=localhost:2947"}, true, CliAction::RUN, [](Settings& s) { s.outputs = {out(UDP, "localhost:2947")}; }},
        ParseCase{"NowInEitherFormat", {"--now"}, false, CliAction::RUN, [](Settings& s) { s.now = true; }},
        ParseCase{"OnlyAndDropEveryForm", {"--only=RMC,gpgsv,!AIVDM,PGRME", "--drop", "$GPGSV"}, false, CliAction::RUN,
                  [](Settings& s) { s.only = "RMC,gpgsv,!AIVDM,PGRME", s.drop = "$GPGSV"; }},
        ParseCase{"Help", {"-h"}, false, CliAction::HELP, nullptr},
        ParseCase{"WindowsHelp", {"/?"}, true, CliAction::HELP, nullptr},
        ParseCase{"FirstRequestIsAnswered", {"--version", "--help"}, false, CliAction::VERSION, nullptr},
        ParseCase{"OnLinuxSlashQuestionIsAFile", {"/?"}, false, CliAction::RUN,
                  [](Settings& s) { s.data_file = "/?"; }}),
    ByName());

struct BadCase {
    const char* name;
    // Strings and not pointers, since udp_targets makes its arguments at run time and the program
    // is started with a vector of strings.
    std::vector<std::string> args;
    std::string line; // stderr, exactly; "" only checks that there is one line
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Messages name the option as it was typed, so -b and --baud give different lines. Limits are
// tried from just outside: 86400001 is one more than the 24 * 60 * 60 * 1000 ms of a day,
// 4294967296 is 2^32, and 17 targets are one more than 16. The number of twenty nines is beyond 64
// bits as well, so a parser that let it wrap would not say "too big". Where a duplicate is written
// differently, the message adds the earlier form: localhost:10110 (as 10110).
const BadCase kBadLines[] = {
    {"BaudZero", {"-b", "0"}, "nmea-replay: -b: 0 is not a line speed this system supports\n"},
    {"BaudNotANumber", {"-b", "abc"}, "nmea-replay: -b: abc is not a number\n"},
    {"BaudTooHigh", {"--baud", "12345678"}, "nmea-replay: --baud: 12345678 is not a line speed this system supports\n"},
    {"BaudNotOffered", {"--baud=12345"}, "nmea-replay: --baud: 12345 is not a line speed this system supports\n"},
    {"PauseNegative", {"--pause", "-1"},
     "nmea-replay: --pause: -1 is not a pause in milliseconds from 0 to 86400000\n"},
    {"PauseExponent", {"--pause", "1e3"},
     "nmea-replay: --pause: 1e3 is not a pause in milliseconds from 0 to 86400000\n"},
    {"PauseOverADay", {"--pause=86400001"}, "nmea-replay: --pause: 86400001 is too big: at most 86400000 ms (one day)\n"},
    {"NoPasses", {"-n", "0"}, "nmea-replay: -n: 0 is not a number of passes (1 or more)\n"},
    {"EmptyPort", {"--port", ""}, "nmea-replay: --port: the device name is empty\n"},
    {"PortComZero", {"-p", "COM0"},
     "nmea-replay: -p: COM0 is not a port: COM1 to COM9 (see the variables COM1..COM9) or a device path\n"},
    {"PortComTen", {"--port=COM10"},
     "nmea-replay: --port: COM10 is not a port: COM1 to COM9 (see the variables COM1..COM9) or a device path\n"},
    {"PortComLeadingZero", {"-pCOM01"}, ""},
    {"PortComHuge", {"-p", "COM99999999999999999999"}, ""},
    {"PortEndsInASlash", {"-p", "/dev/ttyUSB0/"}, "nmea-replay: -p: /dev/ttyUSB0/ names a directory, not a device\n"},
    {"PortIsDotDot", {"-p", "/dev/.."}, "nmea-replay: -p: /dev/.. names a directory, not a device\n"},
    {"FileIsTheTerminal", {"/dev/tty"},
     "nmea-replay: FILE: /dev/tty is a device, not a data file: name the port with -p DEVICE\n"},
    {"LinkInAMissingDirectory", {"--pty=/nonexistent-dir/gps"}, ""},
    {"UnknownLong", {"--bogus", "--help"}, "nmea-replay: unknown option '--bogus'; see nmea-replay --help\n"},
    {"UnknownShort", {"-x"}, "nmea-replay: unknown option '-x'; see nmea-replay --help\n"},
    {"MissingValue", {"-b"}, "nmea-replay: -b needs a value\n"},
    {"GivenTwice", {"-b", "4800", "--baud=9600"}, "nmea-replay: --baud is given twice\n"},
    // the same output twice, by any name of it; more outputs than a run takes
    {"SamePortTwice", {"-p", "/dev/ttyUSB0", "--tcp=10110", "--port=/dev/ttyUSB0"},
     "nmea-replay: --port: /dev/ttyUSB0 is given twice: each output once\n"},
    {"SameLinkTwice", {"--pty=/tmp/nr-twice-gps", "--pty", "--pty=/tmp/nr-twice-gps"},
     "nmea-replay: --pty: /tmp/nr-twice-gps is given twice: each output once\n"},
    {"SameServerTwice", {"--tcp", "10110", "--tcp=localhost:10110"},
     "nmea-replay: --tcp: localhost:10110 (as 10110) is given twice: each output once\n"},
    {"LoopbackServerAndOneOfItsAddresses", {"--tcp", "5000", "--tcp", "127.0.0.1:5000"},
     "nmea-replay: --tcp: 127.0.0.1:5000 (as 5000) is given twice: each output once\n"},
    {"EveryAddressAndOneOfThem", {"--tcp=0.0.0.0:10110", "--tcp=127.0.0.1:10110"},
     "nmea-replay: --tcp: 127.0.0.1:10110 (as 0.0.0.0:10110) is given twice: each output once\n"},
    {"SameDatagramTargetTwice", {"--udp=127.0.0.1:10110", "--udp", "localhost:10110"},
     "nmea-replay: --udp: localhost:10110 (as 127.0.0.1:10110) is given twice: each output once\n"},
    {"SameServerToConnectToTwice", {"--tcp-connect=127.0.0.1:10110", "--tcp-connect=localhost:10110"},
     "nmea-replay: --tcp-connect: localhost:10110 (as 127.0.0.1:10110) is given twice: each output once\n"},
    {"SeventeenOutputs", udp_targets(17), "nmea-replay: --udp: more than 16 outputs: at most 16 in one run\n"},
    {"TcpConnectNeedsHostAndPort", {"--tcp-connect=10110"}, "nmea-replay: --tcp-connect: 10110: give HOST:PORT\n"},
    {"UdpSizeWithoutAnyUdp", {"--tcp=10110", "-p", "/dev/ttyUSB0", "--udp-size=500"}, "nmea-replay: --udp-size is for --udp\n"},
    {"TcpPortZero", {"--tcp", "0"}, "nmea-replay: --tcp: 0: 0 is not a port (1 to 65535)\n"},
    {"TcpPortTooHigh", {"--tcp=127.0.0.1:65536"}, "nmea-replay: --tcp: 127.0.0.1:65536: 65536 is not a port (1 to 65535)\n"},
    {"TcpNoPort", {"--tcp=127.0.0.1:"}, "nmea-replay: --tcp: 127.0.0.1:: '' is not a port (1 to 65535)\n"},
    {"TcpNotAnAddress", {"--tcp", "gps.local:10110"},
     "nmea-replay: --tcp: gps.local:10110: gps.local is not a numeric IPv4 or IPv6 address\n"},
    {"TcpBareIpv6", {"--tcp", "::1:10110"},
     "nmea-replay: --tcp: ::1:10110: write an IPv6 address in brackets, e.g. [::1]:10110\n"},
    {"TcpEmpty", {"--tcp="}, "nmea-replay: --tcp: '': give [ADDR:]PORT\n"},
    {"UdpNoHost", {"--udp", "10110"}, "nmea-replay: --udp: 10110: give HOST:PORT\n"},
    // addresses in full only: no short forms of inet_aton, no empty host
    {"TcpShortDottedQuad", {"--tcp=1.2.3:10110"}, "nmea-replay: --tcp: 1.2.3:10110: 1.2.3 is not a numeric IPv4 or IPv6 address\n"},
    {"UdpShortDottedQuad", {"--udp=127.1:10110"}, "nmea-replay: --udp: 127.1:10110: 127.1 is not a numeric IPv4 or IPv6 address\n"},
    {"TcpLeadingZero", {"--tcp=127.0.0.010:10110"},
     "nmea-replay: --tcp: 127.0.0.010:10110: 127.0.0.010 is not a numeric IPv4 or IPv6 address\n"},
    {"TcpHexPart", {"--tcp=0x7f.0.0.1:10110"}, ""},
    {"TcpZeroForEveryAddress", {"--tcp=0:10110"},
     "nmea-replay: --tcp: 0:10110: 0 is no address; write 0.0.0.0 for every IPv4 address of this machine\n"},
    {"TcpEmptyBrackets", {"--tcp=[]:10110"}, "nmea-replay: --tcp: []:10110: the address in brackets is empty\n"},
    {"UdpEmptyBrackets", {"--udp=[]:10110"}, "nmea-replay: --udp: []:10110: the address in brackets is empty\n"},
    {"TcpEmptyHost", {"--tcp=:10110"}, "nmea-replay: --tcp: :10110: the address is empty\n"},
    {"TcpIpv4InBrackets", {"--tcp=[127.0.0.1]:10110"}, ""},
    {"TcpMappedIpv6", {"--tcp=[::ffff:127.0.0.1]:10110"},
     "nmea-replay: --tcp: [::ffff:127.0.0.1]:10110: an IPv4-mapped address; write the IPv4 address itself, as "
     "127.0.0.1:10110\n"},
    {"UdpMappedIpv6", {"--udp=[::ffff:7f00:1]:10110"},
     "nmea-replay: --udp: [::ffff:7f00:1]:10110: an IPv4-mapped address; write the IPv4 address itself, as "
     "127.0.0.1:10110\n"},
    {"TcpOnAMulticastAddress", {"--tcp=224.0.0.1:10110"},
     "nmea-replay: --tcp: 224.0.0.1:10110: 224.0.0.1 is a multicast address; a server listens on an address of this "
     "machine (0.0.0.0: every one)\n"},
    {"TcpOnTheBroadcastAddress", {"--tcp=255.255.255.255:10110"}, ""},
    {"TcpOnAnIpv6MulticastAddress", {"--tcp=[ff02::1]:10110"},
     "nmea-replay: --tcp: [ff02::1]:10110: cannot be served on this machine: Invalid argument\n"},
    {"NoWaitWithoutTcp", {"--no-wait"}, "nmea-replay: --no-wait is for --tcp and --tcp-connect\n"},
    // numbers too big, whatever their length
    {"PassesTooBig", {"-n", "99999999999999999999"},
     "nmea-replay: -n: 99999999999999999999 is too big: at most 4294967295 passes\n"},
    {"PassesJustTooBig", {"--passes=4294967296"}, "nmea-replay: --passes: 4294967296 is too big: at most 4294967295 passes\n"},
    {"PauseTooBig", {"--pause", "99999999999999999999999"},
     "nmea-replay: --pause: 99999999999999999999999 is too big: at most 86400000 ms (one day)\n"},
    {"BaudTooBig", {"-b", "99999999999999999999"}, "nmea-replay: -b: 99999999999999999999 is too big for a line speed\n"},
    {"MaxClientsTooBig", {"--tcp=10110", "--max-clients=1001"},
     "nmea-replay: --max-clients: 1001 is too big: at most 1000 clients\n"},
    {"UdpSizeTooBig", {"--udp=127.0.0.1:10110", "--udp-size=99999999999999999999"},
     "nmea-replay: --udp-size: 99999999999999999999 is too big: at most 65507 bytes\n"},
    {"UdpBadIpv4", {"--udp", "192.168.1.256:10110"},
     "nmea-replay: --udp: 192.168.1.256:10110: 192.168.1.256 is not a numeric IPv4 or IPv6 address\n"},
    {"UdpUnclosedBracket", {"--udp", "[::1:10110"}, "nmea-replay: --udp: [::1:10110: write an IPv6 address as [ADDR]:PORT\n"},
    {"MaxClientsZero", {"--tcp=10110", "--max-clients=0"},
     "nmea-replay: --max-clients: 0 is not a number of clients from 1 to 1000\n"},
    {"MaxClientsWithoutTcp", {"--max-clients=5"}, "nmea-replay: --max-clients is for --tcp\n"},
    {"UdpSizeTooSmall", {"--udp=127.0.0.1:10110", "--udp-size=81"},
     "nmea-replay: --udp-size: 81 is not a datagram size from 82 to 65507 bytes\n"},
    {"UdpSizeWithoutUdp", {"--tcp=10110", "--udp-size=500"}, "nmea-replay: --udp-size is for --udp\n"},
    {"TwoFiles", {"a.dat", "b.dat"}, "nmea-replay: more than one FILE: 'a.dat' and 'b.dat'\n"},
    {"FlagWithAValue", {"--quiet=yes"}, "nmea-replay: --quiet takes no value\n"},
    {"RealTimeWithoutByFix", {"--real-time"},
     "nmea-replay: --real-time: '#' blocks carry no time; it paces a log read with --by-fix\n"},
    {"SpeedWithoutByFix", {"--speed=2"}, "nmea-replay: --speed: '#' blocks carry no time; it paces a log read with --by-fix\n"},
    {"SpeedZero", {"--by-fix", "--speed", "0"},
     "nmea-replay: --speed: 0 is not a speed: a decimal number above 0, at most 1000 (such as 10 or 0.5)\n"},
    {"SpeedOver1000", {"--by-fix", "--speed=1000.5"},
     "nmea-replay: --speed: 1000.5 is not a speed: a decimal number above 0, at most 1000 (such as 10 or 0.5)\n"},
    {"SpeedExponent", {"--by-fix", "--speed=1e2"}, ""},
    {"FromWithoutByFix", {"--from=12:00"},
     "nmea-replay: --from: '#' blocks carry no time; a window of the log's time is for a log read with --by-fix\n"},
    {"HourTooBig", {"--by-fix", "--to=24:00"},
     "nmea-replay: --to: 24:00 is not a time of day of the log: HH:MM, HH:MM:SS or HH:MM:SS.ss (UTC, 00:00 to 23:59:59.999)\n"},
    {"TimeWithoutMinutes", {"--by-fix", "--from=12"}, ""},
    {"TimeOneDigitMinutes", {"--by-fix", "--from=12:5"}, ""},
    {"TimeSecondsTooBig", {"--by-fix", "--from=12:00:60"}, ""},
    {"TimeFourDecimals", {"--by-fix", "--from=12:00:00.1234"}, ""},
    {"TimePointAlone", {"--by-fix", "--from=12:00:00."}, ""},
    {"SpeedNegative", {"--by-fix", "--speed=-1"}, ""},
    {"SpeedTwoPoints", {"--by-fix", "--speed=1.2.3"}, ""},
    {"SpeedComma", {"--by-fix", "--speed=0,5"}, ""},
    {"ByFixTakesNoValue", {"--by-fix=yes"}, "nmea-replay: --by-fix takes no value\n"},
    {"OnlyOfNoForm", {"--only=RMC,GPRM"},
     "nmea-replay: --only: GPRM is not a sentence: a type (RMC), talker and type (GPGSV, AIVDM) or proprietary (PGRME)\n"},
    {"DropEmptyName", {"--drop=GSV,,GSA"}, ""},
    {"DropShortProprietary", {"--drop=PGR"}, ""},
    {"OnlyEmpty", {"--only="}, ""},
    {"NowTakesNoValue", {"--now=yes"}, "nmea-replay: --now takes no value\n"},
    {"ControlBytesShownAsQuestionMarks", {"-\x1b]0;x\x07"}, "nmea-replay: unknown option '-?'; see nmea-replay --help\n"},
};

// On Windows COM10 and up are ports, COM0 is none, and a COM name as FILE
// would open that port; a COM name in any case is that port, under its
// upper-case name (which its variable is looked up by). On Linux com3 is a
// path like any other.
TEST(CommandLine, WindowsComNames) {
    // A COM name with a number is put into upper case, so com12 is expected as COM12, while comx
    // has no number and stays as written. COMPASS.log begins with COM and is still a data file.
    // COM01 is refused although COM1 would be good.
    struct Case {
        std::vector<const char*> args;
        // True when the line is accepted for a run; the wording of a refusal is not checked in
        // this test.
        bool good;
        // Compared with the name in the parsed settings; nullptr leaves the name unchecked, as it
        // has to be for the refused rows.
        const char* port; // the port the run opens, where checked
    } const cases[] = {
        {{"-p", "COM10"}, true, "COM10"}, {{"-p", "COM255"}, true, nullptr}, {{"-p", "COM0"}, false, nullptr},
        {{"-p", "COM01"}, false, nullptr}, {{"COM3"}, false, nullptr},         {{"com3:"}, false, nullptr},
        {{"\\\\.\\COM12"}, false, nullptr}, {{"-p", "\\\\.\\COM12"}, true, "\\\\.\\COM12"},
        {{"COMPASS.log"}, true, nullptr}, {{"-p", "com12"}, true, "COM12"}, {{"-p", "Com3"}, true, "COM3"},
        {{"-p", "com0"}, false, nullptr}, {{"-p", "comx"}, true, "comx"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"nmea-replay"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The last argument selects the Windows rules on whatever system the test runs.
        CliChoice got = parse_command_line(int(argv.size()), argv.data(), true);
        EXPECT_EQ(got.action == CliAction::RUN, c.good) << c.args.back() << ": " << got.error;
        if (c.port != nullptr) {
            EXPECT_EQ(got.settings.output().name, c.port) << c.args.back();
        }
    }
    // The counterpart with the Linux rules: the lower-case name has to come back unchanged,
    // because paths there differ by case.
    const char* linux_argv[] = {"nmea-replay", "-p", "com3"};
    EXPECT_EQ(parse_command_line(3, linux_argv, false).settings.output().name, "com3");
}

TEST(CommandLine, SixteenOutputsAreTheMostOfARun) {
    // Owns the text that argv points into, so it has to live until the parser has returned.
    std::vector<std::string> args = udp_targets(16);
    std::vector<const char*> argv = {"nmea-replay"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    CliChoice got = parse_command_line(int(argv.size()), argv.data(), false);
    ASSERT_EQ(got.action, CliAction::RUN) << got.error;
    // Fatal, since back() on an empty list would be undefined.
    ASSERT_EQ(got.settings.outputs.size(), 16u);
    // The sixteenth target has index 15 and so port 20015. Finding it last shows that none was
    // dropped and that the order was kept. The row SeventeenOutputs in kBadLines is the other side
    // of this limit.
    EXPECT_TRUE(got.settings.outputs.back() == out(UDP, "127.0.0.1:20015"));
}

// One device is one output whatever it is called: a link and the pty it
// names are refused together; servers on the two families' wildcards are two.
TEST(CommandLine, AnOutputIsOneByWhatItIsNotByHowItIsWritten) {
    // A real device is needed here, because the two names are the same output only through what
    // they lead to; as text they have nothing in common.
    Pty pty;
    TempDir dir;
    const std::string link = dir.file("gps");
    // Fatal, because without the link both names would be two unrelated paths and the first two
    // rows would mean nothing.
    ASSERT_EQ(::symlink(pty.path.c_str(), link.c_str()), 0);
    struct Case {
        // Strings, since the link and the pty's path are known only once the test runs.
        std::vector<std::string> args;
        bool refused;
    };
    const Case cases[] = {
        {{"-p", link, "-p", pty.path}, true},
        {{"-p", pty.path, "--port=" + link}, true},
        {{"--tcp=[::]:10110", "--tcp=0.0.0.0:10110"}, false},
        {{"--tcp=0.0.0.0:10110", "--tcp=0.0.0.0:10111"}, false},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"nmea-replay"};
        for (const std::string& a : c.args) argv.push_back(a.c_str());
        CliChoice got = parse_command_line(int(argv.size()), argv.data(), false);
        EXPECT_EQ(got.action, c.refused ? CliAction::BAD : CliAction::RUN) << c.args[1] << " " << c.args.back();
        if (c.refused) {
            // Only the fixed end of the sentence is compared, as the paths in front of it change
            // from run to run.
            EXPECT_NE(got.error.find("is given twice: each output once"), std::string::npos) << got.error;
        }
    }
}

// Calls the parser with the Windows rules, under which the option that is good in the table above
// has to be refused, with a message that says where it belongs.
TEST(CommandLine, PtyIsRefusedOnWindows) {
    const char* argv[] = {"nmea-replay", "--pty"};
    CliChoice got = parse_command_line(2, argv, true);
    EXPECT_EQ(got.action, CliAction::BAD);
    EXPECT_NE(got.error.find("for Linux"), std::string::npos) << got.error;
}

// Each bad value with the program really run: status 2, one stderr line,
// and nothing opened, created, changed or sent.
class BadLine : public ::testing::TestWithParam<BadCase> {};

// Takes the port's terminal settings before and after the run and compares them. Settings belong
// to the device and not to a descriptor, so a change made by the program shows through the slave
// that the test holds open itself.
TEST_P(BadLine, EndsWithStatus2AndTouchesNothing) {
    const BadCase& c = GetParam();
    ReplayRun r;
    // The default data file is there, so a line that was wrongly accepted would start a real
    // replay and show up as output or a changed port, and not as a missing file.
    r.dir.write("Valtorix.dat", kWorked);
    struct termios before{}, after{};
    ::tcgetattr(r.wire.slave, &before);
    // With stdout and stderr each on a pipe, whatever still arrives in r.terminal was written to
    // the terminal directly.
    r.start(kProgram, c.args, {}, Spawn().stdout_pipe().stderr_pipe());
    EXPECT_EQ(r.finish(), 2);
    // An empty expected line leaves the wording open, for rows whose text is not pinned down; the
    // count of line ends below holds for them too.
    if (!c.line.empty()) {
        EXPECT_EQ(r.errors, c.line);
    }
    // One line end in all: the message is a single line and it is finished, even where the bad
    // value held control bytes.
    EXPECT_EQ(count_of(r.errors, "\n"), 1u) << r.errors;
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.terminal, "") << "the terminal was written to";
    ::tcgetattr(r.wire.slave, &after);
    // The local and control flags are compared because setting up a serial line changes them: echo
    // and signals in the one, speed, size, parity and stop bits in the other.
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the port was set up";
    EXPECT_EQ(after.c_cflag, before.c_cflag) << "the port was set up";
    EXPECT_TRUE(r.chunks.empty());
}

INSTANTIATE_TEST_SUITE_P(Values, BadLine, ::testing::ValuesIn(kBadLines),
                         ByName());

// No data file is written here. A run without one ends with status 1, so status 0 also shows that
// no replay was tried.
TEST(CommandLine, HelpAndVersionAnswerAndTouchNothing) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-V"}}) {
        ReplayRun r;
        struct termios before{}, after{};
        ::tcgetattr(r.wire.slave, &before);
        r.start(kProgram, args, {}, Spawn().stdout_pipe().stderr_pipe());
        EXPECT_EQ(r.finish(), 0) << args[0];
        // The whole of stdout is compared with the functions linked into this test, so one stray
        // line before or after the text fails.
        EXPECT_EQ(r.text, args[0] == "-V" ? version_text() : usage_text(false)) << args[0];
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(r.terminal, "");
        ::tcgetattr(r.wire.slave, &after);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << args[0] << ": the port was set up";
    }
}

TEST(CommandLine, HelpNamesTheOptionsTheDefaultDeviceTheStatusesAndTheManual) {
    // The text for Linux; the one for Windows is fetched below, and several checks come in pairs,
    // present in one and absent from the other.
    const std::string help = usage_text(false);
    // "  1 " is searched for with its blanks, so that the row of the status list is met and not a
    // digit inside 10110 or 115200.
    for (const char* part : {"--port", "--baud", "--pause", "--passes", "--quiet", "--pty", "--by-fix", "--real-time",
                             "--speed", "--tcp", "--udp", "--max-clients", "--no-wait", "--udp-size", "--tcp-connect", "up to 16", "10110", "COM1", "/dev/ttyS0",
                             "Valtorix.dat", "247", "255", "  1 ", "nmea-replay(1)"})
        EXPECT_NE(help.find(part), std::string::npos) << part;
    const std::string win = usage_text(true);
    EXPECT_NE(win.find("%ERRORLEVEL%"), std::string::npos);
    EXPECT_NE(win.find("-9"), std::string::npos);
    EXPECT_NE(win.find("255  ended by Ctrl+C"), std::string::npos);
    // From here npos is the expected result for some searches: the Windows text must not offer
    // what that system lacks.
    EXPECT_EQ(win.find("--pty"), std::string::npos) << "Windows has no pseudo-terminals";
    EXPECT_EQ(win.find("SIGTERM"), std::string::npos) << "Windows has no such signal";
    EXPECT_NE(help.find("FILE may be - (standard input) or a FIFO"), std::string::npos);
    EXPECT_EQ(win.find("FILE may be -"), std::string::npos) << "Windows reads every FILE as a file";
}

// The status when several things went wrong: the first of 255, 1, -9
// (247), 3 that holds.
TEST(ExitStatus, TheFirstOfStopNoDataCloseNothingTakenWins) {
    struct Case {
        // In the order the rows list them, which is not the order of rank: no_data outranks
        // close_failed, and that outranks nothing_taken. Four flags make 2^4 = 16 rows, and the
        // table holds each combination once.
        bool stopped, no_data, close_failed, nothing_taken;
        int status;
    } const cases[] = {
        {false, false, false, false, 0},  {false, false, false, true, 3},   {false, false, true, false, -9},
        {false, false, true, true, -9},   {false, true, false, false, 1},   {false, true, false, true, 1},
        {false, true, true, false, 1},    {false, true, true, true, 1},     {true, false, false, false, 255},
        {true, false, false, true, 255},  {true, false, true, false, 255},  {true, false, true, true, 255},
        {true, true, false, false, 255},  {true, true, false, true, 255},   {true, true, true, false, 255},
        {true, true, true, true, 255},
    };
    for (const Case& c : cases) {
        RunOutcome o;
        // For example {false, false, true, true}, a port that failed to close with nothing taken,
        // has to give -9 and not 3.
        o.stopped = c.stopped, o.no_data = c.no_data, o.close_failed = c.close_failed, o.nothing_taken = c.nothing_taken;
        // run_status returns -9 itself. Linux keeps the low eight bits of an exit status, so a
        // shell shows 256 - 9 = 247, the number in the Linux help.
        EXPECT_EQ(run_status(o), c.status) << c.stopped << c.no_data << c.close_failed << c.nothing_taken;
    }
}

// A file that cannot be opened gives an empty string, so the searches in the caller fail the test
// instead of passing over a missing document. SOURCE_DIR is set by the build.
std::string source_text(const std::string& name) {
    std::ifstream in(std::string(SOURCE_DIR) + "/" + name);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The rule is written once, in the same words, wherever users read it.
TEST(ExitStatus, TheRuleReadsTheSameInHelpReadmeAndManual) {
    // The two sentences differ in one number, 247 or -9, as each system shows the same status. The
    // line end is part of the text, and the searches below put another in front, so the rule has
    // to stand on a line of its own, neither wrapped nor joined to other words.
    const std::string rule = "Where more than one applies, the first of 255, 1, 247, 3 is the status.\n";
    const std::string win = "Where more than one applies, the first of 255, 1, -9, 3 is the status.\n";
    EXPECT_NE(usage_text(false).find("\n" + rule), std::string::npos) << usage_text(false);
    EXPECT_NE(usage_text(true).find("\n" + win), std::string::npos) << usage_text(true);
    EXPECT_NE(source_text("README.md").find("\n" + rule), std::string::npos);
    // The README serves both systems and needs both sentences; the manual page needs the Linux
    // one.
    EXPECT_NE(source_text("README.md").find("\n" + win), std::string::npos);
    EXPECT_NE(source_text("docs/nmea-replay.1").find("\n" + rule), std::string::npos);
}

// Refused by the command line before anything is opened, as strace sees
// it: no device, no terminal, not the FILE that is one, not the port.
// <pty> stands for a pseudo-terminal's slave (as /dev/ttyUSB0 would be),
// <link> for a link to it, as udev makes /dev/gps0.
struct UnopenedCase {
    const char* name;
    std::vector<std::string> args;
    // May hold the same placeholders as args; both are filled in by with_names, so the message is
    // expected with the very path that was given.
    std::string line; // stderr
};

void PrintTo(const UnopenedCase& c, std::ostream* os) { *os << c.name; }

class RefusedUnopened : public ::testing::TestWithParam<UnopenedCase> {};

// Replaces until no placeholder is left; 5 and 6 are the lengths of "<pty>" and "<link>". A path
// put in must not hold the placeholder itself, or the loop would not end.
std::string with_names(std::string s, const std::string& pty, const std::string& link) {
    for (size_t at; (at = s.find("<pty>")) != std::string::npos;) s.replace(at, 5, pty);
    for (size_t at; (at = s.find("<link>")) != std::string::npos;) s.replace(at, 6, link);
    return s;
}

// Runs the program under strace and reads the paths of its opens from the trace. Status and stderr
// alone could not show this, since a device opened and closed again leaves no mark there, though
// opening a serial port can already move its control lines.
TEST_P(RefusedUnopened, EndsWithStatus2AndOpensNoDevice) {
    if (!have("strace")) GTEST_SKIP() << "needs strace: install the Debian package strace";
    const UnopenedCase& c = GetParam();
    ReplayRun r;
    Pty device;
    // Both lie in the scratch directory. The link's path therefore looks like an ordinary file's,
    // which is why it is checked separately from the /dev/ prefix below.
    const std::string link = r.dir.file("gps0"), trace = r.dir.file("trace");
    ASSERT_EQ(::symlink(device.path.c_str(), link.c_str()), 0);
    r.dir.write("Valtorix.dat", kWorked);
    // -f follows child processes and threads, -qq keeps strace's own remarks off stderr, and -o
    // sends the trace to a file. stderr then holds nothing but the program's line, which is
    // compared exactly.
    std::vector<std::string> args = {"-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace, kProgram};
    for (const std::string& a : c.args) args.push_back(with_names(a, device.path, link));
    // LeakSanitizer cannot run under a tracer: a sanitized build would end 1.
    r.start("/usr/bin/strace", args, {{"ASAN_OPTIONS", "detect_leaks=0"}}, Spawn().stdout_pipe().stderr_pipe());
    // strace ends with the status of the program it traced, so this is the program's own 2.
    EXPECT_EQ(r.finish(), 2) << r.errors;
    EXPECT_EQ(r.errors, with_names(c.line, device.path, link));
    std::ifstream in(trace);
    // Counts the opens in the trace, so that an empty one can be told from a good one after the
    // loop.
    size_t opens = 0;
    for (std::string line; std::getline(in, line);) {
        // The trace can hold other lines too, such as signals, which carry no path.
        if (line.find("open") == std::string::npos) continue;
        opens += 1;
        // The path is the first quoted text of the call: openat(AT_FDCWD, "/etc/ld.so.cache",
        // O_RDONLY) gives /etc/ld.so.cache. A line without a quote gives an empty path, which
        // passes both checks.
        const size_t q = line.find('"');
        const std::string path = q == std::string::npos ? "" : line.substr(q + 1, line.find('"', q + 1) - q - 1);
        // rfind with position 0 gives 0 exactly when the path begins with /dev/, so an open of
        // anything in that directory fails, the terminal included.
        EXPECT_NE(path.rfind("/dev/", 0), 0u) << line;
        EXPECT_NE(path, link) << line;
    }
    // Without this the loop would pass on a trace with no lines, for instance if strace could not
    // attach.
    EXPECT_GT(opens, 0u) << "the trace saw no open at all: it traced nothing";
    EXPECT_TRUE(r.chunks.empty());
}

// A device has to be recognized in two ways. /dev/ttyUSB97 does not exist, so its name must be
// enough; the link has an ordinary name, so what it leads to must be looked at, and without an
// open.
INSTANTIATE_TEST_SUITE_P(
    Names, RefusedUnopened,
    ::testing::Values(
        UnopenedCase{"APtyAsFile", {"<pty>"},
                     "nmea-replay: FILE: <pty> is a device, not a data file: name the port with -p DEVICE\n"},
        UnopenedCase{"ALinkToAPtyAsFile", {"-q", "<link>"},
                     "nmea-replay: FILE: <link> is a device, not a data file: name the port with -p DEVICE\n"},
        UnopenedCase{"AConsoleAsFile", {"-n", "1", "/dev/console"},
                     "nmea-replay: FILE: /dev/console is a device, not a data file: name the port with -p DEVICE\n"},
        // Unplugged: without the refusal the run would open the default port.
        UnopenedCase{"AMissingDeviceAsFile", {"/dev/ttyUSB97"},
                     "nmea-replay: FILE: /dev/ttyUSB97 is a device, not a data file: name the port with -p DEVICE\n"},
        UnopenedCase{"ComZero", {"-p", "COM0"},
                     "nmea-replay: -p: COM0 is not a port: COM1 to COM9 (see the variables COM1..COM9) or a device path\n"},
        UnopenedCase{"ComTen", {"--port", "COM10", "Valtorix.dat"},
                     "nmea-replay: --port: COM10 is not a port: COM1 to COM9 (see the variables COM1..COM9) or a device "
                     "path\n"},
        UnopenedCase{"APortThatIsADirectory", {"-p", "<pty>/"},
                     "nmea-replay: -p: <pty>/ names a directory, not a device\n"}),
    ByName());

// A tiny --speed is taken, and the gap it makes is capped at a day: at
// 0.00000023283063 the second from fix to fix would be 2^32 + 184 ms,
// which through 32 bits was a gap of 0.18 s.
TEST(Speed, ATinySpeedMakesADayLongGapNotAWrappedOne) {
    // The parser takes any decimal above 0, so the division 1000 ms / speed can go far beyond 32
    // bits. The test waits long enough to see the second block that a wrapped gap would let
    // through.
    ReplayRun r;
    // A log that begins at 12:00:00, which is 43200000 ms, with a fix each 1000 ms, three in all,
    // so a second and a third block are there to be sent too early.
    r.dir.write("track.nmea", fixmodel::log(fixmodel::Style(), 12 * 3600000, 1000, 3));
    r.start(kProgram, {"--by-fix", "--speed=0.00000023283063", "-q", "track.nmea"}, {}, Spawn().with(Stdin::DevNull));
    // The console shows a plus sign for a block that went out. The wait below may start only after
    // the first, or a slow start could pass for a long gap.
    ASSERT_TRUE(r.see("+")) << r.text;
    // The condition is never true, so this is a plain wait of 1500 ms that still collects output.
    // A gap wrapped to 184 ms would bring the second plus sign well within it.
    r.until([] { return false; }, 1500);
    EXPECT_EQ(count_of(r.text, "+"), 1u) << "the gap wrapped: " << r.text;
    ::kill(r.child.pid, SIGTERM);
    // The replay is still waiting in its gap when SIGTERM comes, so ending here at all shows that
    // the wait can be interrupted; 255 is the status of a stopped run.
    EXPECT_EQ(r.finish(), 255);
}

// ---- the diagnostics as text ----------------------------------------------

// The port's own lines are tested as a table with the channel.

// The full path always; where to start only for a name without a directory,
// the one the settings gave.
TEST(Diagnostics, DataFileGivesItsFullPathAndWhereToStart) {
    // The hint needs two things at once: the file is missing, and its name has no directory.
    // /tmp/r/gps is missing but already says where it should be, and a file that is there but
    // denied would not be helped by starting elsewhere, so both get a single line.
    struct Case {
        FileFacts facts;
        std::vector<std::string> lines;
    } const cases[] = {
        {{"Valtorix.dat", "/srv/nmea/Valtorix.dat", "No such file or directory", true},
         {"nmea-replay: data file /srv/nmea/Valtorix.dat: No such file or directory",
          "nmea-replay: hint: start the program in the directory that holds Valtorix.dat, or give the file's path"}},
        {{"track.nmea", "/srv/nmea/track.nmea", "No such file or directory", true},
         {"nmea-replay: data file /srv/nmea/track.nmea: No such file or directory",
          "nmea-replay: hint: start the program in the directory that holds track.nmea, or give the file's path"}},
        {{"/tmp/r/gps", "/tmp/r/gps", "No such file or directory", true},
         {"nmea-replay: data file /tmp/r/gps: No such file or directory"}},
        {{"Valtorix.dat", "/srv/nmea/Valtorix.dat", "Permission denied", false},
         {"nmea-replay: data file /srv/nmea/Valtorix.dat: Permission denied"}},
    };
    // Compares the whole list, so a hint too many fails just as a missing one does.
    for (const Case& c : cases) EXPECT_EQ(explain_data_file(c.facts), c.lines) << c.facts.name;
}

// ---- the diagnostics from the real program ---------------------------------

struct RunCase {
    const char* name;
    // Called before the program starts, with the run and the variables it will get, so it can
    // prepare the scratch directory, the wire and COM1.
    std::function<void(ReplayRun&, std::map<std::string, std::string>&)> setup;
    // Root passes over file permissions, so the cases about denied access have to run as another
    // user; changing to it takes root in turn.
    bool as_nobody;
    // Tells whether the default data file is written, and with that how the run ends: with data
    // the replay goes on until the test sends SIGTERM, and the status is 255; without it the
    // program ends by itself with 1.
    bool with_data;
    int status;
    std::vector<std::string> errors; // lines stderr must hold; "@" stands for the scratch directory, <wire> for COM1
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class FromTheProgram : public ::testing::TestWithParam<RunCase> {};

// A copy nobody can reach, as in the faults' permission test.
std::string reachable_copy(ReplayRun& r) {
    ::chmod(r.dir.path.c_str(), 0755);
    // The build directory may be closed to other users, so the program is copied into the scratch
    // directory, which the line above has opened to everyone.
    std::string program = r.dir.file("nmea-replay");
    // The single quotes keep a path with blanks in one piece for the shell. The mode is set after
    // the copy, so that it does not depend on the umask.
    int rc = std::system(("cp '" + kProgram + "' '" + program + "' && chmod 755 '" + program + "'").c_str());
    EXPECT_EQ(rc, 0);
    return program;
}

// Prepares the case, starts the program, ends it if it keeps running, and then looks for the
// expected lines on stderr. Other lines there are allowed.
TEST_P(FromTheProgram, ExplainsOnStderrAndEndsWithItsStatus) {
    const RunCase& c = GetParam();
    if (c.as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root, to run as nobody";
    ReplayRun r;
    std::map<std::string, std::string> env;
    // Goes before the data file and the copy, as the case may set the variables and permissions
    // that the start relies on.
    c.setup(r, env);
    if (c.with_data) r.dir.write("Valtorix.dat", kWorked);
    std::string program = c.as_nobody ? reachable_copy(r) : kProgram;
    // stdin is /dev/null, so no key can end the run. stderr has its own pipe, which keeps the
    // English lines in r.errors apart from the console's German text in r.text.
    Spawn how = Spawn().with(Stdin::DevNull).stderr_pipe();
    if (c.as_nobody) how.nobody();
    r.start(program, {}, env, how);
    // Waiting for "times failed" on the console makes sure that the port was really tried before
    // the signal; sent earlier, SIGTERM could end the program before it explained anything.
    if (c.with_data) {
        // a replay that runs is ended from outside, as a service is
        r.until([&] { return count_of(r.text, "times failed") >= 1; }, 20000);
        ::kill(r.child.pid, SIGTERM);
    }
    // Waits for the end first, so that stderr is complete when the lines are looked for below.
    EXPECT_EQ(r.finish(), c.status) << r.text << r.errors;
    // A copy, because the placeholders are replaced in it while the table has to stay as it is.
    for (std::string want : c.errors) {
        // One replacement is enough, as no expected line holds '@' twice. Other than this one,
        // <wire> is replaced in a loop.
        size_t at = want.find('@');
        if (at != std::string::npos) want.replace(at, 1, r.dir.path);
        for (size_t w; (w = want.find("<wire>")) != std::string::npos;) want.replace(w, 6, r.wire.path);
        // The line end belongs to what is searched, so the expected text has to reach the end of
        // its line. It need not begin it: "holds its lock" matches the tail of a line whose start
        // names the holder.
        EXPECT_NE(r.errors.find(want + "\n"), std::string::npos) << want << "\nstderr:\n" << r.errors;
    }
}

// The errors listed are those a case must show at least. With COM1 at /dev/null and no data file,
// three lines are expected and the status is still 1, because missing data outranks a port that
// failed to close.
INSTANTIATE_TEST_SUITE_P(
    Causes, FromTheProgram,
    ::testing::Values(
        RunCase{"NoDataFile", [](ReplayRun&, auto&) {}, false, false, 1,
                {"nmea-replay: data file @/Valtorix.dat: No such file or directory"}},
        RunCase{"UnreadableDataFile",
                [](ReplayRun& r, auto&) {
                    // The setup writes the file itself, with with_data false, since this run has
                    // to end on its own. The mode goes to 0 after the writing, and the wire is
                    // opened to everyone so that nobody is stopped by the data file and not by the
                    // port.
                    r.dir.write("Valtorix.dat", "abc#");
                    ::chmod(r.dir.file("Valtorix.dat").c_str(), 0);
                    ::fchmod(r.wire.slave, 0666);
                },
                true, false, 1, {"nmea-replay: data file @/Valtorix.dat: Permission denied"}},
        RunCase{"NoDataFileAndNoPort", [](ReplayRun&, auto& env) { env["COM1"] = "/dev/null"; }, false, false, 1,
                {"nmea-replay: data file @/Valtorix.dat: No such file or directory",
                 "nmea-replay: COM1 is /dev/null: not a serial line (a terminal device is needed)",
                 "nmea-replay: COM1 could not be closed: it was not open"}},
        RunCase{"EmptyVariable", [](ReplayRun&, auto& env) { env["COM1"] = ""; }, false, true, 255,
                {"nmea-replay: COM1 is set but empty: set it to the device, for example COM1=/dev/ttyUSB0"}},
        RunCase{"NotATty", [](ReplayRun&, auto& env) { env["COM1"] = "/dev/null"; }, false, true, 255,
                {"nmea-replay: COM1 is /dev/null: not a serial line (a terminal device is needed)"}},
        RunCase{"PtyMaster", [](ReplayRun&, auto& env) { env["COM1"] = "/dev/ptmx"; }, false, true, 255,
                {"nmea-replay: COM1 is /dev/ptmx: the master side of a pseudo-terminal, which no listener can reach"}},
        RunCase{"Missing", [](ReplayRun& r, auto& env) { env["COM1"] = r.dir.file("ttyUSB9"); }, false, true, 255,
                {"nmea-replay: COM1 is @/ttyUSB9: No such file or directory; waiting for it to appear"}},
        RunCase{"DeniedToOneOutsideTheGroup",
                [](ReplayRun& r, auto&) {
                    // With owner root, group 20 and mode 0660 the user nobody is neither owner nor
                    // member. The hint gives the group by name, so the case expects group 20 to be
                    // called dialout, as on Debian. The change of owner needs root, which
                    // as_nobody has made sure of.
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
                    // The descriptor is static because a flock lock ends when its open file is
                    // closed: held in a local object, it would be gone before the program starts.
                    // If the case runs again, the earlier lock is let go first.
                    if (fd >= 0) ::close(fd);
                    // O_NOCTTY keeps the device from becoming the test's own controlling terminal.
                    // The lock belongs to this open of the device, so the program's separate open
                    // runs into it.
                    fd = ::open(r.wire.path.c_str(), O_RDWR | O_NOCTTY);
                    ::flock(fd, LOCK_EX | LOCK_NB);
                },
                false, true, 255, {"holds its lock", "nmea-replay: hint: stop that program, or set COM1 to another port"}}),
    ByName());

// The program's own terminal, by any of its names: refused with the German
// message and an English line, and left as it was: its speed, and Ctrl+C
// still a signal.
class OwnTerminal : public ::testing::TestWithParam<const char*> {};

TEST_P(OwnTerminal, IsRefusedAsThePort) {
    ReplayRun r;
    // "tty" stands for the path of the console's pseudo-terminal, which is known only at run time.
    // The other names lead to the same terminal from inside the program, through its controlling
    // terminal, its stdin or its stdout.
    const std::string name = std::string(GetParam()) == "tty" ? r.console.path : GetParam();
    r.dir.write("Valtorix.dat", kWorked);
    // stdin and stdout stay on the console, or /proc/self/fd/0 and /dev/stdout would not name it;
    // stderr alone goes to a pipe.
    r.start(kProgram, {"--pause=100"}, {{"COM1", name}}, Spawn().stderr_pipe());
    // Waits for the second count, so the refusal is seen to hold when the port is tried again and
    // the run to go on after it.
    ASSERT_TRUE(r.see("times failed", 2)) << r.text << r.errors;
    // The German message has to be the very first text, with no line about an opened port before
    // it.
    EXPECT_EQ(r.text.rfind(kCannotOpenUtf8, 0), 0u) << r.text;
    EXPECT_NE(r.errors.find("nmea-replay: COM1 is " + name + ": it is this program's own terminal; not opened\n"),
              std::string::npos)
        << r.errors;
    struct termios t{};
    ASSERT_EQ(::tcgetattr(r.console.slave, &t), 0);
    // B38400 is the speed that Linux gives a new pseudo-terminal. The line's default is 4800, so a
    // terminal that was set up as the port would show that.
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400)) << "the terminal was set to the line's speed";
    // The byte of Ctrl+C becomes SIGINT only while the terminal has signals switched on. Set up as
    // a raw serial line it would be passed on as data, and the run would not end with 255.
    r.key("\x03");
    EXPECT_EQ(r.finish(), 255) << "Ctrl+C was no signal any more";
}

INSTANTIATE_TEST_SUITE_P(Names, OwnTerminal, ::testing::Values("/dev/tty", "tty", "/proc/self/fd/0", "/dev/stdout"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             // Keeps letters and digits alone, as googletest takes no slashes in
                             // names: /proc/self/fd/0 becomes procselffd0. The four values stay
                             // different after that, which they must, since names may not repeat.
                             std::string n;
                             for (const char* c = i.param; *c != '\0'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                             return n;
                         });

// Names from outside, in every place the program names them on stderr:
// what a terminal would take as a command, a line end, or a broken
// character reaches stderr as '?', and each line stays one line.
TEST(Diagnostics, NamesFromOutsideReachStderrWithoutAControlByte) {
    struct Bad {
        const char* name;
        std::string bytes, shown;
    } const bads[] = {
        {"Esc", "\x1b]0;owned\x07", "?]0;owned?"}, {"Bel", "\x07", "?"},  {"Cr", "\r", "?"},
        {"Lf", "\nnmea-replay: fake", "?nmea-replay: fake"}, {"BrokenUtf8", "\xff\xc3x", "??x"},
        {"C1InUtf8", "\xc2\x9b" "2J", "??2J"},
    };
    // Its function is called twice for a name: with the raw bytes to start the program, and with
    // the shown form to get the text expected on stderr. Both are thus built the same way, scratch
    // directory included.
    struct Place {
        const char* name;
        // the arguments for a name; the data file is written as Valtorix.dat
        std::function<std::vector<std::string>(ReplayRun&, const std::string&)> args;
        int status; // -1: ended by SIGTERM once the name is on stderr
    } const places[] = {
        {"DataFile", [](ReplayRun& r, const std::string& n) { return std::vector<std::string>{"-p", r.wire.path, "da" + n + "ta"}; }, 1},
        {"Port", [](ReplayRun& r, const std::string& n) { return std::vector<std::string>{"-p", r.dir.file("tty" + n + "USB")}; }, -1},
        {"Link", [](ReplayRun& r, const std::string& n) { return std::vector<std::string>{"--pty=" + r.dir.file("li" + n + "nk")}; }, -1},
        {"LinkRefused", [](ReplayRun& r, const std::string& n) { return std::vector<std::string>{"--pty=" + r.dir.file("no" + n + "dir") + "/link"}; }, 2},
    };
    // Runs the program for each pair of place and name, 4 * 6 = 24 times, with a fresh scratch
    // directory and wire each time.
    for (const Place& p : places) {
        for (const Bad& b : bads) {
            SCOPED_TRACE(std::string(p.name) + "/" + b.name);
            ReplayRun r;
            // For the places that name a port or a link this is the data to replay, so the run
            // lives on until it is stopped. For DataFile the name given leads to no file, hence
            // status 1.
            r.dir.write("Valtorix.dat", kWorked);
            std::vector<std::string> args = p.args(r, b.bytes);
            r.start(kProgram, args, {}, Spawn().with(Stdin::DevNull).stderr_pipe());
            const std::string shown = p.args(r, b.shown).back();
            // The part after the last slash, for the port and Esc "tty?]0;owned?USB". A data
            // file's name has no slash; rfind then gives npos, and npos + 1 wraps to 0, so the
            // whole name is taken.
            const std::string mark = shown.substr(shown.rfind('/') + 1);
            // The second condition ends the wait for runs that stop by themselves. Whether the
            // name was really shown is checked after the end, when stderr is complete.
            ASSERT_TRUE(r.until([&] { return r.errors.find(mark) != std::string::npos || !r.child.running(); }, 10000));
            // A negative status marks the places where the program keeps running: a port or a link
            // in the scratch directory does not end the run, so the test has to.
            if (p.status < 0) ::kill(r.child.pid, SIGTERM);
            EXPECT_EQ(r.finish(), p.status < 0 ? 255 : p.status) << r.errors;
            EXPECT_NE(r.errors.find(mark), std::string::npos) << "the name was not shown:\n" << r.errors;
            // The line end is left out as the one control byte stderr needs. 0x7F is DEL, which
            // lies above the range below 0x20 and has to be named on its own.
            const auto control = std::find_if(r.errors.begin(), r.errors.end(), [](char ch) {
                const unsigned char c = static_cast<unsigned char>(ch);
                return c != '\n' && (c < 0x20 || c == 0x7F);
            });
            EXPECT_EQ(control, r.errors.end()) << "a control byte at " << (control - r.errors.begin());
            // The byte check above cannot see a control character such as C2 9B, as both bytes are
            // above 0x7F; this one looks at the text as UTF-8. An empty result means that none was
            // found.
            EXPECT_EQ(utf8check::first_control(r.errors), "") << "under a UTF-8 locale";
            // 13 is the length of "nmea-replay: ". A name that broke its line would leave a rest
            // without this beginning; the loop steps from one line end to the next, so an
            // unfinished last line is not looked at.
            for (size_t at = 0, nl; (nl = r.errors.find('\n', at)) != std::string::npos; at = nl + 1)
                EXPECT_EQ(r.errors.compare(at, 13, "nmea-replay: "), 0) << "a line was split: " << r.errors;
        }
    }
    // A port that opens is named on the console's first line too: one line,
    // without a control byte of the name's.
    for (const Bad& b : bads) {
        SCOPED_TRACE(std::string("OpenedPort/") + b.name);
        ReplayRun r;
        r.dir.write("Valtorix.dat", kWorked);
        // A Linux file name may hold any byte but '/' and zero, so the link can be made with these
        // names. It leads to the wire, and the port therefore opens, unlike in the place Port
        // above.
        const std::string port = r.dir.file("tty" + b.bytes + "USB");
        ASSERT_EQ(::symlink(r.wire.path.c_str(), port.c_str()), 0);
        // One pass with a pause of 10 ms, so the run ends by itself with status 0 and needs no
        // signal.
        r.start(kProgram, {"-n", "1", "-q", "--pause", "10", "-p", port}, {}, Spawn().with(Stdin::DevNull).stderr_pipe());
        EXPECT_EQ(r.finish(20000), 0) << r.text << r.errors;
        const std::string head = "COM device initialisiert: ";
        ASSERT_EQ(r.text.rfind(head, 0), 0u) << r.text;
        const std::string line = r.text.substr(0, r.text.find('\n'));
        // 14 is the length of "USB:4800,n,8,1". The name sits before USB, so a line end inside it
        // would cut the first line short and this ending would be missing.
        EXPECT_EQ(line.substr(line.size() - 14), "USB:4800,n,8,1") << "the name split the line: " << r.text;
        EXPECT_EQ(std::find_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                  line.end()) << line;
        // Again the check for control characters made of two bytes, which the comparison with 0x20
        // lets through.
        EXPECT_EQ(utf8check::first_control(line), "") << line;
    }
}

// stderr on the console's own terminal: the German line stays whole, and
// the explanation follows once it has ended.
TEST(Diagnostics, ShareTheTerminalInOrder) {
    // stderr gets no pipe here, so it shares the console's terminal and r.text holds both streams
    // in the order in which they were written. No data file is made, which leads to the message
    // and to status 1.
    ReplayRun r;
    r.start(kProgram, {}, {}, Spawn().with(Stdin::DevNull));
    EXPECT_EQ(r.finish(), 1);
    // The German message about the file and the line about the opened port come first, complete,
    // and then the English one. Had it been written in between, it would stand in the middle of a
    // German line.
    const std::string want = kNoDataFileUtf8 + kOpened + "nmea-replay: data file " + r.dir.path +
                             "/Valtorix.dat: No such file or directory\n";
    // Compares the beginning only, as more follows, such as the hint where to start the program.
    EXPECT_EQ(r.text.substr(0, want.size()), want) << r.text;
}

} // namespace

namespace {

// A log's "# Serial:" header sets the line when no -b is given; the line
// as the port has it while the replay runs, and what stderr says. A
// pseudo-terminal takes no parity: a header that asks for it is told, and
// the port's set-up fails as on any port that cannot do what is asked.
struct HeaderCase {
    const char* name;
    std::string log;
    std::vector<std::string> args;
    // Waited for before the port is looked at. It is the end of the line that reports the opened
    // port, or, where the set-up fails, the German message of that.
    const char* console; // what the console says of the port
    speed_t speed;
    tcflag_t stop;       // CSTOPB or 0
    bool told;           // stderr names the header's setting
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// One GGA sentence at 12:00:00, enough for a log read with --by-fix. It has to stand before
// kHeaders, which joins it into its texts while both are being initialized, in the order of the
// file.
const std::string kHeaderFix = "$GPGGA,120000.00,5230.0000,N,01322.0000,E,1,08,0.9,35.0,M,40.0,M,,*5A\n";

// Default is 4800 8N1. -b sets aside the whole header and not its speed alone: with "9600 8N2" and
// -b 4800 one stop bit is expected. A byte order mark before the first '#' does not hide the
// header, but a sentence before it does. Without --by-fix the '#' has another meaning, and no
// header is read. With 7E1 the speed still arrives at the port while the parity is not taken, so
// B9600 is expected beside the failure.
const HeaderCase kHeaders[] = {
    {"AmongTheComments", "# Name: harbour\n# Serial: 9600 8N1\n# Created: today\n" + kHeaderFix, {"--by-fix"},
     ":9600,n,8,1\n", B9600, 0, true},
    {"TwoStopBitsAfterAByteOrderMark", "\xEF\xBB\xBF# Serial: 38400 8N2\n" + kHeaderFix, {"--by-fix"},
     ":38400,n,8,2\n", B38400, CSTOPB, true},
    {"SevenEvenOneAsked", "# Serial: 9600 7E1\n" + kHeaderFix, {"--by-fix"}, "SetCommState fehlerhaft", B9600, 0, true},
    {"BaudGivenWins", "# Serial: 9600 8N2\n" + kHeaderFix, {"--by-fix", "-b", "4800"}, ":4800,n,8,1\n", B4800, 0, false},
    {"NotAmongTheFirstCommentLines", kHeaderFix + "# Serial: 9600 8N1\n", {"--by-fix"}, ":4800,n,8,1\n", B4800, 0, false},
    {"HashBlocksHaveNoHeader", "# Serial: 9600 8N1\n" + kHeaderFix, {}, ":4800,n,8,1\n", B4800, 0, false},
};

class LogHeader : public ::testing::TestWithParam<HeaderCase> {};

// Reads the line's settings from the slave that the test holds open, while the replay is still
// running, and compares them with what the header asks for.
TEST_P(LogHeader, SetsTheLineWhenNoSpeedIsGiven) {
    const HeaderCase& c = GetParam();
    ReplayRun r;
    struct termios t{};
    // The whole structure is read first, so that the change of speed to 4800 leaves the rest as it
    // is. The start value matters: a new pseudo-terminal is at 38400, and the case that expects
    // B38400 would pass there without the program having done anything.
    ASSERT_EQ(::tcgetattr(r.wire.slave, &t), 0);
    ::cfsetospeed(&t, B4800);
    ::cfsetispeed(&t, B4800);
    ::tcsetattr(r.wire.slave, TCSANOW, &t);
    r.dir.write("log.nmea", c.log);
    std::vector<std::string> args = c.args;
    // Quiet and the file go last, after the row's own options. The file is not called
    // Valtorix.dat, so the message about the header has to give the name from the command line.
    args.insert(args.end(), {"-q", "log.nmea"});
    r.start(kProgram, args, {}, Spawn().stderr_pipe());
    // The settings may be read only after this line has appeared; before it, the port could still
    // have the speed set above.
    ASSERT_TRUE(r.see(c.console)) << r.text << r.errors;
    ASSERT_EQ(::tcgetattr(r.wire.slave, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), c.speed);
    // Looks at the one bit for two stop bits; masked, it is either CSTOPB or 0, as the row gives
    // it.
    EXPECT_EQ(t.c_cflag & CSTOPB, c.stop);
    // A key press ends the replay. The status is not looked at here; finish is needed so that
    // stderr is complete for the check below.
    r.key();
    r.finish();
    // Works in both directions: a header that was used has to be named, and where -b wins, the
    // header comes too late or blocks are read, stderr must not mention one.
    EXPECT_EQ(r.errors.find("from the header of log.nmea") != std::string::npos, c.told) << r.errors;
}

INSTANTIATE_TEST_SUITE_P(Logs, LogHeader, ::testing::ValuesIn(kHeaders), ByName());

} // namespace

// The command line. See cli.h.
#include "app/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <set>
#include <vector>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/sysmacros.h>
#endif

#include "nmea/byfix.h"
#include "app/datafile.h"
#include "console/text.h"
#include "nmea/sentence_filter.h"
#include "output/net_target.h"
#include "serial/comm.h"
#ifndef _WIN32
#include "output/pty_link.h"
#endif

#ifndef NMEA_REPLAY_VERSION
// Stands in when the build passes no version of its own; version_text() joins it to a string, so a
// build's definition must be a string too.
#define NMEA_REPLAY_VERSION "0.0.0"
#endif

namespace {

// One identity for each option, whatever its spelling: -p and --port are both PORT, so the check
// for an option given twice sees them as the same one.
enum class Opt { PORT, BAUD, PAUSE, PASSES, QUIET, PTY, HELP, VERSION, BY_FIX, REAL_TIME, SPEED,
                 TCP, MAX_CLIENTS, NO_WAIT, UDP, UDP_SIZE, NOW, ONLY, DROP, KEYS, FROM, TO, TCP_CONNECT, NO_STATUS };

// One row of the option table: how an option is spelled and whether it takes a value. What the
// option does is in Parser::take and Parser::take_net.
struct OptionDef {
    Opt id;
    char short_name; // 0 when none
    const char* long_name;
    // FLAG refuses a value. VALUE takes the text after '=' or else the next argument. OPTIONAL
    // takes a value after '=' alone, so in "--pty log.txt" the second word is the FILE and not the
    // link's name.
    enum { FLAG, VALUE, OPTIONAL } takes;
};

// The order of the rows does not matter, as both lookups walk the whole table. A new option needs
// a row here and a case in take or take_net: without the case it reaches take's default and is
// accepted without any effect.
const OptionDef kOptions[] = {
    {Opt::PORT, 'p', "port", OptionDef::VALUE},     {Opt::BAUD, 'b', "baud", OptionDef::VALUE},
    {Opt::PAUSE, 0, "pause", OptionDef::VALUE},     {Opt::PASSES, 'n', "passes", OptionDef::VALUE},
    {Opt::QUIET, 'q', "quiet", OptionDef::FLAG},    {Opt::PTY, 0, "pty", OptionDef::OPTIONAL},
    {Opt::HELP, 'h', "help", OptionDef::FLAG},      {Opt::VERSION, 'V', "version", OptionDef::FLAG},
    {Opt::BY_FIX, 0, "by-fix", OptionDef::FLAG},    {Opt::REAL_TIME, 0, "real-time", OptionDef::FLAG},
    {Opt::SPEED, 0, "speed", OptionDef::VALUE},
    {Opt::TCP, 0, "tcp", OptionDef::VALUE},         {Opt::MAX_CLIENTS, 0, "max-clients", OptionDef::VALUE},
    {Opt::TCP_CONNECT, 0, "tcp-connect", OptionDef::VALUE},
    {Opt::NO_WAIT, 0, "no-wait", OptionDef::FLAG},
    {Opt::UDP, 0, "udp", OptionDef::VALUE},         {Opt::UDP_SIZE, 0, "udp-size", OptionDef::VALUE},
    {Opt::NOW, 0, "now", OptionDef::FLAG},
    {Opt::ONLY, 0, "only", OptionDef::VALUE},       {Opt::DROP, 0, "drop", OptionDef::VALUE},
    {Opt::KEYS, 0, "keys", OptionDef::FLAG},       {Opt::NO_STATUS, 0, "no-status", OptionDef::FLAG},
    {Opt::FROM, 0, "from", OptionDef::VALUE},       {Opt::TO, 0, "to", OptionDef::VALUE},
};

// The whole name must match; a shortened "--pass" is unknown. Returns a pointer into the static
// table, or nullptr.
const OptionDef* by_long(const std::string& name) {
    for (const OptionDef& o : kOptions)
        if (name == o.long_name) return &o;
    return nullptr;
}

// Rows without a short form hold 0 there and are passed over.
const OptionDef* by_short(char c) {
    for (const OptionDef& o : kOptions)
        if (o.short_name != 0 && o.short_name == c) return &o;
    return nullptr;
}

// Decimal digits only: "1e3", "-1", "+5", " 5" and "0x10" are no numbers
// here. Digits beyond limit, however many, are a number too big.
enum class Num { OK, BAD, BIG };
// Writes *out on OK alone; after BAD or BIG the caller's variable keeps what it had. Leading zeros
// are allowed: "007" is 7.
Num number_of(const std::string& text, uint64_t limit, uint64_t* out) {
    if (text.empty()) return Num::BAD;
    uint64_t v = 0;
    // Too big is remembered, not returned at once, so that a wrong character further on still
    // makes the text BAD: "99999999999x" is no number, rather than one that is too big.
    bool big = false;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return Num::BAD;
        const uint64_t d = uint64_t(ch - '0');
        // Tests v * 10 + d against limit without working it out, so nothing can overflow. With
        // limit 1000, v = 100 and d = 0 pass (100 > 1000 / 10 is false), while d = 1 is too big
        // (100 > 999 / 10 = 99). Testing d > limit first keeps limit - d from wrapping below zero.
        if (big || d > limit || v > (limit - d) / 10) big = true;
        else v = v * 10 + d;
    }
    if (big) return Num::BIG;
    *out = v;
    return Num::OK;
}

// A decimal number without sign or exponent: "10", "0.5", ".5", "2.". Read
// by hand: the C library's would follow the locale's decimal point.
bool decimal_of(const std::string& text, double* out) {
    // The length bound keeps v below 10 to the 16th. It counts characters, so a longer text is
    // refused even when it is mostly zeros.
    if (text.empty() || text.size() > 16) return false;
    double v = 0, scale = 1;
    bool point = false, digits = false;
    for (char ch : text) {
        if (ch == '.' && !point) {
            point = true;
        } else if (ch >= '0' && ch <= '9') {
            digits = true;
            // The digits are gathered as one whole number and scale notes how many stood after the
            // point: "0.25" gives v = 25 and scale = 0.01, multiplied together at the end.
            if (point) scale /= 10;
            v = v * 10 + (ch - '0');
        } else {
            // A second point lands here as well, since the first branch takes a point just once.
            return false;
        }
    }
    // A lone "." passes the loop without a digit and is no number.
    if (!digits) return false;
    *out = v * scale;
    return true;
}

// A time of day "HH:MM", "HH:MM:SS" or "HH:MM:SS.s" (up to three
// decimals), in ms of the day; -1 when it is none.
int32_t time_of_day(const std::string& t) {
    // Reads exactly two digits at position at; -1 when the text is too short, a character is no
    // digit, or the value is above most. The length is tested first, so the indexing stays inside
    // the string.
    auto two = [&](size_t at, int most) {
        if (t.size() < at + 2 || t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') return -1;
        const int v = (t[at] - '0') * 10 + (t[at + 1] - '0');
        return v <= most ? v : -1;
    };
    // The size test comes before t[2], as two(0, 23) vouches for the first two characters alone.
    const int h = two(0, 23), m = t.size() > 2 && t[2] == ':' ? two(3, 59) : -1;
    if (h < 0 || m < 0) return -1;
    // The largest result, 23:59:59.999, is 86399999 ms, which fits an int32_t with room to spare.
    int32_t ms = (h * 60 + m) * 60000;
    if (t.size() == 5) return ms;
    // t[5] exists here: two(3, 59) needed five characters and a text of exactly five has already
    // returned.
    const int sec = t[5] == ':' ? two(6, 59) : -1;
    if (sec < 0) return -1;
    ms += sec * 1000;
    if (t.size() == 8) return ms;
    // A point must be followed by one to three digits: length 9 is a point with nothing after it,
    // and length 12 holds three decimals.
    if (t[8] != '.' || t.size() == 9 || t.size() > 12) return -1;
    // The first decimal is worth 100 ms, the next 10, the last 1. "12:00:00.25" adds 2 * 100 + 5 *
    // 10 = 250 ms to 43200000. Missing decimals count as zeros.
    int32_t unit = 100;
    for (size_t i = 9; i < t.size(); ++i, unit /= 10) {
        if (t[i] < '0' || t[i] > '9') return -1;
        ms += (t[i] - '0') * unit;
    }
    return ms;
}

// "COM" and digits only: the number, or -1 for any other name, -2 for a
// number no port has (COM0, COM01, or too long to be one).
long com_number(const std::string& name, bool any_case) {
    // The shortest name that can match is "COM" and one digit; this also keeps name[3] below in
    // range.
    if (name.size() < 4) return -1;
    // With any_case, clearing bit 0x20 turns a lower-case ASCII letter into its capital: 'c'
    // (0x63) becomes 'C' (0x43).
    for (size_t i = 0; i < 3; ++i)
        if ((any_case ? char(name[i] & ~0x20) : name[i]) != "COM"[i]) return -1;
    if (name.find_first_not_of("0123456789", 3) != std::string::npos) return -1;
    // Seven characters leave at most four digits, so the largest number is 9999 and std::stol
    // below cannot go out of range.
    if (name[3] == '0' || name.size() > 7) return -2;
    return std::stol(name.substr(3));
}

// Why a port name can never be opened, or "". On Linux only COM1..COM9 are
// COM names (mapped through the variables of the same name); any other is
// a path, which may still appear, unless its form names a directory.
std::string never_a_port(const std::string& name, bool windows) {
    // On Linux the match is for capitals alone: "com3" there is an ordinary relative path, not a
    // COM name.
    const long n = com_number(name, windows);
    // COM12 is refused on Linux and accepted on Windows. A malformed number such as COM0 is
    // refused on both.
    if (n == -2 || (!windows && n >= 10))
        return windows ? "is not a port: COM1 and up, or \\\\.\\COMn"
                       : "is not a port: COM1 to COM9 (see the variables COM1..COM9) or a device path";
    // On Windows any other name passes; whether it can be opened shows when the port is opened.
    if (windows) return "";
    // The form alone is judged, without looking at the file system: "/dev/" leaves an empty last
    // part and "/dev/.." leaves "..", and both are refused.
    const size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return "names a directory, not a device";
    return "";
}

// Whether FILE is a device that must not be opened as data: a terminal, a
// serial line (opening one raises its modem lines) or anything else whose
// open does more than read. Told from its status alone, never by opening
// it. Of the character devices only the plain memory devices /dev/null,
// /dev/zero, /dev/full, /dev/random and /dev/urandom are data (not
// /dev/mem or /dev/port, whose reads reach hardware); on Windows a COM name
// as FILE opens that port.
bool is_a_device(const std::string& name, bool windows) {
    // "\\.\COM3", "COM3:" and "com3" all come down to the same name before the test. A result of
    // -2 counts as a device too, so COM0 is no data file either.
    if (windows) {
        std::string n = name.compare(0, 4, "\\\\.\\") == 0 ? name.substr(4) : name;
        if (!n.empty() && n.back() == ':') n.pop_back();
        return com_number(n, true) != -1;
    }
#ifndef _WIN32
    // stat follows symbolic links, so a link to a terminal is judged by the terminal and not by
    // the link.
    struct stat st{};
    // A name in /dev/ that is not there is a device not plugged in (a
    // USB adapter), named where -p was meant: the run would open the
    // default port instead. Any other missing name the run explains.
    if (::stat(name.c_str(), &st) != 0) return name.compare(0, 5, "/dev/") == 0 && errno == ENOENT;
    // Whatever is not a character device passes here, a FIFO included; check_data deals with data
    // that is read once.
    if (!S_ISCHR(st.st_mode)) return false;
    // On Linux major number 1 is the memory devices: minor 3 is null, 5 zero, 7 full, 8 random and
    // 9 urandom. Every other character device is refused.
    const unsigned minor_of = minor(st.st_rdev);
    const bool data = major(st.st_rdev) == 1 && (minor_of == 3 || minor_of == 5 || (minor_of >= 7 && minor_of <= 9));
    return !data;
#else
    return false;
#endif
}

// Gathers the command line into Settings. Each argument is checked by itself as it arrives; rules
// that join several options wait for finish(), since options may come in any order. After an error
// the reading goes on, but the first error is the one kept.
class Parser {
public:
    // The platform's rules are given by the caller rather than fixed by the build; the system's
    // own calls still hang on the build.
    Parser(bool windows) : windows_(windows) {}

    // Takes one option with its value (has_value false: none given).
    void take(const OptionDef& o, const std::string& shown, bool has_value, const std::string& value);
    // The network options; false when o is none of them.
    bool take_net(const OptionDef& o, const std::string& shown, const std::string& value);
    // Takes the one FILE; a second name or an empty one is an error.
    void file(const std::string& name);
    // One more output; refused past the limit or when it is there already.
    void add_output(const std::string& shown, OutputChoice o);
    // Keeps the first message and drops later ones, so a mistake is not hidden by others that
    // follow from it.
    void fail(const std::string& line) {
        if (error_.empty()) error_ = line;
    }
    // Runs the checks across options and hands out the result. To be called once, after the last
    // argument.
    CliChoice finish();

private:
    bool windows_;
    std::string error_;
    // Starts with the defaults of Settings; an option that is not given leaves its default in
    // place.
    Settings s_;
    // Every option given so far, also those whose value was refused. It serves the check for
    // repeats and tells check_outputs what was asked for even when the value equals the default.
    std::set<Opt> seen_;
    bool help_ = false, version_ = false, have_file_ = false;
    // Whichever of --help and --version came first; it means something only once any_request_ is
    // set.
    Opt first_request_ = Opt::HELP;
    bool any_request_ = false;
    bool outputs_given_ = false; // the classic port has made way for the ones given
    const char* needs_by_fix_ = nullptr; // the first option that reads the log's time
    std::string passes_shown_;           // the passes as given: "-n 2"
};

// The options that add an output: each may come again.
bool adds_output(Opt id) {
    // Any option not named here is refused the second time. An option listed here must guard
    // against repeats through add_output.
    return id == Opt::PORT || id == Opt::PTY || id == Opt::TCP || id == Opt::TCP_CONNECT || id == Opt::UDP;
}

// The device a port or a link names: its path with every symbolic link
// followed where it exists, so a link and its target are one device; COM
// names in any case are one name.
std::string device_of(const std::string& name) {
    // Stays as written when the path cannot be resolved, for example a link that has yet to be
    // made; two such names are then compared as text.
    std::string id = name;
#ifdef _WIN32
    // Capitals by arithmetic on ASCII letters (32 apart), free of the locale.
    for (char& c : id) c = char(c >= 'a' && c <= 'z' ? c - 32 : c);
#else
    // With a null buffer realpath allocates the result itself, so it has to be freed here.
    if (char* real = ::realpath(name.c_str(), nullptr)) {
        id = real;
        std::free(real);
    }
#endif
    return id;
}

// An address's text split at its port: "127.0.0.1:5000", "[::1]:5000".
std::pair<std::string, std::string> host_and_port(const NetAddress& a) {
    // The last colon is the one before the port; an IPv6 address has others inside its brackets.
    // The brackets stay with the host, which is why same_output compares with "[::]".
    const std::string t = net_text(a);
    const size_t colon = t.rfind(':');
    return {t.substr(0, colon), t.substr(colon + 1)};
}

// Whether two outputs are one: the same device (a port, a link), or two
// servers that would bind the same port on a shared address (the wildcard
// of a family takes every address of it), or the same place to send to
// (a name as written).
bool same_output(const OutputChoice& a, const OutputChoice& b) {
    const bool line_a = a.kind == OutputKind::PORT || a.kind == OutputKind::PTY;
    const bool line_b = b.kind == OutputKind::PORT || b.kind == OutputKind::PTY;
    // A port and a pty link are compared with each other too: "-p /tmp/gps --pty=/tmp/gps" would
    // name one device twice. A line and a network output are different by nature.
    if (line_a || line_b) {
        if (!line_a || !line_b) return false;
        if ((a.kind == OutputKind::PTY && a.name.empty()) || (b.kind == OutputKind::PTY && b.name.empty()))
            return false; // two ptys without links are two
        return device_of(a.name) == device_of(b.name);
    }
    // Different kinds may share an address and port: TCP and UDP port numbers are separate, and a
    // server is not a connection.
    if (a.kind != b.kind) return false;
    // Without addresses on one side there is nothing but the text to compare.
    if (a.target.addresses.empty() || b.target.addresses.empty()) return a.name == b.name;
    // A target may hold several addresses; one pair in common makes the outputs the same.
    for (const NetAddress& x : a.target.addresses)
        for (const NetAddress& y : b.target.addresses) {
            if (x == y) return true;
            if (a.kind != OutputKind::TCP || x.v6 != y.v6) continue;
            const auto hx = host_and_port(x), hy = host_and_port(y);
            const auto any = [](const std::string& h) { return h == "0.0.0.0" || h == "[::]"; };
            if (hx.second == hy.second && (any(hx.first) || any(hy.first))) return true;
        }
    return false;
}

// Outputs keep the order of the command line, which matters because the exit status is the first
// output's. A refused output is not stored.
void Parser::add_output(const std::string& shown, OutputChoice o) {
    // The first output given replaces the default list; later ones add to it. Without the flag
    // each would throw out the one before.
    if (!outputs_given_) s_.outputs.clear();
    outputs_given_ = true;
    if (s_.outputs.size() >= Settings::kMaxOutputs)
        return fail(shown + ": more than " + std::to_string(Settings::kMaxOutputs) + " outputs: at most " +
                    std::to_string(Settings::kMaxOutputs) + " in one run");
    // The message names both spellings when they differ, such as a link and its target, so that
    // the user sees why they are one.
    for (const OutputChoice& had : s_.outputs)
        if (same_output(had, o))
            return fail(shown + ": " + o.name + (o.name == had.name ? "" : " (as " + had.name + ")") +
                        " is given twice: each output once");
    s_.outputs.push_back(std::move(o));
}

// Applies one option. has_value tells "--pty" from "--pty=", since v is empty for both.
void Parser::take(const OptionDef& o, const std::string& shown, bool has_value, const std::string& v) {
    // The insert comes first and runs for repeatable options as well, because check_outputs later
    // asks seen_ about what was given.
    if (!seen_.insert(o.id).second && !adds_output(o.id)) return fail(shown + " is given twice");
    // True means the option was a network one, even if its value was refused; nothing more may be
    // done with it here.
    if (take_net(o, shown, v)) return;
    // Names the option, the value and the reason; an empty value is shown as '' so that the
    // message does not seem to lack a word.
    auto bad = [&](const std::string& why) { fail(shown + ": " + (v.empty() ? "''" : v) + " " + why); };
    switch (o.id) {
    case Opt::HELP:
    case Opt::VERSION:
        // The first request decides: "-V -h" prints the version.
        if (!any_request_) first_request_ = o.id;
        any_request_ = true;
        return;
    case Opt::QUIET: s_.quiet = true; return;
    case Opt::PORT:
        if (v.empty()) return fail(shown + ": the device name is empty");
        // Tested after the empty name, which never_a_port would otherwise call a directory on
        // Linux.
        if (!never_a_port(v, windows_).empty()) return bad(never_a_port(v, windows_));
        // Windows users type com3: the name its variable and the port go by is COM3.
        return add_output(shown, {OutputKind::PORT, windows_ && com_number(v, true) > 0 ? "COM" + v.substr(3) : v, {}});
    case Opt::BAUD: {
        // The limit of UINT32_MAX makes the narrowing casts below lossless.
        uint64_t n = 0;
        const Num r = number_of(v, UINT32_MAX, &n);
        if (r == Num::BIG) return bad("is too big for a line speed");
        if (r != Num::OK) return bad("is not a number");
        // Being a number is not enough: the speed must be one the serial layer can set on this
        // system.
        if (n == 0 || !comm_baud_supported(uint32_t(n))) return bad("is not a line speed this system supports");
        s_.baud = uint32_t(n);
        // The speed alone cannot show whether it was asked for or is the default.
        s_.baud_given = true;
        return;
    }
    case Opt::PAUSE: {
        uint64_t n = 0;
        const Num r = number_of(v, kSettingsPauseMaxMs, &n);
        if (r == Num::BIG) return bad("is too big: at most " + std::to_string(kSettingsPauseMaxMs) + " ms (one day)");
        // 0 is a valid pause, unlike 0 passes.
        if (r != Num::OK)
            return bad("is not a pause in milliseconds from 0 to " + std::to_string(kSettingsPauseMaxMs));
        s_.pause_ms = uint32_t(n);
        return;
    }
    case Opt::PASSES: {
        uint64_t n = 0;
        const Num r = number_of(v, UINT32_MAX, &n);
        if (r == Num::BIG) return bad("is too big: at most " + std::to_string(UINT32_MAX) + " passes");
        if (r != Num::OK || n == 0) return bad("is not a number of passes (1 or more)");
        s_.passes = uint32_t(n);
        // Kept as typed, "-n 2" or "--passes 2", for the message check_data may give once FILE is
        // known.
        passes_shown_ = shown + " " + v;
        return;
    }
    case Opt::BY_FIX: s_.by_fix = true; return;
    case Opt::REAL_TIME:
        s_.real_time = true;
        // The first of --real-time and --speed is the one that finish() names when --by-fix is
        // missing.
        if (needs_by_fix_ == nullptr) needs_by_fix_ = "--real-time";
        return;
    case Opt::SPEED: {
        double f = 0;
        // Written as !(f > 0) so that zero is refused; decimal_of has already turned away signs.
        if (!decimal_of(v, &f) || !(f > 0) || f > byfix::kMaxSpeed)
            return bad("is not a speed: a decimal number above 0, at most 1000 (such as 10 or 0.5)");
        s_.speed = f;
        s_.real_time = true; // a speed is one of the log's own clock
        if (needs_by_fix_ == nullptr) needs_by_fix_ = "--speed";
        return;
    }
    case Opt::NOW: s_.now = true; return;
    case Opt::FROM:
    case Opt::TO: {
        // Each end is checked alone and the two are not compared: --from later than --to is a
        // window across midnight.
        const int32_t ms = time_of_day(v);
        if (ms < 0) return bad("is not a time of day of the log: HH:MM, HH:MM:SS or HH:MM:SS.ss (UTC, 00:00 to 23:59:59.999)");
        (o.id == Opt::FROM ? s_.from_ms : s_.to_ms) = ms;
        return;
    }
    case Opt::KEYS: s_.keys = true; return;
    case Opt::NO_STATUS: s_.status = false; return;
    case Opt::ONLY:
    case Opt::DROP: {
        std::string name;
        // check hands back in name the entry that the message then quotes, not the whole list.
        if (!SentenceFilter::check(v, &name))
            return fail(shown + ": " + (name.empty() ? "''" : name) +
                        " is not a sentence: a type (RMC), talker and type (GPGSV, AIVDM) or proprietary (PGRME)");
        (o.id == Opt::ONLY ? s_.only : s_.drop) = v;
        return;
    }
    case Opt::PTY:
        if (windows_) return fail(shown + ": a pseudo-terminal is for Linux; on Windows name a COM port with --port");
        // A bare --pty needs no link; "--pty=" with nothing behind it is a mistake and is refused.
        if (has_value) {
            if (v.empty()) return fail(shown + ": the link name is empty");
#ifndef _WIN32
            std::string why;
            // Asked while the command line is read, so an unusable link is reported before the
            // replay starts.
            if (!pty_link_usable(v, &why)) return fail(shown + ": " + v + ": " + why);
#endif
        }
        return add_output(shown, {OutputKind::PTY, has_value ? v : "", {}});
    default: return; // the network's own, taken by take_net
    }
}

// Returns true for each option it knows, also after a failure; false sends take on to its own
// switch.
bool Parser::take_net(const OptionDef& o, const std::string& shown, const std::string& v) {
    NetTarget target;
    std::string why;
    uint64_t n = 0;
    Num r = Num::OK;
    switch (o.id) {
    case Opt::TCP:
    case Opt::UDP:
    case Opt::TCP_CONNECT:
        // The comma carries out fail and then returns true: refused, yet handled.
        if (!net_target(v, o.id == Opt::TCP, &target, &why)) return fail(shown + ": " + why), true;
        // An address no retry could ever serve is refused now, not tried for ever.
        if (o.id == Opt::TCP && !target.loopback_pair && !net_servable(target.addresses[0], &why))
            return fail(shown + ": " + v + ": cannot be served on this machine: " + why), true;
        // The text as typed goes in as the name, for messages and for comparing targets without
        // addresses; the parsed target goes along with it.
        add_output(shown, {o.id == Opt::TCP ? OutputKind::TCP : o.id == Opt::UDP ? OutputKind::UDP : OutputKind::TCP_CONNECT,
                           v, target});
        return true;
    case Opt::NO_WAIT: s_.tcp_wait = false; return true;
    case Opt::MAX_CLIENTS:
        // r and n are shared by the two number options; just one case runs in a call.
        r = number_of(v, kSettingsMaxClients, &n);
        if (r == Num::BIG)
            fail(shown + ": " + v + " is too big: at most " + std::to_string(kSettingsMaxClients) + " clients");
        else if (r != Num::OK || n == 0)
            fail(shown + ": " + (v.empty() ? "''" : v) + " is not a number of clients from 1 to " +
                 std::to_string(kSettingsMaxClients));
        else s_.max_clients = uint32_t(n);
        return true;
    case Opt::UDP_SIZE:
        r = number_of(v, kSettingsDatagramMax, &n);
        if (r == Num::BIG)
            fail(shown + ": " + v + " is too big: at most " + std::to_string(kSettingsDatagramMax) + " bytes");
        else if (r != Num::OK || n < kSettingsDatagramMin)
            fail(shown + ": " + (v.empty() ? "''" : v) + " is not a datagram size from " +
                 std::to_string(kSettingsDatagramMin) + " to " + std::to_string(kSettingsDatagramMax) + " bytes");
        else s_.datagram_max = uint32_t(n);
        return true;
    default: return false;
    }
}

// The options of a kind of output only with one of that kind.
void check_outputs(Parser& p, const Settings& s, const std::set<Opt>& seen) {
    // Called from finish(), so "--max-clients=5 --tcp=5000" works in either order.
    auto any = [&](OutputKind k) {
        return std::any_of(s.outputs.begin(), s.outputs.end(), [&](const OutputChoice& o) { return o.kind == k; });
    };
    if (seen.count(Opt::MAX_CLIENTS) != 0 && !any(OutputKind::TCP)) p.fail("--max-clients is for --tcp");
    if (seen.count(Opt::NO_WAIT) != 0 && !any(OutputKind::TCP) && !any(OutputKind::TCP_CONNECT))
        p.fail("--no-wait is for --tcp and --tcp-connect");
    if (seen.count(Opt::UDP_SIZE) != 0 && !any(OutputKind::UDP)) p.fail("--udp-size is for --udp");
}

// Data that is read once, as it is written (a FIFO, a pipe), plays one
// pass; standard input that is the terminal is where the keys come from.
void check_data(Parser& p, const Settings& s, const std::string& passes_shown) {
    // An empty kind means the data is not of the read-once sort, and no limit on the passes
    // applies.
    const std::string kind = data_read_once_kind(s.data_file);
    if (kind.empty()) return;
    const bool in = data_is_stdin(s.data_file);
    const std::string name = in ? "standard input" : "'" + s.data_file + "'";
    // Refused whatever the number of passes, so it comes before the test of -n and returns.
    if (in && kind == "a terminal")
        return p.fail("FILE -: standard input is a terminal: give the data through a pipe (... | nmea-replay -) or name its file");
    if (s.passes > 1)
        p.fail(passes_shown + ": " + name + " is " + kind + ", read once as it is written: it plays one pass");
}

void Parser::file(const std::string& name) {
    // The first FILE stays in place, so the message can name both.
    if (have_file_) return fail("more than one FILE: '" + s_.data_file + "' and '" + name + "'");
    if (name.empty()) return fail("FILE: the name is empty");
    s_.data_file = name;
    have_file_ = true;
}

// Each check runs only while there is no error, so one about a single argument goes before one
// about a combination. Errors also win over requests: "-h --bogus" is reported as a bad command
// line, without the help.
CliChoice Parser::finish() {
    CliChoice c;
    if (error_.empty()) check_outputs(*this, s_, seen_);
    // Comes before check_data, so a terminal or serial line named as FILE gets the advice to use
    // -p. A default FILE is checked in the same way.
    if (error_.empty() && is_a_device(s_.data_file, windows_))
        fail("FILE: " + s_.data_file + " is a device, not a data file: name the port with -p DEVICE");
    if (error_.empty()) check_data(*this, s_, passes_shown_);
    // --speed turns real_time on too, so this one test covers both options.
    if (error_.empty() && needs_by_fix_ != nullptr && !s_.by_fix)
        fail(std::string(needs_by_fix_) + ": '#' blocks carry no time; it paces a log read with --by-fix");
    // With both ends given the message names --from.
    if (error_.empty() && s_.window() && !s_.by_fix)
        fail(std::string(s_.from_ms >= 0 ? "--from" : "--to") +
             ": '#' blocks carry no time; a window of the log's time is for a log read with --by-fix");
    if (!error_.empty()) {
        c.action = CliAction::BAD;
        c.error = error_;
        return c;
    }
    c.settings = s_;
    // Without a request the action stays at CliChoice's own default.
    if (any_request_) c.action = first_request_ == Opt::HELP ? CliAction::HELP : CliAction::VERSION;
    return c;
}

// One argument that starts with "--".
void long_option(Parser& p, const char* a, int argc, const char* const* argv, int* i) {
    std::string body = a + 2;
    // The first '=' splits, so a value may hold further ones.
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    const OptionDef* o = by_long(name);
    if (o == nullptr) return p.fail("unknown option '" + std::string(a) + "'; see nmea-replay --help");
    const std::string shown = "--" + name;
    if (eq != std::string::npos) {
        // "--quiet=1" is refused rather than taken as --quiet.
        if (o->takes == OptionDef::FLAG) return p.fail(shown + " takes no value");
        return p.take(*o, shown, true, body.substr(eq + 1));
    }
    // The next argument is the value whatever it looks like: "--port --quiet" names a device
    // "--quiet". Moving *i keeps the caller's loop from reading it again.
    if (o->takes == OptionDef::VALUE) {
        if (*i + 1 >= argc) return p.fail(shown + " needs a value");
        return p.take(*o, shown, true, argv[++*i]);
    }
    // Reached by flags and by an optional value that was left out.
    p.take(*o, shown, false, "");
}

// One argument that starts with a single '-': flags, then perhaps one
// option whose value is the rest or the next argument.
void short_options(Parser& p, const char* a, int argc, const char* const* argv, int* i) {
    // "-qn2" is -q and then -n with the value "2"; "-qn 2" takes the value from the next argument.
    for (const char* c = a + 1; *c != '\0'; ++c) {
        const OptionDef* o = by_short(*c);
        if (o == nullptr) return p.fail("unknown option '-" + std::string(1, *c) + "'; see nmea-replay --help");
        const std::string shown = std::string("-") + *c;
        if (o->takes != OptionDef::VALUE) {
            p.take(*o, shown, false, "");
            continue;
        }
        // The rest is taken as it stands, without dropping a '=': "-n=2" gives "=2", which is then
        // refused as no number.
        if (c[1] != '\0') return p.take(*o, shown, true, c + 1);
        if (*i + 1 >= argc) return p.fail(shown + " needs a value");
        return p.take(*o, shown, true, argv[++*i]);
    }
}

} // namespace

// Goes through all the arguments even after an error; finish() reports the first. Nothing is
// printed here: the caller acts on the CliChoice.
CliChoice parse_command_line(int argc, const char* const* argv, bool windows) {
    Parser p(windows);
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Must be tested before the "--" prefix below, which it would match with an empty name.
        // Afterwards "-x" is a FILE like any other.
        if (options && std::strcmp(a, "--") == 0) {
            options = false;
        } else if (options && windows && std::strcmp(a, "/?") == 0) {
            // Shown as "/?" in messages, but counted as --help, so giving both is a repeat. On
            // Linux "/?" is a path.
            p.take(*by_long("help"), "/?", false, "");
        } else if (options && a[0] == '-' && a[1] == '-') {
            long_option(p, a, argc, argv, &i);
        } else if (options && a[0] == '-' && a[1] != '\0') {
            short_options(p, a, argc, argv, &i);
        } else {
            p.file(a); // "-" alone too: standard input (app/datafile.h)
        }
    }
    return p.finish();
}

// The limits and defaults are written out in the text (64 clients, 16 outputs, 86400000 ms, 1472
// bytes), so a change to the constants or to kOptions has to be made here as well.
std::string usage_text(bool windows) {
    std::string t =
        "Usage: nmea-replay [OPTION]... [FILE]\n"
        "\n"
        "Replays FILE (default: Valtorix.dat in the current directory) out of a\n"
        "serial port, one block of sentences after another, again and again, until\n"
        "a key is pressed. A '#' in the file ends a block; carriage returns are\n"
        "dropped.\n"
        "\n"
        "  -p, --port=DEV     the port: COM1..COM9 or a device path (default COM1)\n"
        "  -b, --baud=N       line speed (default 4800); 8 data bits, no parity, 1 stop bit\n"
        "      --pause=MS     pause after each block, 0..86400000 ms (default 1200)\n"
        "  -n, --passes=N     end after N passes over the file, as after a key\n"
        "  -q, --quiet        do not echo the data; messages, marks and statistics stay\n"
        "      --keys         steering keys instead of any key ending the replay: Space\n"
        "                     pauses after a block and goes on, n (or the right arrow)\n"
        "                     sends one block while paused, + and - double and halve\n"
        "                     the speed (1/64 to 64 times), q or Esc ends; keys piped\n"
        "                     into stdin steer too\n"
        "      --no-status    no status line; by default, where stderr is a terminal and\n"
        "                     -q is given or stdout goes elsewhere, one line there shows\n"
        "                     the pass, the block or fix (k of K), the log's time, the\n"
        "                     speed, a pause and the output (a reader, clients)\n"
        "      --by-fix       FILE is a log of sentences, one a line: a block is one fix,\n"
        "                     '#' lines are comments, lines leave ended by CR LF\n"
        "      --real-time    with --by-fix: pause from fix to fix by the log's own time\n"
        "      --speed=F      as --real-time, F times as fast (0 < F <= 1000, e.g. 10, 0.5)\n"
        "      --from=HH:MM[:SS[.ss]], --to=HH:MM[:SS[.ss]]\n"
        "                     with --by-fix: send only the fixes whose time (UTC) is\n"
        "                     in this window, every pass; --from 23:50 --to 00:10\n"
        "                     goes across midnight; a window without a fix ends with 3\n"
        "      --now          move the log's UTC times and dates to now: its first fix\n"
        "                     gets the clock's time, later ones keep their distance\n"
        "                     (at --speed=2 they run twice as fast as the clock);\n"
        "                     checksums are made anew; a wrong one stays as it is\n"
        "      --only=LIST    send only these sentences: RMC,GGA (any talker), GPGSV,\n"
        "                     AIVDM, PGRME (proprietary: the full name), comma-separated\n"
        "      --drop=LIST    do not send these (wins over --only); '#' blocks and fixes\n"
        "                     left without a sentence are not sent\n";
    // take refuses --pty under Windows rules, so the Windows text leaves it out.
    if (!windows)
        t += "      --pty[=LINK]   send to a pseudo-terminal of our own;\n"
             "                     its name goes to stderr; LINK: a symbolic link to it\n";
    t += "      --tcp=[ADDR:]PORT\n"
         "                     serve TCP clients (NMEA's port: 10110);\n"
         "                     only 127.0.0.1 and ::1 unless ADDR is given: 0.0.0.0, [::]\n"
         "      --max-clients=N\n"
         "                     with --tcp: at most N clients at once (default 64)\n"
         "      --no-wait      with --tcp, --tcp-connect: start at once; by default the\n"
         "                     first block waits for the first client or connection\n"
         "                     (a server's mode line ends ',wait')\n"
         "      --udp=HOST:PORT\n"
         "                     send each block as one UDP datagram to HOST (an address\n"
         "                     or a name, looked up at the start and when sending fails)\n"
         "      --udp-size=BYTES\n"
         "                     with --udp: the most one datagram carries (default 1472);\n"
         "                     a longer block is cut between lines\n"
         "      --tcp-connect=HOST:PORT\n"
         "                     connect to a TCP server and send it the blocks; tried\n"
         "                     again from 1 s to 30 s apart while it is not there\n";
    t += "  -h, --help         this text\n"
         "  -V, --version      the version\n"
         "\n";
    // Two full wordings instead of patched words, as the lines break at different places once ptys
    // and links are named.
    t += windows ? "The outputs (-p, --tcp, --tcp-connect, --udp) may each come again and\n"
                   "mix, up to 16, each port and address once: every block goes whole to\n"
                   "each. The ports keep the pace; one that holds a block 2 s past its time\n"
                   "leaves it until it has caught up. The exit status is the first\n"
                   "output's; 3 only when no output took a block.\n"
                 : "The outputs (-p, --pty, --tcp, --tcp-connect, --udp) may each come again\n"
                   "and mix, up to 16, each port, link and address once: every block goes\n"
                   "whole to each. Ports and ptys keep the pace; one that holds a block 2 s\n"
                   "past its time leaves it until it has caught up. The exit status is the\n"
                   "first output's; 3 only when no output took a block.\n";
    t += "\n";
    // Keys, signals and exit codes differ by system. The status -9 on Windows appears as 247 on
    // Linux, where a process passes on just the low eight bits: 256 - 9 = 247.
    if (windows) {
        t += "The port: COM1 is \\\\.\\COM1; set COM1=COM7 to send to another port,\n"
             "or name it: --port COM12.\n"
             "\n"
             "Keys: any key that gives a character ends the replay after the current\n"
             "pause. Ctrl+C and Ctrl+Break end the program at once.\n"
             "\n"
             "Exit status (%ERRORLEVEL%):\n"
             "  0    the port was closed\n"
             "  1    the data file could not be opened\n"
             "  2    a command line that was not understood\n"
             "  3    not one block with data was taken (every mark was -)\n"
             "  -9   the port could not be closed (it never opened)\n"
             "  255  ended by Ctrl+C or Ctrl+Break\n"
             "Where more than one applies, the first of 255, 1, -9, 3 is the status.\n";
    } else {
        t += "FILE may be - (standard input) or a FIFO: read as it is written, it plays\n"
             "one pass (-n above 1 is refused); with -, keys come from /dev/tty.\n"
             "\n"
             "The port: COM1..COM9 are named by the variables of the same name, e.g.\n"
             "COM1=/dev/ttyUSB0; without one COM1 is /dev/ttyS0, on many machines the\n"
             "system console: name your port. A port that is not there yet is waited for.\n"
             "\n"
             "Keys: any key that gives a character ends the replay after the current\n"
             "pause. Ctrl+C, Ctrl+\\, SIGTERM and SIGHUP end the program at once;\n"
             "Ctrl+Z suspends it where the shell can resume it.\n"
             "\n"
             "Exit status:\n"
             "  0    the port was closed\n"
             "  1    the data file could not be opened\n"
             "  2    a command line that was not understood (nothing was opened)\n"
             "  3    not one block with data was taken (every mark was -)\n"
             "  247  the port could not be closed (it never opened)\n"
             "  255  ended by Ctrl+C, Ctrl+\\, SIGTERM or SIGHUP\n"
             "Where more than one applies, the first of 255, 1, 247, 3 is the status.\n";
    }
    // Common to both systems again, so it follows the branches.
    t += "\n"
         "Messages on the console are in German; the same failures are explained\n"
         "in English on stderr. See the manual page, nmea-replay(1).\n";
    return t;
}

std::string version_text() { return std::string("nmea-replay ") + NMEA_REPLAY_VERSION + "\n"; }

// Only the error text is filtered, since it may quote arguments; utf8 is handed on to the filter.
// The result ends with its newline, ready to be written.
std::string usage_error_text(const std::string& error, bool utf8) {
    // A name would reach the terminal with its commands: the same stand-ins as every English line.
    return "nmea-replay: " + console_safe_text(error, utf8) + "\n";
}

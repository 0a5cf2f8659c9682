// Installing like a Linux tool: the install rules, the Debian package made by
// cpack, the installed program run from a scratch root, the bash completion
// and the man page.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "tests/null_modem.h"
#include "tests/replay_run.h"

using namespace testpty;

namespace {

const std::string kBuild = BUILD_DIR;

bool exists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

std::string output_of(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    if (rc != 0) out += "\n(exit " + std::to_string(rc) + ")";
    return out;
}

const char* const kFiles[] = {"bin/nmea-replay", "share/man/man1/nmea-replay.1.gz",
                              "share/doc/nmea-replay/examples/Valtorix.dat", "share/doc/nmea-replay/copyright",
                              "share/doc/nmea-replay/changelog.gz", "lib/systemd/system/nmea-replay@.service",
                              "share/bash-completion/completions/nmea-replay"};

// Builds the .deb into out and returns its path ("" when cpack failed; log says why).
std::string make_deb(const TempDir& out, std::string& log) {
    log = output_of("cpack --config '" + kBuild + "/CPackConfig.cmake' -G DEB -B '" + out.path + "' 2>&1");
    std::string deb = output_of("ls '" + out.path + "'/*.deb 2>/dev/null");
    if (deb.find(".deb") == std::string::npos) return "";
    return deb.substr(0, deb.find('\n'));
}

TEST(Install, HonoursPrefixAndDestdir) {
    TempDir root;
    std::string cmd = "DESTDIR='" + root.path + "' cmake --install '" + kBuild + "' --prefix /opt/nr >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char* f : kFiles) EXPECT_TRUE(exists(root.path + "/opt/nr/" + f)) << f;
}

TEST(Package, DebInstallsIntoAScratchRootAndTheInstalledProgramReplays) {
    if (!have("dpkg-deb")) GTEST_SKIP() << "needs dpkg-deb: install the Debian package dpkg";
    TempDir out;
    std::string log;
    std::string deb = make_deb(out, log);
    ASSERT_NE(deb, "") << log;
    EXPECT_EQ(output_of("dpkg-deb -f '" + deb + "' Package"), "nmea-replay\n");
    EXPECT_NE(output_of("dpkg-deb -f '" + deb + "' Depends").find("libc6"), std::string::npos);

    TempDir root;
    ASSERT_EQ(std::system(("dpkg-deb -x '" + deb + "' '" + root.path + "'").c_str()), 0);
    for (const char* f : kFiles) EXPECT_TRUE(exists(root.path + "/usr/" + f)) << f;

    ReplayRun r;
    ASSERT_EQ(std::system(("cp '" + root.path + "/usr/share/doc/nmea-replay/examples/Valtorix.dat' '" + r.dir.path + "/'").c_str()), 0);
    r.start(root.path + "/usr/bin/nmea-replay");
    ASSERT_TRUE(r.see("+", 2)) << r.text;
    r.key();
    EXPECT_EQ(r.finish(), 0) << r.text;
    EXPECT_EQ(r.text.rfind("COM device initialisiert: COM1:4800,n,8,1\n$GPGGA,", 0), 0u) << r.text;
    EXPECT_EQ(r.wire_bytes().rfind("$GPGGA,", 0), 0u);
}

// Errors and warnings only; lintian's own note about running as root is neither.
TEST(Package, LintianFindsNoErrorAndNoWarning) {
    if (!have("lintian")) GTEST_SKIP() << "needs lintian: install the Debian package lintian";
    TempDir out;
    std::string log;
    std::string deb = make_deb(out, log);
    ASSERT_NE(deb, "") << log;
    std::string report = output_of("lintian '" + deb + "' 2>&1");
    std::string bad;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        std::string line = report.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0 || line.rfind("(exit", 0) == 0) bad += line + "\n";
        at = end == std::string::npos ? report.size() : end + 1;
    }
    EXPECT_EQ(bad, "") << report;
}

TEST(Package, BinaryIsHardened) {
    if (!have("readelf")) GTEST_SKIP() << "needs readelf: install the Debian package binutils";
    const std::string bin = "'" + kBuild + "/nmea-replay'";
    EXPECT_NE(output_of("readelf -h " + bin).find("DYN (Position-Independent"), std::string::npos) << "not PIE";
    std::string dyn = output_of("readelf -d " + bin);
    EXPECT_NE(dyn.find("BIND_NOW"), std::string::npos) << "not bound at start (-z now)";
    EXPECT_NE(output_of("readelf -l " + bin).find("GNU_RELRO"), std::string::npos) << "no relro";
    std::string syms = output_of("readelf -W --dyn-syms " + bin);
    EXPECT_NE(syms.find("__stack_chk_fail"), std::string::npos) << "no stack protector";
    if (std::string(BUILD_TYPE) != "Debug") { // fortify needs an optimising build
        EXPECT_NE(syms.find("__snprintf_chk"), std::string::npos) << "not fortified";
    }
}

// The unit as systemd reads it, an instance of it included; ExecStart is
// pointed at the build here (verify checks that it exists) and must be the
// package's own path in the file.
TEST(Unit, SystemdVerifiesTheTemplateAndAnInstance) {
    if (!have("systemd-analyze")) GTEST_SKIP() << "needs systemd-analyze: install the Debian package systemd";
    const std::string unit = SOURCE_DIR "/docs/nmea-replay@.service";
    std::string text = output_of("cat '" + unit + "'");
    EXPECT_NE(text.find("\nExecStart=/usr/bin/nmea-replay\n"), std::string::npos);
    for (const char* line : {"\nEnvironment=COM1=/dev/%i\n", "\nWorkingDirectory=/srv/nmea/%i\n",
                             "\nWantedBy=dev-%i.device\n", "\nStandardError=journal\n", "\nStandardInput=null\n",
                             "\nSuccessExitStatus=255\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("BindsTo="), std::string::npos) << "an unplug would stop it for good";
    TempDir dir;
    ASSERT_EQ(std::system(("sed 's|^ExecStart=/usr/bin/nmea-replay|ExecStart=" + kBuild + "/nmea-replay|' '" + unit +
                           "' > '" + dir.path + "/nmea-replay@.service'").c_str()), 0);
    for (const char* name : {"nmea-replay@.service", "nmea-replay@ttyUSB0.service"})
        EXPECT_EQ(output_of("cd '" + dir.path + "' && systemd-analyze verify --man=no '" + dir.path + "/" + name + "' 2>&1"), "")
            << name;
}

// The bash completion, as bash calls it: COMP_WORDS split as readline splits
// the line ('=' is a word of its own), the function that `complete -p`
// names, and what it leaves in COMPREPLY. Run in a scratch directory that
// holds one data file.
struct CompletionCase {
    std::vector<std::string> words; // after "nmea-replay"; the last is being completed
    std::vector<std::string> want;  // exactly these (sorted), or with `some` at least these
    bool some;
    std::vector<std::string> never;
};

std::vector<std::string> completions(const TempDir& dir, const std::vector<std::string>& words, std::string& err) {
    const std::string driver = dir.file("complete.sh");
    dir.write("complete.sh",
              "source '" SOURCE_DIR "/packaging/bash-completion/nmea-replay' || exit 3\n"
              "fn=$(complete -p nmea-replay | sed -n 's/.*-F \\([^ ]*\\).*/\\1/p')\n"
              "[ -n \"$fn\" ] || { echo 'nmea-replay has no completion function' >&2; exit 4; }\n"
              "COMP_WORDS=(nmea-replay \"$@\"); COMP_CWORD=$#\n"
              "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
              "\"$fn\" nmea-replay \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\" || exit 5\n"
              "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    std::string cmd = "cd '" + dir.path + "' && bash --norc --noprofile '" + driver + "'";
    for (const std::string& w : words) cmd += " '" + w + "'";
    std::string out = output_of(cmd + " 2>&1");
    std::vector<std::string> got;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (end > at) got.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    if (out.find("(exit") != std::string::npos) err = out;
    std::sort(got.begin(), got.end());
    return got;
}

TEST(BashCompletion, CompletesOptionsPortsSpeedsAndFiles) {
    if (!have("bash")) GTEST_SKIP() << "needs bash: install the Debian package bash";
    TempDir dir;
    dir.write("track.dat", "$GPGGA#\n");
    const std::string track = dir.file("track.dat"), t = dir.file("t");
    const std::vector<std::string> kComs = {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9"};
    const CompletionCase cases[] = {
        {{"--ba"}, {"--baud"}, false, {}},
        {{"--pa"}, {"--passes", "--pause"}, false, {}},
        {{"-"}, {"-p", "--port", "-b", "--baud", "--pause", "-n", "--passes", "-q", "--quiet", "--pty", "--pty=", "-h",
                 "--help", "-V", "--version"}, true, {}},
        // An option given is not offered again, and --port and --pty exclude each other.
        {{"--port", "COM2", "--p"}, {"--passes", "--pause"}, false, {}},
        {{"--pty", "-b", "9600", "--p"}, {"--passes", "--pause"}, false, {}},
        {{"--baud", ""}, {"4800", "38400", "115200"}, true, {"COM1", "track.dat"}},
        {{"-b", "1"}, {"115200", "1200", "19200"}, false, {}},
        {{"-qb", ""}, {"4800", "38400"}, true, {"track.dat"}},
        {{"-p", "/dev/pt"}, {"/dev/ptmx", "/dev/pts"}, true, {}},
        {{"--port", "=", "/dev/pt"}, {"/dev/ptmx", "/dev/pts"}, true, {}},
        {{"--port", "CO"}, kComs, false, {}},
        {{"--port", ""}, {"COM1", "COM9"}, true, {"/dev/tty", "/dev/tty0", "/dev/tty1", "track.dat"}},
        {{"-pCOM"}, {"-pCOM1", "-pCOM9"}, true, {"COM1"}},
        {{"--pty", "=", t}, {track}, false, {}},
        {{"--pty=" + t}, {"--pty=" + track}, false, {}}, // '=' taken out of COMP_WORDBREAKS
        {{"-q", t}, {track}, false, {}},
        {{"-n", "2", "tr"}, {"track.dat"}, false, {}},
        {{"-n", ""}, {}, false, {}}, // a count: no file names
        {{"--", "--ba"}, {}, false, {}}, // after "--" only files
    };
    for (const CompletionCase& c : cases) {
        std::string label = "nmea-replay";
        for (const std::string& w : c.words) label += " [" + w + "]";
        std::string err;
        std::vector<std::string> got = completions(dir, c.words, err);
        ASSERT_EQ(err, "") << label;
        std::string shown;
        for (const std::string& g : got) shown += g + " ";
        if (c.some) {
            for (const std::string& w : c.want)
                EXPECT_TRUE(std::find(got.begin(), got.end(), w) != got.end()) << label << " lacks " << w << ": " << shown;
        } else {
            std::vector<std::string> want = c.want;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << label << ": " << shown;
        }
        for (const std::string& n : c.never)
            EXPECT_TRUE(std::find(got.begin(), got.end(), n) == got.end()) << label << " offers " << n;
    }
}

TEST(ManPage, LintsClean) {
    const std::string page = SOURCE_DIR "/docs/nmea-replay.1";
    if (!have("mandoc") && !have("groff")) GTEST_SKIP() << "needs mandoc or groff: install the Debian package mandoc";
    if (have("mandoc")) {
        EXPECT_EQ(output_of("mandoc -Tlint '" + page + "' 2>&1"), "");
    }
    if (have("groff")) {
        EXPECT_EQ(output_of("groff -man -ww -z '" + page + "' 2>&1"), "");
    }
}

} // namespace

// Installing like a Linux tool: the install rules, the Debian package made by
// cpack, the installed program run from a scratch root, the bash completion
// and the man page.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <sstream>

#include <sys/stat.h>

#include "tests/null_modem.h"
#include "tests/replay_run.h"

using namespace testpty;

namespace {

const std::string kBuild = BUILD_DIR;

bool exists(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0; // a link counts, wherever it leads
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

// What every install holds, below its prefix; the unit only where asked
// (kUnit).
const char* const kFiles[] = {"bin/nmea-replay", "share/man/man1/nmea-replay.1.gz", "share/nmea-replay/Valtorix.dat",
                              "share/doc/nmea-replay/examples/Valtorix.dat", "share/doc/nmea-replay/copyright",
                              "share/doc/nmea-replay/changelog.gz", "share/bash-completion/completions/nmea-replay"};
const char* const kUnit = "lib/systemd/system/nmea-replay@.service";
const std::string kSample = SOURCE_DIR "/examples/Valtorix.dat";

bool same_bytes(const std::string& a, const std::string& b) {
    return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

// The files left below root: "" when nothing but directories is there.
std::string files_below(const std::string& root) {
    return output_of("cd '" + root + "' && find . ! -type d | sort");
}

// Builds the .deb into out and returns its path ("" when cpack failed; log says why).
std::string make_deb(const TempDir& out, std::string& log) {
    log = output_of("cpack --config '" + kBuild + "/CPackConfig.cmake' -G DEB -B '" + out.path + "' 2>&1");
    std::string deb = output_of("ls '" + out.path + "'/*.deb 2>/dev/null");
    if (deb.find(".deb") == std::string::npos) return "";
    return deb.substr(0, deb.find('\n'));
}

// The cmake install under the package's prefix and another one: the unit
// only under /usr (one under /usr/local would shadow the package's), the
// sample data also reached through the doc directory, and the manifest's
// list taking all of it away again, as the README says.
TEST(Install, HonoursPrefixAndDestdirAndIsUndoneByItsManifest) {
    struct Case { const char* prefix; bool unit; };
    for (const Case& c : {Case{"/opt/nr", false}, Case{"/usr", true}}) {
        SCOPED_TRACE(c.prefix);
        TempDir root;
        std::string cmd = "DESTDIR='" + root.path + "' cmake --install '" + kBuild + "' --prefix " + c.prefix + " 2>&1";
        std::string log = output_of(cmd);
        ASSERT_EQ(log.find("(exit"), std::string::npos) << log;
        const std::string at = root.path + c.prefix + "/";
        for (const char* f : kFiles) EXPECT_TRUE(exists(at + f)) << f;
        EXPECT_TRUE(same_bytes(at + "share/doc/nmea-replay/examples/Valtorix.dat", kSample));
        EXPECT_EQ(exists(at + kUnit), c.unit) << log;
        if (c.unit) {
            EXPECT_NE(output_of("cat '" + at + kUnit + "'").find("\nExecStart=/usr/bin/nmea-replay "), std::string::npos);
        }
        // DESTDIR is not in the manifest: the staged copy is below root.
        ASSERT_EQ(std::system(("sed 's|^|" + root.path + "|' '" + kBuild + "/install_manifest.txt' | xargs rm").c_str()), 0);
        EXPECT_EQ(files_below(root.path), "");
        // and the program's own directories, as the README says
        ASSERT_EQ(std::system(("sed 's|^|" + root.path + "|' '" + kBuild +
                               "/install_manifest.txt' | xargs -n1 dirname | grep /nmea-replay | sort -ru | xargs -r rmdir")
                                  .c_str()), 0);
        EXPECT_EQ(output_of("cd '" + root.path + "' && find . -name '*nmea-replay*' | sort"), "");
    }
}

// Asked for, the unit goes under any prefix and runs the program from there.
TEST(Install, UnitUnderAnotherPrefixOnlyWhenAskedAndThenPointedThere) {
    TempDir build, root;
    std::string log = output_of("cmake -S '" SOURCE_DIR "' -B '" + build.path +
                                "' -DNMEA_REPLAY_TESTS=OFF -DNMEA_REPLAY_INSTALL_UNIT=ON 2>&1 && DESTDIR='" + root.path +
                                "' cmake --install '" + build.path + "' --component service --prefix /usr/local 2>&1");
    ASSERT_EQ(log.find("(exit"), std::string::npos) << log;
    std::string unit = output_of("cat '" + root.path + "/usr/local/" + kUnit + "' 2>&1");
    EXPECT_NE(unit.find("\nExecStart=/usr/local/bin/nmea-replay --port="), std::string::npos) << unit;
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
    EXPECT_TRUE(exists(root.path + "/usr/" + kUnit));
    // Slim images drop /usr/share/doc: the sample data must not live there.
    EXPECT_TRUE(same_bytes(root.path + "/usr/share/nmea-replay/Valtorix.dat", kSample));
    EXPECT_EQ(output_of("find '" + root.path + "/usr/share/doc' -type f -name Valtorix.dat"), "");

    ReplayRun r;
    ASSERT_EQ(std::system(("cp '" + root.path + "/usr/share/nmea-replay/Valtorix.dat' '" + r.dir.path + "/'").c_str()), 0);
    r.start(root.path + "/usr/bin/nmea-replay");
    ASSERT_TRUE(r.see("+", 2)) << r.text;
    r.key();
    EXPECT_EQ(r.finish(), 0) << r.text;
    EXPECT_EQ(r.text.rfind("COM device initialisiert: COM1:4800,n,8,1\n$GPGGA,", 0), 0u) << r.text;
    EXPECT_EQ(r.wire_bytes().rfind("$GPGGA,", 0), 0u);
}

// The maintainer scripts are in the package, executable, and parse.
TEST(Package, DebHoldsMaintainerScriptsThatParse) {
    if (!have("dpkg-deb")) GTEST_SKIP() << "needs dpkg-deb: install the Debian package dpkg";
    TempDir out, control;
    std::string log;
    std::string deb = make_deb(out, log);
    ASSERT_NE(deb, "") << log;
    ASSERT_EQ(std::system(("dpkg-deb -e '" + deb + "' '" + control.path + "/DEBIAN'").c_str()), 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        const std::string path = control.path + "/DEBIAN/" + script;
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << script;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << script;
        EXPECT_EQ(output_of("head -1 '" + path + "'"), "#!/bin/sh\n") << script;
        EXPECT_EQ(output_of("sh -n '" + path + "' 2>&1"), "") << script;
    }
}

// What the scripts ask of systemd for each thing dpkg does, with and without
// a running systemd, against stand-ins of systemctl and the Debian helpers
// in a mount namespace whose /run and /etc/systemd/system are its own (so a
// purge here cannot touch this machine's enable links).
TEST(Package, MaintainerScriptsTellSystemdWhatDpkgDoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace here (unshare -m)";
    if (!exists("/etc/systemd/system")) GTEST_SKIP() << "needs /etc/systemd/system: install the Debian package systemd";
    struct Case { const char* script; const char* args; bool systemd; const char* calls; };
    const Case cases[] = {
        {"postinst", "configure", true, "systemctl --system daemon-reload\n"},
        {"postinst", "configure 0.9.0", true,
         "systemctl --system daemon-reload\ndeb-systemd-invoke try-restart nmea-replay@*.service\n"},
        {"prerm", "remove", true, "deb-systemd-invoke stop nmea-replay@*.service\n"},
        {"prerm", "upgrade 1.0.1", true, ""},
        {"postrm", "remove", true, "systemctl --system daemon-reload\n"},
        {"postrm", "upgrade 1.0.1", true, ""},
        {"postrm", "purge", true, "deb-systemd-helper purge nmea-replay@.service\nsystemctl --system daemon-reload\n"},
        {"postinst", "configure", false, ""},
        {"postinst", "configure 0.9.0", false, ""},
        {"prerm", "remove", false, ""},
        {"postrm", "remove", false, ""},
        {"postrm", "purge", false, "deb-systemd-helper purge nmea-replay@.service\n"},
    };
    TempDir bin;
    for (const char* tool : {"systemctl", "deb-systemd-invoke", "deb-systemd-helper"})
        bin.write(tool, "#!/bin/sh\necho \"${0##*/} $*\" >>\"$CALLS\"\n");
    ASSERT_EQ(std::system(("chmod 755 '" + bin.path + "'/*").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + c.args + (c.systemd ? " (systemd)" : " (no systemd)"));
        TempDir log;
        // An instance enabled as systemctl enable makes it, and one link
        // that is not ours beside it: a purge takes exactly the first.
        std::string inside =
            "mount -t tmpfs none /run && mount -t tmpfs none /etc/systemd/system && " +
            std::string(c.systemd ? "mkdir -p /run/systemd/system && " : "") +
            "mkdir /etc/systemd/system/dev-ttyUSB0.device.wants /etc/systemd/system/multi-user.target.wants && "
            "ln -s /usr/lib/systemd/system/nmea-replay@.service "
            "/etc/systemd/system/dev-ttyUSB0.device.wants/nmea-replay@ttyUSB0.service && "
            "ln -s /usr/lib/systemd/system/other.service /etc/systemd/system/multi-user.target.wants/other.service && "
            "CALLS='" + log.file("calls") + "' PATH='" + bin.path + ":/usr/sbin:/usr/bin:/sbin:/bin' sh -e '" SOURCE_DIR
            "/packaging/" + c.script + "' " + c.args + " && cd /etc/systemd/system && find . | sort";
        std::string links = output_of("unshare -m sh -c \"" + inside + "\" 2>&1");
        EXPECT_EQ(output_of("cat '" + log.file("calls") + "' 2>/dev/null || true"), c.calls);
        const bool purged = std::string(c.args) == "purge";
        EXPECT_EQ(links, std::string(".\n") + (purged ? "" : "./dev-ttyUSB0.device.wants\n./dev-ttyUSB0.device.wants/nmea-replay@ttyUSB0.service\n") +
                             "./multi-user.target.wants\n./multi-user.target.wants/other.service\n");
    }
}

// dpkg itself installs, removes and purges the package in a scratch root
// (its scripts run outside it with DPKG_ROOT, as for an image being built),
// with two instances enabled by systemctl: after the purge no unit, no
// enable link and no program are left.
TEST(Package, InstallRemovePurgeInAScratchRootLeavesNothing) {
    if (!have("dpkg")) GTEST_SKIP() << "needs dpkg: install the Debian package dpkg";
    if (!have("systemctl")) GTEST_SKIP() << "needs systemctl: install the Debian package systemd";
    TempDir out, root;
    std::string log;
    std::string deb = make_deb(out, log);
    ASSERT_NE(deb, "") << log;
    ASSERT_EQ(std::system(("mkdir -p '" + root.path + "/var/lib/dpkg/info' '" + root.path + "/var/lib/dpkg/updates' '" +
                           root.path + "/etc/systemd/system' && touch '" + root.path + "/var/lib/dpkg/status'").c_str()), 0);
    const std::string dpkg = "dpkg --root='" + root.path + "' --force-script-chrootless --force-depends ";
    log = output_of(dpkg + "-i '" + deb + "' 2>&1");
    ASSERT_EQ(log.find("(exit"), std::string::npos) << log;
    EXPECT_TRUE(exists(root.path + "/usr/" + kUnit));
    const std::string by_id = "serial-by\\x2did-usb\\x2dFTDI_FT232R_A1\\x2dif00\\x2dport0";
    for (const std::string& instance : {std::string("ttyUSB0"), by_id}) {
        std::string out = output_of("systemctl --root='" + root.path + "' enable 'nmea-replay@" + instance + ".service' 2>&1");
        EXPECT_TRUE(exists(root.path + "/etc/systemd/system/dev-" + instance + ".device.wants/nmea-replay@" + instance + ".service")) << out;
    }
    log = output_of(dpkg + "-r nmea-replay 2>&1");
    ASSERT_EQ(log.find("(exit"), std::string::npos) << log;
    EXPECT_FALSE(exists(root.path + "/usr/" + kUnit));
    EXPECT_FALSE(exists(root.path + "/usr/bin/nmea-replay"));
    log = output_of(dpkg + "-P nmea-replay 2>&1");
    ASSERT_EQ(log.find("(exit"), std::string::npos) << log;
    EXPECT_EQ(output_of("cd '" + root.path + "' && find etc usr 2>/dev/null | sort"), "etc\netc/systemd\netc/systemd/system\n");
    EXPECT_NE(output_of("dpkg --root='" + root.path + "' -s nmea-replay 2>&1").find("is not installed"), std::string::npos);
}

// The settings files are the administrator's: conffiles, kept over upgrades
// and gone on purge; the tools it works with are suggested.
TEST(Package, ShipsTheUnitsSettingsAsConffilesAndSuggestsItsPartners) {
    if (!have("dpkg-deb")) GTEST_SKIP() << "needs dpkg-deb: install the Debian package dpkg";
    TempDir out;
    std::string log;
    std::string deb = make_deb(out, log);
    ASSERT_NE(deb, "") << log;
    EXPECT_EQ(output_of("dpkg-deb --ctrl-tarfile '" + deb + "' | tar -xO ./conffiles 2>&1"),
              "/etc/default/nmea-replay\n/etc/nmea-replay/example.conf\n");
    EXPECT_EQ(output_of("dpkg-deb -f '" + deb + "' Suggests 2>&1"), "socat, gpsd, bash-completion\n");
    const std::string listing = output_of("dpkg-deb -c '" + deb + "' 2>&1");
    for (const char* f : {"./etc/default/nmea-replay", "./etc/nmea-replay/example.conf"})
        EXPECT_NE(listing.find(f), std::string::npos) << f << "\n" << listing;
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

// Instances as users name them: a kernel name, and a stable by-id link
// escaped by systemd-escape --path (without the leading dev-).
const char* const kInstances[] = {"nmea-replay@ttyUSB0.service",
                                  "nmea-replay@serial-by\\x2did-usb\\x2dFTDI_FT232R_A1\\x2dif00\\x2dport0.service"};

// The unit as systemd reads it, the template and its instances; ExecStart is
// pointed at the build here (verify checks that it exists) and must be the
// package's own path in the file.
TEST(Unit, SystemdVerifiesTheTemplateAndItsInstances) {
    if (!have("systemd-analyze")) GTEST_SKIP() << "needs systemd-analyze: install the Debian package systemd";
    const std::string unit = SOURCE_DIR "/docs/nmea-replay@.service";
    std::string text = output_of("cat '" + unit + "'");
    // The port by its path below /dev (%I undoes the escaping), the data by
    // argument (no WorkingDirectory: a missing /srv/nmea/<port> is the
    // program's to explain), no echo in the journal, and the device's life.
    for (const char* line : {"\nExecStart=/usr/bin/nmea-replay --port=/dev/%I --quiet $NMEA_REPLAY_OPTIONS ${NMEA_REPLAY_FILE}\n",
                             "\nEnvironment=NMEA_REPLAY_FILE=/srv/nmea/%i/Valtorix.dat\n",
                             "\nEnvironmentFile=-/etc/default/nmea-replay\n", "\nEnvironmentFile=-/etc/nmea-replay/%i.conf\n",
                             "\nBindsTo=dev-%i.device\n", "\nAfter=dev-%i.device\n", "\nWantedBy=dev-%i.device\n",
                             "\nDeviceAllow=/dev/%I rw\n", "\nStandardOutput=journal\n", "\nStandardError=journal\n",
                             "\nStandardInput=null\n", "\nSuccessExitStatus=255\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("WorkingDirectory="), std::string::npos) << "a missing directory would be systemd's 200/CHDIR";
    TempDir dir;
    ASSERT_EQ(std::system(("sed 's|^ExecStart=/usr/bin/nmea-replay|ExecStart=" + kBuild + "/nmea-replay|' '" + unit +
                           "' > '" + dir.path + "/nmea-replay@.service'").c_str()), 0);
    std::vector<std::string> names = {"nmea-replay@.service"};
    names.insert(names.end(), std::begin(kInstances), std::end(kInstances));
    for (const std::string& name : names)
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
        {{"--only", "G"}, {"GGA", "GLL", "GNS", "GSA", "GST", "GSV"}, false, {}},
        {{"--now", "--only=RMC", "--"}, {"--drop"}, true, {"--now", "--only"}},
        {{"-"}, {"-p", "--port", "-b", "--baud", "--pause", "-n", "--passes", "-q", "--quiet", "--pty", "--pty=", "--tcp",
                 "--max-clients", "--udp", "--udp-size", "--tcp-connect", "-h", "--help", "-V", "--version"}, true, {}},
        // An option given is not offered again, but the outputs come again and mix.
        {{"--port", "COM2", "--p"}, {"--passes", "--pause", "--port", "--pty", "--pty="}, false, {}},
        {{"--pty", "-b", "9600", "--p"}, {"--passes", "--pause", "--port", "--pty", "--pty="}, false, {}},
        {{"--tcp", "10110", "--p"}, {"--passes", "--pause", "--port", "--pty", "--pty="}, false, {}},
        {{"-p", "COM2", "--udp", "127.0.0.1:10110", "--t"}, {"--tcp", "--tcp-connect"}, false, {}},
        // The server's and the datagrams' own options, only with one of them.
        {{"--tcp", "10110", "--m"}, {"--max-clients"}, false, {}},
        {{"--udp", "127.0.0.1:10110", "--u"}, {"--udp", "--udp-size"}, false, {}},
        {{"--port", "COM2", "--m"}, {}, false, {}},
        {{"--pty", "--tcp-connect", "127.0.0.1:10110", "--u"}, {"--udp"}, false, {}},
        {{"--tcp-connect", ""}, {"127.0.0.1:10110", "[::1]:10110"}, false, {}},
        {{"--tcp", ""}, {"10110", "0.0.0.0:10110"}, true, {"track.dat"}},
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
        {{"--by"}, {"--by-fix"}, false, {}},
        {{"--by-fix", "--re"}, {"--real-time"}, false, {}},
        {{"--by-fix", "--speed", ""}, {"10", "0.5", "1000"}, true, {"track.dat"}},
        {{"--by-fix", "--speed=1"}, {"--speed=10", "--speed=100", "--speed=1000"}, false, {}},
        {{"--by-fix", "--speed", "2", "--by"}, {}, false, {}},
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

// The exposure systemd-analyze security gives the installed unit's
// instances, 0.7 or less ("SAFE"), with the device access on just the
// instance's device, by-id links resolved from the instance name.
TEST(Unit, InstalledUnitRatesOKInSystemdsSecurityReview) {
    if (!have("systemd-analyze")) GTEST_SKIP() << "needs systemd-analyze: install the Debian package systemd";
    if (!have("dpkg-deb")) GTEST_SKIP() << "needs dpkg-deb: install the Debian package dpkg";
    TempDir out, root;
    std::string log;
    std::string deb = make_deb(out, log);
    ASSERT_NE(deb, "") << log;
    ASSERT_EQ(std::system(("dpkg-deb -x '" + deb + "' '" + root.path + "'").c_str()), 0);
    const std::string devices[] = {"/dev/ttyUSB0:rw", "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0:rw"};
    for (size_t i = 0; i < std::size(kInstances); ++i) {
        const std::string name = kInstances[i];
        std::string report = output_of("systemd-analyze security --offline=true --no-pager '" + root.path +
                                       "/usr/lib/systemd/system/" + name + "' 2>&1");
        size_t at = report.find("Overall exposure level for " + name + ": ");
        ASSERT_NE(at, std::string::npos) << report;
        double level = std::atof(report.c_str() + at + std::strlen("Overall exposure level for : ") + name.size());
        EXPECT_LE(level, 0.7) << report;
        EXPECT_NE(report.find("Service has a device ACL with some special devices: char-rtc:r " + devices[i]),
                  std::string::npos) << report;
    }
}

// An environment file as systemd reads it: NAME=value lines, blank lines
// and '#' or ';' comments skipped, a value in double or single quotes
// without them; later lines win.
void read_environment_file(const std::string& text, std::map<std::string, std::string>* env) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#' || line[start] == ';') continue;
        const size_t eq = line.find('=', start);
        if (eq == std::string::npos) continue;
        std::string name = line.substr(start, eq - start), value = line.substr(eq + 1);
        name.erase(name.find_last_not_of(" \t") + 1);
        value.erase(0, value.find_first_not_of(" \t") == std::string::npos ? value.size() : value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        (*env)[name] = value;
    }
}

// The unit's ExecStart for an instance as systemd makes it: %i and %I, its
// Environment= first, then each EnvironmentFile= in order (files maps the
// unit's paths to the test's; a '-' one that is not there is skipped), "$NAME"
// split into words at spaces (none when empty), "${NAME}" one word.
std::vector<std::string> unit_command(const std::string& instance, const std::map<std::string, std::string>& files) {
    const std::string unit = output_of("cat '" SOURCE_DIR "/docs/nmea-replay@.service'");
    auto specifiers = [&](std::string s) {
        for (const char* spec : {"%i", "%I"})
            for (size_t at; (at = s.find(spec)) != std::string::npos;) s.replace(at, 2, instance);
        return s;
    };
    std::map<std::string, std::string> env;
    std::vector<std::string> words;
    std::istringstream in(unit);
    for (std::string line; std::getline(in, line);) {
        line = specifiers(line);
        if (line.rfind("Environment=", 0) == 0) {
            read_environment_file(line.substr(12), &env);
        } else if (line.rfind("EnvironmentFile=", 0) == 0) {
            std::string path = line.substr(16);
            if (path[0] == '-') path.erase(0, 1);
            auto f = files.find(path);
            if (f != files.end() && exists(f->second)) read_environment_file(output_of("cat '" + f->second + "'"), &env);
        } else if (line.rfind("ExecStart=", 0) == 0) {
            std::istringstream cmd(line.substr(10));
            for (std::string w; cmd >> w;) {
                if (w.size() > 3 && w.compare(0, 2, "${") == 0 && w.back() == '}') {
                    words.push_back(env[w.substr(2, w.size() - 3)]);
                } else if (w.size() > 1 && w[0] == '$') {
                    std::istringstream split(env[w.substr(1)]);
                    for (std::string part; split >> part;) words.push_back(part);
                } else {
                    words.push_back(w);
                }
            }
        }
    }
    return words;
}

// The unit's own command line, run as systemd runs it: stdin /dev/null, no
// terminal, stdout and stderr to the journal (pipes here), the port a pty
// named by --port alone (COM1 unset). The journal gets the marks and each
// pass's statistics but never the data; a missing data directory is the
// program's to explain, with status 1 (then systemd tries again).
TEST(Unit, ItsCommandLineFeedsThePortAndKeepsTheDataOutOfTheJournal) {
    const std::string program = kBuild + "/nmea-replay";
    if (output_of("'" + program + "' --help 2>&1").find("--port") == std::string::npos)
        GTEST_SKIP() << "this nmea-replay has no --port: the unit's command line needs --port, --quiet and FILE";
    const std::vector<std::string> words = unit_command("ttyUSB0", {});
    ASSERT_GE(words.size(), 2u);
    struct Case { bool data; int status; };
    for (const Case& c : {Case{true, 255}, Case{false, 1}}) {
        SCOPED_TRACE(c.data ? "data file there" : "data directory missing");
        ReplayRun r;
        const std::string srv = r.dir.path + "/srv";
        if (c.data) {
            ASSERT_EQ(std::system(("mkdir -p '" + srv + "/ttyUSB0' && cp '" + kSample + "' '" + srv + "/ttyUSB0/'").c_str()), 0);
        }
        std::vector<std::string> args;
        for (size_t i = 1; i < words.size(); ++i) {
            std::string w = words[i];
            for (auto [from, to] : {std::pair<std::string, std::string>{"/dev/ttyUSB0", r.wire.path}, {"/srv/nmea/ttyUSB0", srv + "/ttyUSB0"}})
                if (w.find(from) != std::string::npos) w.replace(w.find(from), from.size(), to);
            args.push_back(w);
        }
        r.start(program, args, {{"COM1", "\x01"}}, Spawn().with(Stdin::DevNull).no_ctty().stdout_pipe().stderr_pipe());
        if (c.data) {
            ASSERT_TRUE(r.see("bytes transmitted from", 1, 30000)) << r.text << r.errors;
            ::kill(r.child.pid, SIGTERM);
        }
        EXPECT_EQ(r.finish(), c.status) << r.text << r.errors;
        if (c.data) {
            EXPECT_EQ(r.wire_bytes().rfind("$GPGGA,", 0), 0u) << "the port named by --port gets the data";
            EXPECT_NE(r.text.find("+"), std::string::npos) << r.text;
            EXPECT_EQ(r.text.find("$GP"), std::string::npos) << "the data reached the journal:\n" << r.text;
        } else {
            EXPECT_NE(r.errors.find(srv + "/ttyUSB0/Valtorix.dat"), std::string::npos) << r.errors;
        }
    }
}

// The unit's settings files, read as systemd reads them before it starts
// the instance: the shipped ones set nothing; /etc/default/nmea-replay sets
// the options and the data file of every instance, and the instance's own
// file wins over it. The command line so made really runs.
TEST(Unit, ReadsTheDefaultAndTheInstanceSettings) {
    const std::string program = kBuild + "/nmea-replay";
    const std::string dflt = "/etc/default/nmea-replay", mine = "/etc/nmea-replay/ttyUSB0.conf";
    EXPECT_EQ(unit_command("ttyUSB0", {{dflt, SOURCE_DIR "/packaging/default"}, {mine, SOURCE_DIR "/packaging/instance.conf"}}),
              unit_command("ttyUSB0", {}))
        << "the shipped files set something";
    const std::string gga = "$GPGGA,120000.00,5230.0000,N,01322.0000,E,1,08,0.9,35.0,M,40.0,M,,*5A";
    const std::string rmc = "$GPRMC,120000.00,A,5230.0000,N,01322.0000,E,0.0,0.0,150619,,,A*51";
    struct Case {
        const char* name;
        const char* instance_file; // "" for none
        bool moved;
    };
    for (const Case& c : {Case{"the default file alone", "", false},
                          Case{"the instance's file wins", "NMEA_REPLAY_OPTIONS='--by-fix --now -n 1'\n", true}}) {
        SCOPED_TRACE(c.name);
        ReplayRun r;
        r.dir.write("log.nmea", "# a receiver's log\n" + rmc + "\n" + gga + "\n");
        r.dir.write("default", "# every instance\nNMEA_REPLAY_OPTIONS=\"--by-fix -n 1\"\n NMEA_REPLAY_FILE = " +
                                   r.dir.file("log.nmea") + "\n");
        std::map<std::string, std::string> files = {{dflt, r.dir.file("default")}};
        if (*c.instance_file != '\0') {
            r.dir.write("ttyUSB0.conf", c.instance_file);
            files[mine] = r.dir.file("ttyUSB0.conf");
        }
        std::vector<std::string> args = unit_command("ttyUSB0", files);
        ASSERT_GE(args.size(), 2u);
        args.erase(args.begin());
        for (std::string& w : args)
            if (w.find("/dev/ttyUSB0") != std::string::npos) w.replace(w.find("/dev/ttyUSB0"), 12, r.wire.path);
        r.start(program, args, {{"COM1", "\x01"}}, Spawn().with(Stdin::DevNull).no_ctty().stdout_pipe().stderr_pipe());
        EXPECT_EQ(r.finish(), 0) << r.text << r.errors;
        const std::string wire = r.wire_bytes();
        EXPECT_EQ(wire.find(rmc + "\r\n" + gga + "\r\n") == 0, !c.moved) << wire;
        EXPECT_EQ(wire.find("120000.00") == std::string::npos, c.moved) << wire;
        EXPECT_EQ(wire.find("$GPRMC,"), 0u) << wire;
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

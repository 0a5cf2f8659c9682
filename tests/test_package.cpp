// Installing like a Linux tool: the install rules, the Debian package made by
// cpack, the installed program run from a scratch root, and the man page.
#include <gtest/gtest.h>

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

const char* const kFiles[] = {"bin/nmea-replay", "share/man/man1/nmea-replay.1",
                              "share/doc/nmea-replay/examples/Valtorix.dat"};

TEST(Install, HonoursPrefixAndDestdir) {
    TempDir root;
    std::string cmd = "DESTDIR='" + root.path + "' cmake --install '" + kBuild + "' --prefix /opt/nr >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char* f : kFiles) EXPECT_TRUE(exists(root.path + "/opt/nr/" + f)) << f;
}

TEST(Package, DebInstallsIntoAScratchRootAndTheInstalledProgramReplays) {
    if (!have("dpkg-deb")) GTEST_SKIP() << "needs dpkg-deb: install the Debian package dpkg";
    TempDir out;
    std::string log = output_of("cpack --config '" + kBuild + "/CPackConfig.cmake' -G DEB -B '" + out.path + "' 2>&1");
    std::string deb = output_of("ls '" + out.path + "'/*.deb 2>/dev/null");
    ASSERT_NE(deb.find(".deb"), std::string::npos) << log;
    deb = deb.substr(0, deb.find('\n'));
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

// The installer of the test command's packages, run against a made-up host:
// dpkg-query, apt-cache, apt-get, systemctl and update-rc.d are small
// scripts on PATH that answer from files and write down what they were
// asked to do; the real package database and services are never touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace tanvik::test {
namespace {

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// Files of the made-up host, under the scratch directory:
//   packages   one package a line: name TAB status TAB provides
//   owners     what dpkg-query -S answers
//   apt/NAME   what apt-cache show answers for NAME
//   units      what systemctl list-unit-files answers
//   calls      one line per change a tool was asked to make
class InstallDepsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* d : {"bin", "apt", "etc/rc2.d"})
            std::filesystem::create_directories(dir / d);
        fake("dpkg-query",
             "if [ \"$1\" = -S ]; then grep -F \": $2\" \"$FAKE/owners\" || exit 1; exit 0; fi\n"
             "if [ $# -ge 3 ]; then\n"
             "  awk -F'\\t' -v p=\"$3\" '$1 == p { printf \"%s\", $2 }' \"$FAKE/packages\"\n"
             "else cat \"$FAKE/packages\"; fi\n");
        fake("apt-cache", "cat \"$FAKE/apt/$3\" 2>/dev/null || exit 100\n");
        // An install marks the packages installed; inn2 enables its unit and
        // its boot script, as Debian's package does.
        fake("apt-get",
             "echo \"apt-get $*\" >>\"$FAKE/calls\"\n"
             "install=0\n"
             "for a in \"$@\"; do\n"
             "  case $a in install) install=1 ;; -*) ;; *)\n"
             "    [ $install = 1 ] || continue\n"
             "    printf '%s\\tinstall ok installed\\t\\n' \"$a\" >>\"$FAKE/packages\"\n"
             "    if [ \"$a\" = inn2 ]; then\n"
             "      echo 'inn2.service enabled enabled' >>\"$FAKE/units\"\n"
             "      ln -s ../init.d/inn2 \"$FAKE/etc/rc2.d/S01inn2\"\n"
             "    fi ;;\n"
             "  esac\n"
             "done\n");
        fake("systemctl",
             "case $1 in list-unit-files) cat \"$FAKE/units\" ;;\n"
             "  *) echo \"systemctl $*\" >>\"$FAKE/calls\" ;; esac\n");
        fake("update-rc.d", "echo \"update-rc.d $*\" >>\"$FAKE/calls\"\n");
        for (const char* f : {"packages", "owners", "units", "calls"}) writeFile(dir / f, "");
    }

    void fake(const std::string& name, const std::string& body) {
        writeFile(dir / ("bin/" + name), "#!/bin/sh\n" + body);
        chmod((dir / ("bin/" + name)).c_str(), 0755);
    }

    // Runs `body` in bash with the installer's functions defined and every
    // path of the host moved into the scratch directory.
    RunResult run(const std::string& body) {
        std::string script =
            "export FAKE=\"$PWD\" PATH=\"$PWD/bin:$PATH\"\n"
            ". '" TANVIK_SOURCE_DIR
            "/scripts/install-deps.sh'\n"
            "sendmail=\"$PWD/sendmail\" rcRoot=\"$PWD/etc\" policy=\"$PWD/policy-rc.d\"\n"
            "daemonPids=(\"$PWD/innd.pid\")\n"
            "asRoot() { \"$@\"; }\n" +
            body;
        return runProgram({"bash", "-c", script}, dir.path());
    }

    ScratchDir dir;
};

TEST_F(InstallDepsTest, FindsTheHostsMailTransportAgent) {
    struct Case {
        const char* fault;
        std::string packages;
        bool sendmail;
        std::string owner;
        std::string mta;
    } cases[] = {
        {"a host without one gets exim", "g++\tinstall ok installed\t\n", false, "", "none"},
        {"postfix is missed", "postfix\tinstall ok installed\tdefault-mta, mail-transport-agent\n",
         false, "", "postfix"},
        {"a versioned provide is missed",
         "nullmailer\tinstall ok half-configured\tmail-transport-agent (= 1)\n", false, "",
         "nullmailer"},
        {"a similar name is taken for it",
         "mta-tools\tinstall ok installed\tmail-transport-agent-tools\n", false, "", "none"},
        {"a removed MTA's configuration files count",
         "postfix\tdeinstall ok config-files\tmail-transport-agent\n", false, "", "none"},
        {"a sendmail of a package that does not say is missed", "", true, "msmtp-mta", "msmtp-mta"},
        {"a hand-installed sendmail is missed", "", true, "", "an unpackaged "},
    };
    for (const Case& c : cases) {
        writeFile(dir / "packages", c.packages);
        ::unlink((dir / "sendmail").c_str());
        if (c.sendmail) writeFile(dir / "sendmail", "#!/bin/sh\n");
        writeFile(dir / "owners",
                  c.owner.empty() ? "" : c.owner + ": " + (dir / "sendmail") + "\n");
        RunResult r = run("hostMta || echo none\n");
        EXPECT_EQ(r.exitCode, 0) << c.fault << ": " << r.err;
        EXPECT_EQ(r.out.rfind(c.mta, 0), 0u) << c.fault << ": " << r.out;
    }
}

TEST_F(InstallDepsTest, LeavesOutAnotherMailTransportAgent) {
    writeFile(dir / "apt/exim4-daemon-light",
              "Package: exim4-daemon-light\nProvides: exim4-localscanapi-6.0, "
              "mail-transport-agent\n");
    writeFile(dir / "apt/g++", "Package: g++\n");
    struct Case {
        const char* fault;
        std::string packages;
        std::string need;
        bool saysWhy;
    } cases[] = {
        {"postfix would be removed", "postfix\tinstall ok installed\tmail-transport-agent\n",
         "g++ inn2", true},
        {"a host without an MTA gets no exim", "", "g++ exim4-daemon-light inn2", false},
        {"a half-installed exim is not finished",
         "exim4-daemon-light\tinstall ok half-configured\tmail-transport-agent\n",
         "g++ exim4-daemon-light inn2", false},
    };
    for (const Case& c : cases) {
        writeFile(dir / "packages", c.packages);
        RunResult r = run(
            "need=(g++ exim4-daemon-light inn2)\nleaveOutOtherMtas\necho \"need: ${need[*]}\"\n");
        EXPECT_EQ(r.exitCode, 0) << c.fault << ": " << r.err;
        EXPECT_TRUE(contains(r.out, "need: " + c.need + "\n")) << c.fault << ": " << r.out;
        EXPECT_EQ(contains(r.out,
                           "not installing exim4-daemon-light: postfix is the mail "
                           "transport agent here"),
                  c.saysWhy)
            << c.fault << ": " << r.out;
    }
}

// What was enabled before stays; what the install enabled is disabled, the
// unit with systemctl and the boot script with update-rc.d.
TEST_F(InstallDepsTest, DisablesOnlyWhatTheInstallEnabled) {
    writeFile(dir / "units",
              "cron.service enabled enabled\nman-db.timer enabled enabled\n"
              "getty@.service enabled enabled\n");
    ASSERT_EQ(symlink("../init.d/cron", (dir / "etc/rc2.d/S01cron").c_str()), 0);
    RunResult r =
        run("before=$(enabledServices)\n"
            "echo 'exim4-base.timer enabled enabled' >>units\n"
            "echo 'inn2.service enabled enabled' >>units\n"
            "ln -s ../init.d/inn2 etc/rc2.d/S01inn2\n"
            "ln -s ../init.d/exim4 etc/rc2.d/S01exim4\n"
            "disableNewServices \"$before\"\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(dir / "calls"),
              "update-rc.d exim4 disable\n"
              "update-rc.d inn2 disable\n"
              "systemctl disable --quiet inn2.service\n");
    EXPECT_TRUE(contains(r.out, "install-deps: disabling inn2.service at boot")) << r.out;
}

// A whole run next to postfix: apt-get may not remove a package, exim is
// left out, and inn2 is installed but not enabled at boot.
TEST_F(InstallDepsTest, InstallsBesidePostfixAndLeavesNothingEnabled) {
    writeFile(dir / "packages",
              "postfix\tinstall ok installed\tmail-transport-agent\ng++\tinstall ok installed\t\n");
    writeFile(dir / "apt/exim4-daemon-light", "Provides: mail-transport-agent\n");
    writeFile(dir / "apt/inn2", "Package: inn2\n");
    RunResult r = run("main g++ inn2 exim4-daemon-light\n");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string calls = readFile(dir / "calls");
    EXPECT_TRUE(contains(calls, "apt-get -y -qq --no-remove")) << calls;
    EXPECT_TRUE(contains(calls, " install inn2\n")) << calls;
    EXPECT_FALSE(contains(calls, "exim4-daemon-light")) << calls;
    EXPECT_TRUE(contains(calls, "systemctl disable --quiet inn2.service\n")) << calls;
    EXPECT_TRUE(contains(calls, "update-rc.d inn2 disable\n")) << calls;
    EXPECT_TRUE(contains(r.out, "not installing exim4-daemon-light")) << r.out;
    EXPECT_FALSE(fileExists(dir / "policy-rc.d"));
}

}  // namespace
}  // namespace tanvik::test

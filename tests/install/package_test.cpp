// The Debian package as a sysop gets it: built with cpack from this build,
// looked into with dpkg-deb, unpacked with dpkg -x, and its programs run on
// the example site it carries.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/program_version.h"
#include "test_support.h"

namespace tanvik::test {
namespace {

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Path -> "mode owner" of every entry of `dpkg-deb -c`.
std::map<std::string, std::string> packageEntries(const std::string& listing) {
    std::map<std::string, std::string> entries;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        entries[path] = mode + " " + owner;
    }
    return entries;
}

void expectControlFields(const std::string& deb) {
    auto field = [&](const char* name) {
        return trimmed(runProgram({"dpkg-deb", "-f", deb, name}, ".").out);
    };
    EXPECT_EQ(field("Package"), "tanvik");
    EXPECT_EQ(field("Version"), kVersion);
    EXPECT_EQ(field("Architecture"),
              trimmed(runProgram({"dpkg", "--print-architecture"}, ".").out));
    EXPECT_EQ(field("Section"), "news");
    EXPECT_NE(field("Maintainer"), "");
    // Found by dpkg-shlibdeps in the binaries, with their minimum versions.
    std::string depends = field("Depends");
    for (const char* library : {"libc6 (>= ", "libstdc++6 (>= "})
        EXPECT_TRUE(contains(depends, library)) << depends;
    std::string description = field("Description");
    EXPECT_EQ(description.substr(0, description.find('\n')),
              "gateway between FidoNet message bases and UUCP news and mail");
    EXPECT_TRUE(contains(description, "msgtool")) << description;
}

void expectFiles(const std::string& deb) {
    std::map<std::string, std::string> entries =
        packageEntries(runProgram({"dpkg-deb", "-c", deb}, ".").out);
    const std::string program = "-rwxr-xr-x root/root";
    const std::string file = "-rw-r--r-- root/root";
    const std::map<std::string, std::string> expected = {
        {"./usr/bin/tanvik", program},
        {"./usr/bin/msgtool", program},
        {"./usr/share/man/man1/tanvik.1.gz", file},
        {"./usr/share/man/man1/msgtool.1.gz", file},
        {"./usr/share/man/man5/tanvik.cfg.5.gz", file},
        {"./usr/share/doc/tanvik/README.md", file},
        {"./usr/share/doc/tanvik/docs/msgtool.md", file},
        {"./usr/share/doc/tanvik/docs/example-site.md", file},
        {"./usr/share/doc/tanvik/examples/run.sh", program},
        {"./usr/share/doc/tanvik/examples/write-local-mail.sh", program},
        {"./usr/share/doc/tanvik/examples/site/TANVIK.CFG", file},
        {"./usr/share/doc/tanvik/examples/site/SQUISH.CFG", file},
        {"./usr/share/doc/tanvik/examples/site/inbound/0001.rnews", file},
        {"./usr/share/doc/tanvik/examples/site/bin/inews", program},
    };
    for (const auto& [path, modeOwner] : expected) EXPECT_EQ(entries[path], modeOwner) << path;
    // Nothing outside /usr, nothing owned by the builder.
    for (const auto& [path, modeOwner] : entries) {
        EXPECT_EQ(path.rfind("./usr/", 0), 0u) << path;
        EXPECT_TRUE(contains(modeOwner, " root/root")) << path << " " << modeOwner;
    }
}

void expectProgramsAndPages(const std::string& root) {
    RunResult r = runProgram({root + "/usr/bin/tanvik", "--version"}, ".");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string("tanvik ") + kVersion + "\n");
    r = runProgram({root + "/usr/bin/msgtool", "--version"}, ".");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string("msgtool ") + kVersion + "\n");
    for (const char* page : {"man1/tanvik.1.gz", "man1/msgtool.1.gz", "man5/tanvik.cfg.5.gz"}) {
        r = runProgram(
            {"env", "LC_ALL=C.UTF-8", "man", "--warnings", "-l", root + "/usr/share/man/" + page},
            ".");
        EXPECT_EQ(r.exitCode, 0) << page;
        EXPECT_EQ(r.err, "") << page;
        EXPECT_TRUE(contains(r.out, "SYNOPSIS")) << page;
    }
}

// The example as the README tells a sysop to run it from the installed
// documentation: both directions, with the unpacked programs.
void expectExampleRuns(const std::string& root) {
    ScratchDir tmp;
    RunResult r = runProgram({"env", "TANVIK_BINDIR=" + root + "/usr/bin", "TMPDIR=" + tmp.path(),
                              "bash", root + "/usr/share/doc/tanvik/examples/run.sh"},
                             tmp.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "== example site copied to " + tmp.path() + "/tanvik-example."));
    for (const char* seen : {
             "2 files and 8 messages tossed in ",
             "1 mailboxes and 4 messages tossed in ",
             "== COMP.OS.LINUX (squish area msgbase/complinux):\n1\t",
             "2 messages scanned and 2 messages sent in ",
             "== outgoing/news/001.article:\nPath: uucp.example.org!jane\n",
             "== outgoing/mail/001.mail:\n",
         })
        EXPECT_TRUE(contains(r.out, seen)) << seen << "\n" << r.out;
    // TOSS and SCAN both end normally.
    size_t normalEnds = 0;
    for (size_t at = r.out.find("== exit code 0;"); at != std::string::npos;
         at = r.out.find("== exit code 0;", at + 1))
        ++normalEnds;
    EXPECT_EQ(normalEnds, 2u) << r.out;
}

// One test, so that the package is built once: cpack packs the programs of
// this build as they are, without building anything.
TEST(Package, BuildsHoldsTheFilesAndRunsTheExample) {
    ScratchDir dir;
    RunResult built = runProgram({"cpack", "-G", "DEB", "--config",
                                  TANVIK_BUILD_DIR "/CPackConfig.cmake", "-B", dir / "pkg"},
                                 dir.path());
    ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
    std::string arch = trimmed(runProgram({"dpkg", "--print-architecture"}, ".").out);
    std::string deb = dir / ("pkg/tanvik_" + std::string(kVersion) + "_" + arch + ".deb");
    ASSERT_TRUE(fileExists(deb)) << built.out;
    {
        SCOPED_TRACE("control fields");
        expectControlFields(deb);
    }
    {
        SCOPED_TRACE("files");
        expectFiles(deb);
    }
    RunResult unpacked = runProgram({"dpkg", "-x", deb, dir / "root"}, dir.path());
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
    {
        SCOPED_TRACE("unpacked programs and pages");
        expectProgramsAndPages(dir / "root");
    }
    {
        SCOPED_TRACE("example site");
        expectExampleRuns(dir / "root");
    }
}

}  // namespace
}  // namespace tanvik::test

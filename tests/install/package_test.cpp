// The Debian package as a sysop gets it: built with cpack from this build,
// looked into with dpkg-deb and lintian, unpacked with dpkg -x, and its
// programs run on the example site it carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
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

// The lines of lintian's report that Debian would not let pass: errors and
// warnings. Information, pedantic notes and overridden tags stay out.
std::string lintianFindings(const std::string& report) {
    std::string findings;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) findings += line + "\n";
    return findings;
}

// Runs lintian on a package: its errors and warnings, or why it could not
// look at the package.
std::string lintianComplaints(const std::string& deb) {
    RunResult r = runProgram({"lintian", "--info", "--display-experimental", deb}, ".");
    if (r.exitCode < 0 || r.exitCode == 127 || (r.out.empty() && r.exitCode != 0))
        return "lintian did not run (exit " + std::to_string(r.exitCode) +
               "; scripts/test.sh installs it): " + r.err;
    return lintianFindings(r.out);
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
        {"./usr/share/doc/tanvik/copyright", file},
        {"./usr/share/doc/tanvik/changelog.gz", file},
        {"./usr/share/lintian/overrides/tanvik", file},
        {"./usr/share/doc/tanvik/docs/msgtool.md", file},
        {"./usr/share/doc/tanvik/docs/example-site.md", file},
        {"./usr/share/doc/tanvik/examples/run.sh", program},
        {"./usr/share/doc/tanvik/examples/make-batches.sh", program},
        {"./usr/share/doc/tanvik/examples/site/inbound/0002.rnews", file},
        {"./usr/share/doc/tanvik/examples/write-local-mail.sh", program},
        {"./usr/share/doc/tanvik/examples/site/TANVIK.CFG", file},
        {"./usr/share/doc/tanvik/examples/site/SQUISH.CFG", file},
        {"./usr/share/doc/tanvik/examples/site/inbound/0001.rnews", file},
        {"./usr/share/doc/tanvik/examples/site/bin/inews", program},
    };
    for (const auto& [path, modeOwner] : expected) EXPECT_EQ(entries[path], modeOwner) << path;
    // Nothing outside /usr, nothing owned by the builder, and only Debian's
    // modes although the package was packed under a group-writable umask.
    const std::set<std::string> debianModes = {"drwxr-xr-x", "-rwxr-xr-x", "-rw-r--r--"};
    for (const auto& [path, modeOwner] : entries) {
        EXPECT_EQ(path.rfind("./usr/", 0), 0u) << path;
        EXPECT_TRUE(contains(modeOwner, " root/root")) << path << " " << modeOwner;
        EXPECT_EQ(debianModes.count(modeOwner.substr(0, modeOwner.find(' '))), 1u)
            << path << " " << modeOwner;
    }
}

// The copyright file carries LICENSE's grant and disclaimer word for word,
// and the changelog's latest entry is this version.
void expectCopyrightAndChangelog(const std::string& root) {
    const std::string doc = root + "/usr/share/doc/tanvik/";
    std::string copyright = readFile(doc + "copyright");
    EXPECT_EQ(
        copyright.rfind(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
        0u)
        << copyright;
    EXPECT_TRUE(contains(copyright, "\nCopyright: 2026 The TANVIK developers\n")) << copyright;
    // The licence paragraph, unfolded: one blank off each line, " ." empty.
    std::string unfolded;
    size_t at = copyright.find("\n\nLicense: Expat\n");
    ASSERT_NE(at, std::string::npos) << copyright;
    std::istringstream lines(copyright.substr(at + 17));
    std::string line;
    while (std::getline(lines, line) && line.rfind(" ", 0) == 0)
        unfolded += (line == " ." ? "" : line.substr(1)) + "\n";
    std::string license = readFile(TANVIK_SOURCE_DIR "/LICENSE");
    size_t grant = license.find("Permission is hereby granted");
    ASSERT_NE(grant, std::string::npos);
    EXPECT_EQ(unfolded, license.substr(grant));

    ScratchDir tmp;
    RunResult r = runProgram(
        {"sh", "-c", "gzip -dc \"$1\" > changelog", "sh", doc + "changelog.gz"}, tmp.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = runProgram({"dpkg-parsechangelog", "-l", tmp / "changelog", "-S", "Version"}, tmp.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(trimmed(r.out), kVersion);
}

// What a program's ELF headers say about one hardening or stripping mark.
struct ElfMark {
    const char* what;
    std::vector<std::string> readelf;  // options
    std::string seen;                  // text in its output
    bool wanted;
};

// The programs are stripped of the compiler's notes in every build; the
// hardening marks are there when this build is the hardened one.
void expectProgramsHardened(const std::string& root) {
    bool hardened =
        contains(readFile(TANVIK_BUILD_DIR "/CMakeCache.txt"), "\nTANVIK_HARDENED:INTERNAL=ON\n");
    const std::vector<ElfMark> marks = {
        {"no compiler comment section", {"-SW"}, " .comment ", false},
        {"position-independent", {"-hW"}, "DYN (Position-Independent Executable file)", true},
        {"read-only relocations", {"-lW"}, "GNU_RELRO", true},
        {"bound at start", {"-dW"}, "BIND_NOW", true},
        {"stack protector", {"--dyn-syms", "-W"}, "__stack_chk_fail", true},
        {"fortified calls", {"--dyn-syms", "-W"}, "_chk@", true},
    };
    for (const char* program : {"tanvik", "msgtool"}) {
        for (const ElfMark& mark : marks) {
            if (mark.wanted && !hardened) continue;
            std::vector<std::string> argv = {"readelf"};
            argv.insert(argv.end(), mark.readelf.begin(), mark.readelf.end());
            argv.push_back(root + "/usr/bin/" + program);
            RunResult r = runProgram(argv, ".");
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(contains(r.out, mark.seen), mark.wanted) << program << ": " << mark.what;
        }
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
// this build as they are, without building anything. It packs under a
// group-writable umask, which must not reach the modes in the package.
TEST(Package, BuildsHoldsTheFilesAndRunsTheExample) {
    ScratchDir dir;
    RunResult built =
        runProgram({"sh", "-c", "umask 002 && exec cpack \"$@\"", "sh", "-G", "DEB", "--config",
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
    {
        SCOPED_TRACE("lintian");
        EXPECT_EQ(lintianComplaints(deb), "");
    }
    RunResult unpacked = runProgram({"dpkg", "-x", deb, dir / "root"}, dir.path());
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
    {
        SCOPED_TRACE("copyright and changelog");
        expectCopyrightAndChangelog(dir / "root");
    }
    {
        SCOPED_TRACE("hardened and stripped programs");
        expectProgramsHardened(dir / "root");
    }
    {
        SCOPED_TRACE("unpacked programs and pages");
        expectProgramsAndPages(dir / "root");
    }
    {
        SCOPED_TRACE("example site");
        expectExampleRuns(dir / "root");
    }
}

// The lintian check itself sees a package that Debian would refuse: one
// without a copyright file.
TEST(Package, LintianFaultsAreCaught) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "root/DEBIAN");
    writeFile(dir / "root/DEBIAN/control",
              "Package: broken\nVersion: 1.0\nArchitecture: all\n"
              "Maintainer: Nobody <nobody@example.org>\nDescription: a package with faults\n"
              " It has no copyright file.\n");
    RunResult r = runProgram({"sh", "-c",
                              "chmod -R go-w root && "
                              "dpkg-deb --root-owner-group -b root broken.deb"},
                             dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string complaints = lintianComplaints(dir / "broken.deb");
    EXPECT_TRUE(contains(complaints, "E: broken: no-copyright-file")) << complaints;
    // Lines below the warnings are not findings.
    EXPECT_EQ(lintianFindings("I: x: hardening-no-bindnow\nP: x: tag\nO: x: tag\nN: note\n"
                              "W: x: real-warning\nE: x: real-error\n"),
              "W: x: real-warning\nE: x: real-error\n");
}

}  // namespace
}  // namespace tanvik::test

// Every manual page under docs/ renders without a single warning, with groff
// at its strictest and with man as a sysop reads the page.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include "test_support.h"

namespace tanvik::test {
namespace {

// The warnings of both renderers for one page; "" when it is clean.
std::string renderWarnings(const std::string& page) {
    std::string found;
    RunResult groff = runProgram({"groff", "-ww", "-z", "-man", page}, ".");
    if (groff.exitCode != 0 || !groff.err.empty())
        found += "groff (exit " + std::to_string(groff.exitCode) + "): " + groff.err;
    RunResult man =
        runProgram({"env", "LC_ALL=C.UTF-8", "MANWIDTH=80", "man", "--warnings", "-l", page}, ".");
    if (man.exitCode != 0 || !man.err.empty())
        found += "man (exit " + std::to_string(man.exitCode) + "): " + man.err;
    else if (man.out.find("NAME") == std::string::npos)
        found += "man: no NAME section in the rendered page";
    return found;
}

TEST(ManPages, RenderWithoutWarnings) {
    std::set<std::string> pages;
    for (const auto& entry : std::filesystem::directory_iterator(TANVIK_SOURCE_DIR "/docs")) {
        std::string name = entry.path().filename().string();
        if (name.size() > 2 && name[name.size() - 2] == '.' &&
            std::isdigit(static_cast<unsigned char>(name.back())))
            pages.insert(name);
    }
    for (const char* installed : {"msgtool.1", "tanvik.1", "tanvik.cfg.5"})
        EXPECT_EQ(pages.count(installed), 1u) << installed;
    for (const std::string& name : pages)
        EXPECT_EQ(renderWarnings(TANVIK_SOURCE_DIR "/docs/" + name), "") << name;
}

// The check itself sees a broken page: an unknown request and a font
// escape that is never closed.
TEST(ManPages, ABrokenPageIsCaught) {
    ScratchDir dir;
    writeFile(dir / "broken.1",
              ".TH BROKEN 1\n.SH NAME\nbroken \\- a page with faults\n.XYZZY\n\\fBbold\n");
    EXPECT_NE(renderWarnings(dir / "broken.1"), "");
}

}  // namespace
}  // namespace tanvik::test

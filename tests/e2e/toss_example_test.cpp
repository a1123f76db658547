// The bundled example site tosses as its notes describe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toss_site.h"

namespace tanvik::test {
namespace {

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

TEST(TossExample, SiteTossesAsDescribed) {
    ScratchDir dir;
    std::string site = std::string(TANVIK_SOURCE_DIR) + "/examples/site/.";
    ASSERT_EQ(runProgram({"cp", "-R", site, dir.path()}, dir.path()).exitCode, 0);
    ASSERT_EQ(runProgram({"mkdir", "-p", "msgbase", "dupes"}, dir.path()).exitCode, 0);

    RunResult r = runTanvik({"TOSS", "-fechotoss.log"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "  4 messages found - 4 tossed\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  3 messages found - 3 tossed\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "2 files and 7 messages tossed in ")) << r.out;
    EXPECT_TRUE(contains(r.out, "  mail/sysop.box renamed to mail/sysop.bak\r\n")) << r.out;
    EXPECT_FALSE(fileExists(dir / "inbound/0001.rnews"));
    EXPECT_FALSE(fileExists(dir / "inbound/0002.rnews"));
    EXPECT_EQ(readFile(dir / "echotoss.log"), "COMP.OS.LINUX\r\nALT.TEST\r\nDE.COMM.GATEWAYS\r\n");

    // Every area holds what the notes list.
    struct AreaCount {
        const char* path;
        bool squish;
        bool echo;
        std::vector<std::string> subjects;
    } areas[] = {
        {"msgbase/complinux",
         true,
         true,
         {"Welcome to the gated groups", "Re: Welcome to the gated groups"}},
        {"msgbase/alttest",
         true,
         true,
         {"Welcome to the gated groups", "Compressed batches work too"}},
        // 1.msg of the *.MSG echo area is its high-water mark.
        {"msgbase/gateways",
         false,
         true,
         {"High wadda' mark", "Gateways and *.MSG areas", "Compressed batches work too"}},
        {"msgbase/bad", true, true, {"Nobody carries this group here", "An article from long ago"}},
        {"msgbase/dupes", true, true, {"Welcome to the gated groups"}},
        {"msgbase/netmail",
         false,
         false,
         {"Hello from the Internet", "A question about the gateway",
          "Re: Hello from the Internet"}},
    };
    for (const AreaCount& a : areas) {
        SCOPED_TRACE(a.path);
        auto messages = readArea(dir / a.path, a.squish, a.echo);
        ASSERT_TRUE(messages);
        std::vector<std::string> subjects;
        for (const StoredMessage& m : *messages) subjects.push_back(m.header.subject);
        EXPECT_EQ(subjects, a.subjects);
    }
}

}  // namespace
}  // namespace tanvik::test

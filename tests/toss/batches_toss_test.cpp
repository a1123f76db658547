// The news toss in-process, for what the configuration file cannot express:
// an extractor command without any program word.
#include <gtest/gtest.h>

#include "config/run_context.h"
#include "log/log.h"
#include "test_support.h"
#include "toss/news_batches.h"

namespace tanvik {
namespace {

TEST(TossNewsFiles, CommandWithoutProgramWordStopsTheSearch) {
    test::ScratchDir dir;
    test::writeFile(dir / "a", "#! rnews 3\nabc");
    test::writeFile(dir / "b", "#! rnews 3\nabc");
    RunContext ctx;
    ctx.config.newsInbound = dir / "*";
    ctx.config.extractArt = "  ";
    test::CapturedConsole console;
    setWarningLevel(2);
    tossNewsFiles(ctx);
    // One attempt, then the search ends: both files stay, nothing counts.
    EXPECT_EQ(console.err,
              "WARNING: could not execute '  ' (code 0)\n"
              "WARNING:   reason: the command names no program\n"
              "WARNING: no news files matching '" +
                  ctx.config.newsInbound + "' found\n");
    EXPECT_TRUE(test::fileExists(dir / "a"));
    EXPECT_TRUE(test::fileExists(dir / "b"));
    EXPECT_EQ(ctx.toss.filesTossed, 0);
    EXPECT_NE(console.out.find("0 files and 0 messages tossed in "), std::string::npos)
        << console.out;
}

}  // namespace
}  // namespace tanvik

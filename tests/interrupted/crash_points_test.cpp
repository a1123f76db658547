// kill -9 at random moments of a toss, as a power cut or the OOM killer
// would: the areas must be readable the way they were left, and the next run
// must finish the work with nothing lost and at most the one article that
// was being written there twice. The moments come from a seeded generator:
// TANVIK_CRASH_SEED picks the seed and TANVIK_CRASH_KILLS the number of
// kills (50 by default; scripts/crash-points.sh runs 1,000).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "interrupted/interrupted_site.h"
#include "support/file_io.h"

namespace tanvik::test {
namespace {

using Clock = std::chrono::steady_clock;

SiteShape crashShape() {
    SiteShape shape;
    shape.articles = 240;
    shape.batches = 3;
    shape.mails = 4;
    // A mailbox's mails join a Squish area in one write; into a *.MSG area
    // they are linked one by one, which a kill can split.
    shape.squishNetmail = true;
    return shape;
}

TEST(CrashPoints, KillNineAnywhereLosesNothingAndDuplicatesAtMostOneArticle) {
    const unsigned long kills = fromEnvironment("TANVIK_CRASH_KILLS", 50);
    const unsigned long seed = fromEnvironment("TANVIK_CRASH_SEED", 20261);
    std::mt19937_64 random(seed);

    // How long a whole toss of the site takes (the quickest of three): the
    // kills fall inside it.
    long duration = 0;
    for (int run = 0; run < 3; ++run) {
        InterruptSite clean(crashShape());
        auto start = Clock::now();
        ASSERT_EQ(waitFor(startTanvik(clean.path(""))), 0);
        long took =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        duration = run == 0 ? took : std::min(duration, took);
        Tally t = clean.tally(false);
        ASSERT_EQ(t.missing + t.extra, 0) << t.describe();
    }
    std::uniform_int_distribution<long> moment(0, duration);

    int killedInTime = 0;
    int duplicatedOnce = 0;
    for (unsigned long k = 0; k < kills; ++k) {
        long at = moment(random);
        SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(at) + " us (seed " +
                     std::to_string(seed) + ")");
        InterruptSite site(crashShape());
        pid_t pid = startTanvik(site.path(""));
        std::this_thread::sleep_for(std::chrono::microseconds(at));
        ::kill(pid, SIGKILL);
        if (waitFor(pid) == -1) ++killedInTime;

        // Readable as the kill left it, before any run tidies up.
        Tally t = site.tally(true);
        EXPECT_TRUE(t.problems.empty()) << t.describe();
        EXPECT_LE(t.duplicated, 1) << t.describe();

        ASSERT_EQ(waitFor(startTanvik(site.path(""))), 0);
        t = site.tally(false);
        if (t.duplicated > 0) ++duplicatedOnce;
        EXPECT_EQ(t.missing, 0) << t.describe();
        EXPECT_LE(t.duplicated, 1) << t.describe();
        EXPECT_TRUE(t.problems.empty()) << t.describe();
        EXPECT_FALSE(site.inputLeft());
        EXPECT_EQ(site.dupeProblems(), "");
        if (HasFailure()) break;
    }
    // Many kills must have found the toss still running.
    EXPECT_GT(killedInTime, static_cast<int>(kills / 4));
    RecordProperty("kills", static_cast<int>(kills));
    RecordProperty("killed_while_running", killedInTime);
    RecordProperty("kills_leaving_a_duplicate", duplicatedOnce);
    printf("%lu kills, %d while the toss ran, %d left one article twice\n", kills, killedInTime,
           duplicatedOnce);
}

// A crash just before each file call of a toss in turn, in a child process:
// the areas read correctly as the crash left them, and the run after it
// loses nothing and takes at most the article being written twice. The
// mailbox's mails are in the areas once even when the crash falls between
// adding them and removing the mailbox, or (*.MSG) between two of them.
void killBeforeEveryCall(const SiteShape& shape) {
    uint64_t calls = 0;
    {
        InterruptSite clean(shape);
        setFileFault(0);
        ASSERT_EQ(runInProcess(clean.path("")), 0);
        calls = fileCallCount();
    }
    ASSERT_GT(calls, 10u);
    printf("killed before each of %llu file calls\n", static_cast<unsigned long long>(calls));
    for (uint64_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE("killed before call " + std::to_string(k) + " of " + std::to_string(calls));
        InterruptSite site(shape);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setFileKill(k);
            runInProcess(site.path(""));
            _exit(0);
        }
        EXPECT_EQ(waitFor(pid), -1);

        Tally t = site.tally(true);
        EXPECT_TRUE(t.problems.empty()) << t.describe();
        ASSERT_EQ(runInProcess(site.path("")), 0);
        t = site.tally(false);
        EXPECT_EQ(t.missing, 0) << t.describe() << "\n" << site.site().log();
        EXPECT_LE(t.duplicated, 1) << t.describe() << "\n" << site.site().log();
        EXPECT_TRUE(t.problems.empty()) << t.describe();
        EXPECT_FALSE(site.inputLeft());
        EXPECT_FALSE(site.site().exists("mail/sysop.box.tanvik"));
        EXPECT_EQ(site.dupeProblems(), "");
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(CrashPoints, KillBeforeEveryFileCallOfAToss) {
    SiteShape shape;
    shape.articles = 3;
    shape.batches = 1;
    shape.mails = 4;
    for (bool squish : {true, false}) {
        SCOPED_TRACE(squish ? "Squish netmail" : "*.MSG netmail");
        shape.squishNetmail = squish;
        killBeforeEveryCall(shape);
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace tanvik::test

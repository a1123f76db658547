// SIGTERM at random moments of a toss, as a shutdown or a sysop's kill would
// send it: the run ends with exit code 255 and message 35 at an article (or
// mailbox) boundary, keeping the file it was tossing, and the next run tosses
// the rest without a single message twice. The moments are seeded like the
// crash points (TANVIK_SIGNAL_SEED, TANVIK_SIGNAL_COUNT).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "interrupted/interrupted_site.h"

namespace tanvik::test {
namespace {

using Clock = std::chrono::steady_clock;

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

void terminateAtRandomMoments(const SiteShape& shape) {
    const unsigned long count = fromEnvironment("TANVIK_SIGNAL_COUNT", 16);
    const unsigned long seed = fromEnvironment("TANVIK_SIGNAL_SEED", 35);
    std::mt19937_64 random(seed);
    // How long a whole toss takes, the quickest of three: the signals fall
    // inside it.
    long duration = 0;
    for (int run = 0; run < 3; ++run) {
        InterruptSite clean(shape);
        auto start = Clock::now();
        ASSERT_EQ(waitFor(startTanvik(clean.path(""))), 0);
        long took =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        duration = run == 0 ? took : std::min(duration, took);
    }
    // The program's start (loading its libraries) is over before it can
    // notice a signal; the signals fall after it, inside the toss.
    long startup = duration;
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        ASSERT_EQ(waitFor(startTanvik("/", {"--version"})), 0);
        long took =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        startup = std::min(startup, took);
    }
    // Half the signals fall anywhere after the start; the other half a
    // moment after the toss has begun (its first "tossing" line in the log),
    // so that however the machine's load stretches the start, many find the
    // toss running.
    std::uniform_int_distribution<long> moment(startup, std::max(startup, duration));
    std::uniform_int_distribution<long> intoToss(0, std::max(1L, (duration - startup) / 2));
    int stopped = 0;
    for (unsigned long k = 0; k < count; ++k) {
        const bool afterTossing = k % 2 == 1;
        long at = afterTossing ? intoToss(random) : moment(random);
        SCOPED_TRACE("SIGTERM " + std::to_string(at) + " us after " +
                     (afterTossing ? "the first tossing line" : "the start") + " (seed " +
                     std::to_string(seed) + ")");
        InterruptSite site(shape);
        pid_t pid = startTanvik(site.path(""));
        if (afterTossing) {
            for (int i = 0; i < 20000 && waitpid(pid, nullptr, WNOHANG) == 0 &&
                            !contains(site.site().log(), "  tossing '");
                 ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(at));
        ::kill(pid, SIGTERM);
        int code = waitFor(pid);
        std::string log = site.site().log();
        if (code == 255) {
            ++stopped;
            EXPECT_TRUE(contains(log, "! TIME TNVK ERROR: terminated by signal 15\r\n")) << log;
        } else if (code == 0) {
            // The signal came after the run had done its work.
            EXPECT_FALSE(site.inputLeft()) << log;
        } else {
            // The signal came before the program had its handlers, and ended
            // it before it touched anything.
            EXPECT_EQ(code, -1);
        }
        // Stopped cleanly: every area is whole, nothing is there twice.
        Tally t = site.tally(false);
        EXPECT_EQ(t.extra, 0) << t.describe();
        EXPECT_TRUE(t.problems.empty()) << t.describe();

        ASSERT_EQ(waitFor(startTanvik(site.path(""))), 0);
        t = site.tally(false);
        EXPECT_EQ(t.missing, 0) << t.describe();
        EXPECT_EQ(t.extra, 0) << t.describe() << "\n" << log;
        EXPECT_TRUE(t.problems.empty()) << t.describe();
        EXPECT_FALSE(site.inputLeft());
        if (shape.dupeCheck) {
            EXPECT_EQ(site.dupeProblems(), "");
        }
        if (::testing::Test::HasFailure()) break;
    }
    // Some signals at least must have found the toss running.
    EXPECT_GT(stopped, static_cast<int>(count / 8));
}

// Enough articles that the toss, not the program's start and end (which
// with the sanitizers take most of a short run), fills the time the signals
// fall into.
constexpr int kArticles = 1200;

TEST(Signals, SigtermStopsAtAnArticleAndTheNextRunTossesNothingTwice) {
    SiteShape shape;
    shape.articles = kArticles;
    shape.batches = 3;
    shape.mails = 4;
    terminateAtRandomMoments(shape);
}

// Without the dupe check nothing would know the articles tossed before the
// signal: the batch is finished first.
TEST(Signals, WithoutDupeCheckTheBatchIsFinishedFirst) {
    SiteShape shape;
    shape.articles = kArticles;
    shape.batches = 3;
    shape.mails = 4;
    shape.dupeCheck = false;
    terminateAtRandomMoments(shape);
}

}  // namespace
}  // namespace tanvik::test

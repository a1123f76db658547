// Runs that overlap on one site: two TOSS runs started together, a program
// posting into the areas while a TOSS runs, a REINDEX during a TOSS. Every
// message must end up in its area once, and no area or dupe-check file may be
// left broken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "interrupted/interrupted_site.h"
#include "msgbase/format_checker.h"

namespace tanvik::test {
namespace {

SiteShape busyShape(const std::string& extraConfig) {
    SiteShape shape;
    shape.articles = 900;
    shape.batches = 6;
    shape.mails = 4;
    shape.extraConfig = extraConfig;
    return shape;
}

void expectComplete(const InterruptSite& site) {
    Tally t = site.tally(false);
    EXPECT_EQ(t.missing, 0) << t.describe();
    EXPECT_EQ(t.extra, 0) << t.describe();
    EXPECT_TRUE(t.problems.empty()) << t.describe();
    EXPECT_FALSE(site.inputLeft());
    EXPECT_EQ(site.dupeProblems(), "");
}

// Long enough that the toss writes for several seconds.
constexpr int kLongTossArticles = 60000;

class TwoTossRuns : public ::testing::TestWithParam<const char*> {};

// Each run logs to a file of its own: a log file held by another run ends a
// run at once (message 1), before it touches anything.
std::vector<std::string> tossLoggingTo(const std::string& log) {
    return {"TOSS", "-n" + log};
}

// Without SQUISHSEM the second run waits for the dupe-check files and finds
// the batches gone; with it, it waits for the semaphore before it opens them.
TEST_P(TwoTossRuns, StartedTogetherTossEveryFileOnce) {
    InterruptSite site(busyShape(GetParam()));
    pid_t first = startTanvik(site.path(""), tossLoggingTo("FIRST.LOG"));
    pid_t second = startTanvik(site.path(""), tossLoggingTo("SECOND.LOG"));
    EXPECT_EQ(waitFor(first), 0) << site.site().read("FIRST.LOG");
    EXPECT_EQ(waitFor(second), 0) << site.site().read("SECOND.LOG");
    expectComplete(site);
}

INSTANTIATE_TEST_SUITE_P(Semaphore, TwoTossRuns, ::testing::Values("", "SQUISHSEM SQUISH.SEM\n"),
                         [](const auto& info) { return info.param[0] ? "Squishsem" : "None"; });

// While a run waits for the semaphore it holds nothing that another run
// could be changing: the dupe-check files are free for the semaphore's
// holder.
TEST(Concurrency, WaitingForTheSemaphoreHoldsNoDupeCheckFile) {
    InterruptSite site(busyShape("SQUISHSEM SQUISH.SEM\n"));
    site.site().write("dupes/NEWSIDS.DAT", "");
    int semaphore = open(site.path("SQUISH.SEM").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(semaphore, LOCK_EX), 0);
    pid_t toss = startTanvik(site.path(""));
    usleep(300 * 1000);
    int store = open(site.path("dupes/NEWSIDS.DAT").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(flock(store, LOCK_EX | LOCK_NB), 0) << "the waiting run holds the store";
    close(store);
    EXPECT_TRUE(site.inputLeft());
    close(semaphore);
    EXPECT_EQ(waitFor(toss), 0);
    expectComplete(site);
}

// msgtool posts into a Squish and a *.MSG echo area for as long as a TOSS
// runs: every post that reports success is there once, next to every article.
TEST(Concurrency, PostsIntoTheAreasDuringATossAllArriveOnce) {
    InterruptSite site(busyShape(""));
    site.site().write("post.txt", "Posted while the gateway tossed.\r");
    pid_t toss = startTanvik(site.path(""));
    int posts = 0;
    int status = 0;
    for (int n = 0; waitpid(toss, &status, WNOHANG) == 0 || n < 4; ++n) {
        bool squish = n % 2 == 0;
        std::string area = squish ? "msgbase/alttest" : "msgbase/gateways";
        std::string subject = "Posted " + std::to_string(n);
        RunResult r =
            runProgram({MSGTOOL_BIN, "post", squish ? "--squish" : "--msg", "--echo",
                        site.path(area), "--from", "Poster", "--to", "All", "--subject", subject,
                        "--orig", "2:240/5", "--dest", "2:240/5", "--text", site.path("post.txt")},
                       site.path(""));
        if (r.exitCode == 0) {
            site.expect(area, subject);
            ++posts;
        }
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(posts, 0);
    expectComplete(site);
}

// Whether another process holds the write lock of a Squish area.
bool areaLocked(const std::string& sqd) {
    int fd = ::open(sqd.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    bool locked = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

// A long toss lets go of an area's lock now and then: a program that waits
// for it gets in while the toss still runs, again and again, instead of
// waiting for the end of the run or giving up after its five seconds.
TEST(Concurrency, AWriterGetsIntoAnAreaDuringALongToss) {
    SiteShape shape = busyShape("");
    shape.articles = kLongTossArticles;
    InterruptSite site(shape);
    site.site().write("post.txt", "Posted while the gateway tossed.\r");
    const std::string area = "msgbase/alttest";
    pid_t toss = startTanvik(site.path(""));
    auto tossRunning = [&] { return waitpid(toss, nullptr, WNOHANG) == 0; };
    for (int i = 0; i < 3000 && tossRunning() && !areaLocked(site.path(area + ".sqd")); ++i)
        usleep(10000);
    int postsDuringToss = 0;
    int posts = 0;
    for (int n = 0; tossRunning() && n < 20; ++n) {
        std::string subject = "Posted " + std::to_string(n);
        RunResult r = runProgram({MSGTOOL_BIN, "post", "--squish", "--echo", site.path(area),
                                  "--from", "Poster", "--to", "All", "--subject", subject, "--orig",
                                  "2:240/5", "--dest", "2:240/5", "--text", site.path("post.txt")},
                                 site.path(""));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        site.expect(area, subject);
        ++posts;
        if (tossRunning()) ++postsDuringToss;
    }
    int status = 0;
    waitpid(toss, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A lock held from the area's opening to the end of the run lets no
    // post in while the toss runs; one let go while it writes, again and
    // again.
    EXPECT_GE(postsDuringToss, 2);
    // Only this area is read back: the whole site is too big to go through.
    EXPECT_TRUE(checker::checkSquish(site.path(area)).problems.empty());
    auto messages = site.site().area(area, true, true);
    ASSERT_TRUE(messages);
    std::map<std::string, int> copies;
    for (const StoredMessage& m : *messages) ++copies[m.header.subject];
    for (int n = 0; n < posts; ++n) EXPECT_EQ(copies["Posted " + std::to_string(n)], 1);
}

// A REINDEX started with a TOSS waits for it or makes it wait, and a feed
// that delivers the same articles again afterwards brings nothing new.
TEST(Concurrency, ReindexDuringATossKeepsEveryIdKnown) {
    InterruptSite site(busyShape(""));
    pid_t toss = startTanvik(site.path(""), tossLoggingTo("TOSS.LOG"));
    pid_t reindex = startTanvik(site.path(""), {"REINDEX", "-nREINDEX.LOG"});
    EXPECT_EQ(waitFor(toss), 0);
    EXPECT_EQ(waitFor(reindex), 0);
    expectComplete(site);

    site.deliverNewsAgain();
    pid_t again = startTanvik(site.path(""), tossLoggingTo("TOSS.LOG"));
    pid_t reindexAgain = startTanvik(site.path(""), {"REINDEX", "-nREINDEX.LOG"});
    EXPECT_EQ(waitFor(again), 0);
    EXPECT_EQ(waitFor(reindexAgain), 0);
    expectComplete(site);
}

}  // namespace
}  // namespace tanvik::test

// A full disk or a bad sector at any moment of a toss: each file call that a
// clean run makes fails in turn, once per run, and a second run without
// faults must then finish the work with every message in place exactly once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "interrupted/interrupted_site.h"
#include "support/file_io.h"

namespace tanvik::test {
namespace {

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Runs the site's toss once in this process with call `failAt` failing
// (0: none); returns the number of file calls it made.
uint64_t tossWithFault(InterruptSite& site, uint64_t failAt, int& exitCode) {
    setFileFault(failAt);
    exitCode = runInProcess(site.path(""));
    uint64_t calls = fileCallCount();
    setFileFault(0);
    return calls;
}

void failEveryCall(const SiteShape& shape) {
    uint64_t calls = 0;
    {
        InterruptSite clean(shape);
        int code;
        calls = tossWithFault(clean, 0, code);
        ASSERT_EQ(code, 0);
        Tally t = clean.tally(false);
        ASSERT_EQ(t.missing + t.extra, 0) << t.describe();
        ASSERT_TRUE(t.problems.empty()) << t.describe();
    }
    ASSERT_GT(calls, 20u);
    printf("%llu file calls, each failed in turn\n", static_cast<unsigned long long>(calls));
    for (uint64_t failAt = 1; failAt <= calls; ++failAt) {
        SCOPED_TRACE("call " + std::to_string(failAt) + " of " + std::to_string(calls));
        InterruptSite site(shape);
        int code;
        tossWithFault(site, failAt, code);
        EXPECT_EQ(code, 0);
        std::string log = site.site().log();
        // A failure that stopped anything is reported with its reason;
        // nothing went in twice and every area is readable as it is.
        Tally t = site.tally(false);
        if (t.missing > 0 || site.inputLeft()) {
            EXPECT_TRUE(contains(log, "  reason: ")) << log;
        }
        EXPECT_EQ(t.extra, 0) << t.describe();
        EXPECT_TRUE(t.problems.empty()) << t.describe();

        // The run after completes the work.
        ASSERT_EQ(runInProcess(site.path("")), 0);
        t = site.tally(false);
        EXPECT_EQ(t.missing, 0) << t.describe() << "\n" << site.site().log();
        EXPECT_EQ(t.extra, 0) << t.describe() << "\n" << site.site().log();
        EXPECT_TRUE(t.problems.empty()) << t.describe();
        EXPECT_FALSE(site.inputLeft());
        if (shape.dupeCheck) {
            EXPECT_EQ(site.dupeProblems(), "");
            EXPECT_FALSE(site.site().exists("dupes/NEWSNDX.TMP"));
        }
    }
}

TEST(FaultInjection, EveryFailedCallOfATossIsReportedAndTheNextRunCompletesIt) {
    // Crossposts and dupes over two batches, a mailbox into a *.MSG netmail
    // area, two Squish and one *.MSG echo area, the dupe check on.
    failEveryCall(SiteShape{});
}

TEST(FaultInjection, MailboxIntoSquishNetmail) {
    SiteShape shape;
    shape.articles = 3;
    shape.batches = 1;
    shape.mails = 4;
    shape.squishNetmail = true;
    failEveryCall(shape);
}

// A message file that another program left empty is passed over with a line
// in the log; the rest of the area stays readable and takes new messages.
TEST(FaultInjection, EmptyMessageFileOfAnotherProgramIsPassedOver) {
    SiteShape shape;
    shape.mails = 0;
    InterruptSite site(shape);
    ASSERT_EQ(mkdir(site.path("msgbase/gateways").c_str(), 0755), 0);
    site.site().write("msgbase/gateways/2.msg", "");
    ASSERT_EQ(runInProcess(site.path("")), 0);
    EXPECT_FALSE(site.inputLeft());
    RunResult list =
        runProgram({MSGTOOL_BIN, "list", "--echo", site.path("msgbase/gateways")}, site.path(""));
    EXPECT_TRUE(contains(list.err, "cannot read message 1")) << list.err;
    for (const char* subject : {"Article 2", "Article 5", "Article 8", "Article 11"})
        EXPECT_TRUE(contains(list.out, subject)) << list.out;
}

}  // namespace
}  // namespace tanvik::test

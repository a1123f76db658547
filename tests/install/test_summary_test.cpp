// The last lines of the test command: the counts of one ctest run, read
// from the JUnit report that ctest writes.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace tanvik::test {
namespace {

// Disabled tests count as skipped, and passed is what remains of the total: 250 less 2 failed and
// 1 + 3 skipped gives 244. The failures="9" on a testcase element would spoil the counts if it
// were taken for the suite's own.
TEST(TestSummary, CountsPassedFailedAndSkipped) {
    struct Case {
        const char* what;
        std::string report;
        int exitCode;
        // The whole expected output, newline included; compared only when exitCode is 0, so the
        // failing cases leave it empty.
        std::string line;
    } cases[] = {
        {"ctest's own layout, one attribute a line",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"(empty)\"\n"
         "\ttests=\"250\"\n\tfailures=\"2\"\n\tdisabled=\"1\"\n\tskipped=\"3\"\n"
         "\thostname=\"\"\n\ttime=\"0\"\n\t>\n"
         "\t<testcase name=\"A.B\" classname=\"A.B\" time=\"1\" status=\"run\" failures=\"9\">\n"
         "</testsuite>\n",
         0, "244 passed, 2 failed, 4 skipped\n"},
        {"one line, nothing skipped",
         "<testsuite name=\"x\" tests=\"7\" failures=\"0\" disabled=\"0\" skipped=\"0\">\n"
         "</testsuite>\n",
         0, "7 passed, 0 failed, 0 skipped\n"},
        {"an empty report", "", 1, ""},
        {"a report cut off in its header", "<testsuite name=\"x\"\n\ttests=\"7\"\n", 1, ""},
    };
    for (const Case& c : cases) {
        // A new directory for each case keeps one case's report away from the next.
        ScratchDir dir;
        writeFile(dir / "tests.xml", c.report);
        RunResult r = runProgram(
            {"bash", TANVIK_SOURCE_DIR "/scripts/test-summary.sh", dir / "tests.xml"}, dir.path());
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
        if (c.exitCode == 0) {
            EXPECT_EQ(r.out, c.line) << c.what;
        } else {
            // Searching back from position 0 matches only a prefix, so the message must come first
            // but may go on.
            EXPECT_TRUE(r.out.rfind("no test report", 0) == 0) << c.what << ": " << r.out;
        }
    }
}

}  // namespace
}  // namespace tanvik::test

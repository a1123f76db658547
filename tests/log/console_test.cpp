#include "log/console.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tanvik {
namespace {

using test::CapturedConsole;

TEST(Console, CounterRedrawsOnlyTheDigits) {
    CapturedConsole c;
    startProgress(0, 1, 4, "a.bat");
    for (int i = 0; i < 10; ++i) advanceProgress(1);
    EXPECT_EQ(c.out, "processing a.bat : 0\b1\b2\b3\b4\b5\b6\b7\b8\b9\b10");
    c.out.clear();
    startProgress(100, 1, 4, "b");
    c.out.clear();
    advanceProgress(-1);
    EXPECT_EQ(c.out, "\b\b\b99 \b");
    EXPECT_EQ(endProgress(), 99);
    EXPECT_EQ(c.out, "\b\b\b99 \b\r\n");
    EXPECT_FALSE(consoleLineOpen());
}

TEST(Console, StepLimitsRedraws) {
    CapturedConsole c;
    startProgress(0, 100, 26);
    for (int i = 0; i < 250; ++i) advanceProgress(1);
    EXPECT_EQ(endProgress(), 250);
    EXPECT_EQ(c.out, "Reading message-ids - 0\b100\b\b\b200\b\b\b250\r\n");
}

TEST(Console, WithoutActiveProgressNothingIsWritten) {
    CapturedConsole c;
    EXPECT_EQ(advanceProgress(1), -1);
    EXPECT_EQ(endProgress(), -1);
    EXPECT_EQ(c.out, "");
}

TEST(Console, NumbersOutsideTheTablePrintLastString) {
    CapturedConsole c;
    EXPECT_EQ(printConsole(30), 29);
    EXPECT_EQ(printConsole(-1), 29);
    EXPECT_EQ(c.out, "Last stringLast string");
    EXPECT_TRUE(consoleLineOpen());
    printConsole(21);
    EXPECT_FALSE(consoleLineOpen());
}

}  // namespace
}  // namespace tanvik

/*
 * Compares the bytes sent to the console with literal text, because a progress counter is redrawn
 * in place with backspaces and one byte too many would show. A CapturedConsole collects the
 * output; startProgress opens a progress line, advanceProgress moves the count, and endProgress
 * closes the line and returns the final count. The rate arithmetic is checked apart, on numbers
 * alone.
 */
#include "log/console.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    // Three backspaces go back over "100". "99" is one digit shorter, so a blank wipes the
    // leftover digit and the last backspace puts the cursor right behind the number.
    EXPECT_EQ(c.out, "\b\b\b99 \b");
    EXPECT_EQ(endProgress(), 99);
    EXPECT_EQ(c.out, "\b\b\b99 \b\n");
    EXPECT_FALSE(consoleLineOpen());
}

TEST(Console, StepLimitsRedraws) {
    CapturedConsole c;
    startProgress(0, 100, 26);
    // With step 100, these calls redraw at 100 and 200; the pending 250 is written by endProgress.
    for (int i = 0; i < 250; ++i) advanceProgress(1);
    EXPECT_EQ(endProgress(), 250);
    EXPECT_EQ(c.out, "Reading message-ids - 0\b100\b\b\b200\b\b\b250\n");
}

TEST(Console, OutsideATerminalOnlyTheOpeningAndTheFinalFigure) {
    CapturedConsole c;
    setProgressDisplay(ProgressDisplay::kFinalOnly);
    startProgress(0, 1, 4, "a.bat");
    for (int i = 0; i < 20000; ++i) advanceProgress(1);
    EXPECT_EQ(c.out, "processing a.bat : ");
    EXPECT_EQ(endProgress(), 20000);
    EXPECT_EQ(c.out, "processing a.bat : 20000\n");

    // A counter that never moved still shows its figure.
    c.out.clear();
    startProgress(7, 1, 4, "b");
    endProgress();
    EXPECT_EQ(c.out, "processing b : 7\n");
}

TEST(Console, OnATerminalRedrawsAreThrottledButEndOnTheTruth) {
    CapturedConsole c;
    setProgressDisplay(ProgressDisplay::kTerminal);
    startProgress(0, 1, 4, "a.bat");
    // Far more steps than a tenth of a second can redraw.
    for (int i = 0; i < 100000; ++i) advanceProgress(1);
    EXPECT_EQ(endProgress(), 100000);
    // A five-digit redraw costs five backspaces, so the bound leaves room for about 40 of them.
    EXPECT_LT(std::count(c.out.begin(), c.out.end(), '\b'), 200);
    EXPECT_TRUE(c.out.ends_with("100000\n")) << c.out.substr(c.out.size() - 40);
}

TEST(Console, WithoutActiveProgressNothingIsWritten) {
    CapturedConsole c;
    EXPECT_EQ(advanceProgress(1), -1);
    EXPECT_EQ(endProgress(), -1);
    EXPECT_EQ(c.out, "");
}

TEST(Console, NumbersOutsideTheTablePrintLastString) {
    CapturedConsole c;
    EXPECT_EQ(printConsole(kConsoleTextCount), kConsoleTextCount - 1);
    EXPECT_EQ(printConsole(-1), kConsoleTextCount - 1);
    EXPECT_EQ(c.out, "Last stringLast string");
    // The fallback text has no line end, so the line stays open until text 21 ends it.
    EXPECT_TRUE(consoleLineOpen());
    printConsole(21);
    EXPECT_FALSE(consoleLineOpen());
}

}  // namespace
}  // namespace tanvik

namespace tanvik {
namespace {

TEST(Console, RateArithmetic) {
    struct Case {
        uint32_t count, elapsed, whole, thousandths;
    };
    // 1500 * 1000 / 2345 is 639.6588, cut to 639 and 658 without rounding. Zero elapsed counts as
    // one millisecond, so 7 gives 7000. 5000000 * 1000 exceeds 32 bits, so the product needs a
    // wider type.
    for (const Case& c : {Case{1500, 2345, 639, 658}, Case{0, 100, 0, 0}, Case{7, 0, 7000, 0},
                          Case{5000000, 1000, 5000000, 0}}) {
        uint32_t whole = 1, thousandths = 1;
        computeRate(c.count, c.elapsed, whole, thousandths);
        EXPECT_EQ(whole, c.whole) << c.count;
        EXPECT_EQ(thousandths, c.thousandths) << c.count;
    }
}

TEST(Console, BannerAndSummaryTexts) {
    test::CapturedConsole c;
    printConsole(1, "1.00b", "23", "May 28 1996");
    printConsole(6, 2, 1500, 2, 345, 639, 658);
    EXPECT_EQ(c.out,
              "\nTANVIK - Squish to UUCP Gateway, Version 1.00b, Rev 23, May 28 1996\n"
              "2 files and 1500 messages tossed in 2.345 seconds (639.658 msgs/sec)\n");
}

}  // namespace
}  // namespace tanvik

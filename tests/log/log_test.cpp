/*
 * Follows numbered messages from the call to the console's error text and to the log file, each
 * with a threshold of its own. Messages logged before a threshold is set are held, then released
 * or dropped by setWarningLevel for the console and openLog for the file; level 0 is fatal, is
 * shown at once and ends in a FatalError. A new CapturedConsole puts the thresholds back to unset,
 * which lets one process run many such cases. File contents are compared after maskLogTimes has
 * replaced the changing time stamps.
 */
#include "log/log.h"
#include "log/catalogue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log/console.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::CapturedConsole;
using test::linesOf;
using test::maskLogTimes;
using test::readFile;
using test::ScratchDir;

TEST(Log, LineFormatAndLevels) {
    CapturedConsole c;
    ScratchDir dir;
    // Set before the log is open, so the line reporting it is held and comes out first in the
    // file, ahead of the one naming the logfile.
    setWarningLevel(2);
    openLog(6, (dir / "t.log").c_str());
    // The return value is the level of the message: 1, 2 and 3 in these calls. At warning level 2
    // the third stays off the console, while log level 6 lets it into the file.
    EXPECT_EQ(logMessage(3, "FOO", "x.cfg", 7), 1);
    EXPECT_EQ(logMessage(10, "x.cfg"), 2);
    EXPECT_EQ(logMessage(26), 3);
    // The text must be out on both sides before the exception leaves, since the caller may end the
    // run on it.
    EXPECT_THROW(logMessage(14), FatalError);
    EXPECT_EQ(c.err,
              "WARNING: unknown directive 'FOO' in 'x.cfg', line 7\n"
              "WARNING: no users in 'x.cfg'\n"
              "ERROR: not enough memory\n");
    EXPECT_EQ(maskLogTimes(readFile(dir / "t.log")),
              "\r\n"
              "  TIME TNVK warninglevel set to 2\r\n"
              "  TIME TNVK using logfile '" +
                  (dir / "t.log") +
                  "' with loglevel 6\r\n"
                  "* TIME TNVK WARNING: unknown directive 'FOO' in 'x.cfg', line 7\r\n"
                  "* TIME TNVK WARNING: no users in 'x.cfg'\r\n"
                  "+ TIME TNVK tanvik started\r\n"
                  "! TIME TNVK ERROR: not enough memory\r\n");
}

TEST(Log, HeldLinesAreReleasedByLevel) {
    // Declared outside the loop so that the three runs append to the same file, while the console
    // is new in each round.
    ScratchDir dir;
    for (int warning : {0, 1, 2}) {
        CapturedConsole c;
        logMessage(26);
        logMessage(15, "SITE", "x.cfg", 3);  // level 1
        logMessage(13, "x.cfg");             // level 2
        EXPECT_EQ(c.err, "");
        setWarningLevel(warning);
        std::string expected;
        if (warning >= 1) expected += "WARNING: duplicate directive 'SITE' in 'x.cfg', line 3\n";
        if (warning >= 2) expected += "WARNING: no news areas in 'x.cfg'\n";
        EXPECT_EQ(c.err, expected) << warning;
        // The console threshold has no say here: even the round with warning level 0 logs both
        // warnings. Log level 2 drops message 26, which is level 3.
        openLog(2, (dir / "held.log").c_str());
    }
    // Three runs appended to one file, each after an empty line, level 2 and below only.
    std::string oneRun =
        "\r\n"
        "* TIME TNVK WARNING: duplicate directive 'SITE' in 'x.cfg', line 3\r\n"
        "* TIME TNVK WARNING: no news areas in 'x.cfg'\r\n";
    EXPECT_EQ(maskLogTimes(readFile(dir / "held.log")), oneRun + oneRun + oneRun);
}

TEST(Log, ThresholdsAreSetOnce) {
    CapturedConsole c;
    // 9 is brought down to the highest level, 2, and the call returns 1 for accepted. The second
    // call returns 0 and changes nothing.
    EXPECT_EQ(setWarningLevel(9), 1);
    EXPECT_EQ(currentWarningLevel(), 2);
    EXPECT_EQ(setWarningLevel(0), 0);
    EXPECT_EQ(currentWarningLevel(), 2);
    // Any level below -1 becomes -1, which means no log file. As this counts as the one setting,
    // the later request for level 3 is refused and no file appears.
    EXPECT_EQ(openLog(-5, nullptr), 1);
    EXPECT_EQ(currentLogLevel(), -1);
    EXPECT_EQ(openLog(3, nullptr), 0);
    EXPECT_FALSE(test::fileExists("TANVIK.LOG"));
}

TEST(Log, UnknownNumbersAreFatal) {
    // The first number past the end of the table and the first one before it.
    for (int number : {kCatalogueSize, -1}) {
        CapturedConsole c;
        EXPECT_THROW(logMessage(number), FatalError);
        EXPECT_EQ(c.err, "ERROR: unknown error\n");
    }
}

TEST(Log, OpenFailureIsFatal) {
    CapturedConsole c;
    ScratchDir dir;
    // The directory is never created, so the open fails with ENOENT, code 2.
    std::string name = dir / "missing/t.log";
    EXPECT_THROW(openLog(3, name.c_str()), FatalError);
    EXPECT_EQ(c.err, "ERROR: cannot open logfile '" + name +
                         "' (code 2)\n"
                         "ERROR:   reason: No such file or directory\n");
}

TEST(Log, WriteErrorTurnsFileLoggingOff) {
    CapturedConsole c;
    setWarningLevel(1);
    // On Linux this device opens normally but fails every write with ENOSPC, code 28. openLog
    // already writes, so the error is met before it returns.
    openLog(6, "/dev/full");
    EXPECT_EQ(currentLogLevel(), -1);
    EXPECT_EQ(c.err,
              "WARNING: error writing logfile (code 28)\n"
              "WARNING:   reason: No space left on device\n");
    // The message still reaches the console, and no second write error follows, because the file
    // is no longer tried.
    logMessage(47, "x", 5u);
    EXPECT_EQ(c.err,
              "WARNING: error writing logfile (code 28)\n"
              "WARNING:   reason: No space left on device\n"
              "WARNING: could not delete 'x' (code 5)\n");
}

TEST(Log, SecondWriterIsDenied) {
    ScratchDir dir;
    std::string name = dir / "shared.log";
    {
        CapturedConsole c;
        openLog(3, name.c_str());
        // A second opener (another process, as far as flock is concerned) fails.
        test::RunResult r = test::runProgram({"flock", "-n", "-x", name, "true"}, dir.path());
        EXPECT_NE(r.exitCode, 0);
    }
}

TEST(Log, MessageDuringProgressStartsOnAFreshLine) {
    CapturedConsole c;
    setWarningLevel(2);
    startProgress(0, 10, 4, "f");
    advanceProgress(3);  // not shown yet: step 10
    // The count of 3 is brought up to date first and its line ended, so the warning starts in
    // column one. The next progress output repeats the opening text and goes on from 3 to 13.
    logMessage(52, "f");
    advanceProgress(10);
    endProgress();
    EXPECT_EQ(c.out, "processing f : 0\b3\nprocessing f : 13\n");
    EXPECT_EQ(c.err, "WARNING: truncated message in 'f'\n");
}

// The reason line goes with the message it explains: to the same places,
// at the same level, and before a fatal message ends the run.
TEST(Log, FailureIsFollowedByItsReasonAtItsLevel) {
    ScratchDir dir;
    struct Case {
        int number;      // 21 fatal, 94 level 1, 24 level 2
        int warning;     // console threshold
        bool onConsole;  // the pair shows on the console
    };
    const std::vector<Case> cases = {
        {21, 0, true}, {94, 0, false}, {94, 1, true}, {24, 1, false}, {24, 2, true},
    };
    for (const Case& k : cases) {
        CapturedConsole c;
        setWarningLevel(k.warning);
        std::string logName =
            dir / ("t" + std::to_string(k.number) + "-" + std::to_string(k.warning));
        // Log level 1 takes in messages 21 and 94 but not 24; the separate file name keeps one
        // case's lines out of another's.
        openLog(1, logName.c_str());
        bool fatal = false;
        try {
            // Text 94 has a place for the error code after the name, the other two have the name
            // alone.
            if (k.number == 94) {
                logFailure(EACCES, 94, "mail/joe", static_cast<unsigned>(EACCES));
            } else {
                logFailure(ENOENT, k.number, "x.cfg");
            }
        } catch (const FatalError& e) {
            fatal = true;
            EXPECT_EQ(e.number(), k.number);
        }
        EXPECT_EQ(fatal, k.number == 21);
        std::vector<std::string> err = linesOf(c.err);
        // Read while the log is still open, so the lines must have reached the file without
        // waiting for a close.
        std::vector<std::string> log = linesOf(maskLogTimes(readFile(logName)));
        std::string what = std::to_string(k.number) + "/" + std::to_string(k.warning);
        if (k.number == 21) {
            EXPECT_EQ(err, (std::vector<std::string>{"ERROR: cannot open file 'x.cfg'",
                                                     "ERROR:   reason: No such file or directory"}))
                << what;
            ASSERT_GE(log.size(), 2u) << what;
            EXPECT_EQ(log[log.size() - 2], "! TIME TNVK ERROR: cannot open file 'x.cfg'") << what;
            EXPECT_EQ(log.back(), "! TIME TNVK ERROR:   reason: No such file or directory") << what;
        } else if (k.number == 94) {
            std::vector<std::string> pair{"WARNING: could not open mailbox 'mail/joe' (code 13)",
                                          "WARNING:   reason: Permission denied"};
            EXPECT_EQ(err, k.onConsole ? pair : std::vector<std::string>{}) << what;
            ASSERT_GE(log.size(), 2u) << what;
            EXPECT_EQ(log.back(), "* TIME TNVK WARNING:   reason: Permission denied") << what;
        } else {
            std::vector<std::string> pair{"WARNING: echotoss file 'x.cfg' empty or not existing",
                                          "WARNING:   reason: No such file or directory"};
            EXPECT_EQ(err, k.onConsole ? pair : std::vector<std::string>{}) << what;
            // Level 2 is above the log level 1: neither line is logged.
            EXPECT_EQ(log.size(), 1u) << what;  // the empty line that starts a run
        }
    }
}

TEST(Log, NoReasonLineForNoError) {
    CapturedConsole c;
    setWarningLevel(2);
    // Error 0 and an empty reason text both mean that nothing is known about the cause, so the
    // message stands alone; the third call has a text and gets its second line.
    EXPECT_EQ(logFailure(0, 89, "echo.log"), 1);
    EXPECT_EQ(logFailureText("", 75, "msgbase/x"), 1);
    EXPECT_EQ(logFailureText("x.sqd: cannot read (Input/output error)", 76, "msgbase/x"), 1);
    EXPECT_EQ(linesOf(c.err),
              (std::vector<std::string>{
                  "WARNING: cannot write echotoss file 'echo.log'",
                  "WARNING: cannot open area 'msgbase/x'", "WARNING: cannot read area 'msgbase/x'",
                  "WARNING:   reason: x.sqd: cannot read (Input/output error)"}));
}

// A fatal failure before the thresholds are known (the configuration file
// cannot be read) still shows its reason: level 0 is never held back.
TEST(Log, FatalReasonIsShownBeforeTheWarningLevelIsSet) {
    CapturedConsole c;
    EXPECT_THROW(logFailure(EISDIR, 22, "TANVIK.CFG"), FatalError);
    EXPECT_EQ(linesOf(c.err), (std::vector<std::string>{"ERROR: cannot read file 'TANVIK.CFG'",
                                                        "ERROR:   reason: Is a directory"}));
}

}  // namespace
}  // namespace tanvik

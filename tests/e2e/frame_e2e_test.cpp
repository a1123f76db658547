// The tanvik binary run as a sysop runs it: start-up, command line,
// configuration errors, logging and the message-base lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/program_version.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::fileExists;
using test::maskLogTimes;
using test::readFile;
using test::RunResult;
using test::runTanvik;
using test::ScratchDir;
using test::writeFile;

// Tests compare the whole of stdout, so this text must match byte for byte, including the empty
// line before it. It precedes the usage text and also the output of runs that fail.
const std::string kBanner =
    "\nTANVIK - Squish to UUCP Gateway, Version 1.00b, Rev 23, May 28 1996\n";

// Follows kBanner directly on stdout; its own leading newline makes the empty line between the
// two.
const std::string kUsage =
    "\n"
    "Usage: TANVIK [TOSS] [SCAN] [REINDEX] [PURGE] [-c<tanvik.cfg>] [-n<tanvik.log>]\n"
    "              [-l<n>] [-w<n>] [-s<squish.cfg>] [-f<echotoss.log>] [-iN] -[iE]\n"
    "\n"
    "     SCAN     scan outgoing news and email from squish message base\n"
    "     TOSS     toss incoming news and email into squish message base\n"
    "     REINDEX  recreate index file for stored message-ids\n"
    "     PURGE    purge old message-ids\n"
    "     -c       specify path to tanvik's config file\n"
    "     -n       specify path to tanvik's log file\n"
    "     -l       specify log level (0-6)\n"
    "     -w       specify warning level (0-2)\n"
    "     -s       specify path to squish's config file\n"
    "     -f       specify path to echotoss file\n"
    "     -iN      ignore news\n"
    "     -iE      ignore email\n"
    "\n";

// A small site: gateway configuration and a Squish configuration with one area.
void writeSite(const ScratchDir& dir, const std::string& extraConfig) {
    // extraConfig comes last, so each line in it must bring its own line ending. No DUPECHECKDIR
    // is set here, which is why a REINDEX in this site logs the dupe-check warning and still ends
    // 0.
    writeFile(dir / "TANVIK.CFG",
              "GATEWAY 2:240/5\r\nSITE gate.example.org\r\nUSER 2:240/5.1 joe Joe User\r\n"
              "MAILBOX 2:240/5.1 joe Joe User\r\nNETMAIL NETMAIL\r\nNEWSAREA TEST.ECHO\r\n" +
                  extraConfig);
    writeFile(dir / "SQUISH.CFG", "EchoArea TEST.ECHO test -$\n");
}

// Each run starts in an empty directory, so exit code 0 also shows that the usage is answered
// before any configuration file is needed.
TEST(FrameE2E, UsageForNoArgumentOrAQuestionMark) {
    // The first element has to name its type: the bare braces after it give the compiler nothing
    // to deduce the list's element type from.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"?"}, {"-?"}, {"/?"}}) {
        ScratchDir dir;
        RunResult r = runTanvik(args, dir.path());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kBanner + kUsage);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fileExists(dir / "TANVIK.LOG"));
    }
}

// --help and --version alone answer and end 0; anywhere else, or spelt
// otherwise, they stay the command-line errors they always were.
TEST(FrameE2E, HelpAndVersionAloneAnswer) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
    };
    // The error rows still print the banner, while --version alone prints one line without it. In
    // "--version TOSS" the second argument is enough to turn the first into an unknown option.
    const std::vector<Case> cases = {
        {{"--help"}, 0, kBanner + kUsage, ""},
        {{"--version"}, 0, std::string("tanvik ") + kVersion + "\n", ""},
        {{"--version", "TOSS"}, 255, kBanner, "ERROR: unknown option '--version'\n"},
        {{"TOSS", "--help"}, 255, kBanner, "ERROR: unknown option '--help'\n"},
        {{"--VERSION"}, 255, kBanner, "ERROR: unknown option '--VERSION'\n"},
        {{"-version"}, 255, kBanner, "ERROR: unknown option '-version'\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        RunResult r = runTanvik(c.args, dir.path());
        // The first argument labels a failure, so every row needs at least one argument.
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

TEST(FrameE2E, CommandLineAndStartUpErrorsEnd255) {
    struct Case {
        std::vector<std::string> args;
        std::string config;  // empty: no configuration file at all
        std::string err;
    };
    // The first two rows have no configuration file and yet report the command line, so that is
    // judged before TANVIK.CFG is opened. The last row gets past a valid TANVIK.CFG and fails only
    // at the Squish configuration.
    const std::vector<Case> cases = {
        {{"TOSS", "?"}, "", "ERROR: invalid command '?'\n"},
        {{"-w2"}, "", "ERROR: no command\n"},
        {{"TOSS"},
         "",
         "ERROR: cannot open file 'TANVIK.CFG'\nERROR:   reason: No such file or directory\n"},
        {{"TOSS", "-cother.cfg"},
         "",
         "ERROR: cannot open file 'other.cfg'\nERROR:   reason: No such file or directory\n"},
        {{"SCAN"},
         "GATEWAY 2:240/0\r\n",
         "ERROR: invalid gateway address '2:240/0' in 'TANVIK.CFG', line 1\n"},
        {{"SCAN"}, "SITE x\n", "ERROR: gateway directive missing in 'TANVIK.CFG'\n"},
        {{"TOSS", "-sNONE.CFG"},
         "GATEWAY 2:240/5\r\nSITE gate\r\n",
         "ERROR: cannot open file 'NONE.CFG'\nERROR:   reason: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        // A fresh directory per row keeps one row's TANVIK.CFG from hiding the missing file
        // another row expects.
        ScratchDir dir;
        if (!c.config.empty()) writeFile(dir / "TANVIK.CFG", c.config);
        RunResult r = runTanvik(c.args, dir.path());
        EXPECT_EQ(r.exitCode, 255) << c.err;
        EXPECT_EQ(r.out, kBanner) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// SQUISH.CFG can be read here, but neither a comment nor a NetArea line counts as an area
// definition.
TEST(FrameE2E, NoAreaDefinitionsIsFatal) {
    ScratchDir dir;
    writeFile(dir / "TANVIK.CFG", "GATEWAY 2:240/5\nSITE gate\n");
    writeFile(dir / "SQUISH.CFG", "; nothing here\nNetArea NETMAIL\n");
    RunResult r = runTanvik({"TOSS"}, dir.path());
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.err, "ERROR: no area definitions in 'SQUISH.CFG'\n");
}

TEST(FrameE2E, HeldWarningsFollowTheConfiguredLevel) {
    for (int level : {0, 1, 2}) {
        ScratchDir dir;
        writeFile(dir / "TANVIK.CFG",
                  "GATEWAY 2:240/5\nSITE gate\nSITE again.example\nWARNINGLEVEL " +
                      std::to_string(level) + "\n");
        writeFile(dir / "SQUISH.CFG", "EchoArea TEST.ECHO test -$\n");
        RunResult r = runTanvik({"REINDEX"}, dir.path());
        EXPECT_EQ(r.exitCode, 0);
        std::string expected;
        if (level >= 1) expected += "WARNING: duplicate directive 'SITE' in 'TANVIK.CFG', line 3\n";
        // These four belong between the two level 1 warnings; the order of the appends matters
        // because stderr is compared as a whole.
        if (level >= 2) {
            expected +=
                "WARNING: no users in 'TANVIK.CFG'\n"
                "WARNING: no mailboxes in 'TANVIK.CFG'\n"
                "WARNING: no netmail areas in 'TANVIK.CFG'\n"
                "WARNING: no news areas in 'TANVIK.CFG'\n";
        }
        if (level >= 1) {
            expected += "WARNING: dupe-check operation requested, but 'DupeCheckDir' not defined\n";
        }
        EXPECT_EQ(r.err, expected) << level;
    }
}

// The second run's -l3 overrides LOGLEVEL 6 from the file: the lines with a blank level character
// disappear, those marked + and * stay. The dupe-check warning is logged although the warning
// level is 0.
TEST(FrameE2E, LogIsAppendedWithOneEmptyLinePerRun) {
    ScratchDir dir;
    writeSite(dir, "LOGFILE run.log\r\nLOGLEVEL 6\r\n");
    ASSERT_EQ(runTanvik({"REINDEX"}, dir.path()).exitCode, 0);
    ASSERT_EQ(runTanvik({"REINDEX", "-l3"}, dir.path()).exitCode, 0);
    EXPECT_EQ(
        maskLogTimes(readFile(dir / "run.log")),
        "\r\n"
        "+ TIME TNVK tanvik started\r\n"
        "  TIME TNVK using configfile 'TANVIK.CFG'\r\n"
        "  TIME TNVK warninglevel set to 0\r\n"
        "  TIME TNVK using logfile 'run.log' with loglevel 6\r\n"
        "  TIME TNVK using squish configfile 'SQUISH.CFG'\r\n"
        "* TIME TNVK WARNING: dupe-check operation requested, but 'DupeCheckDir' not defined\r\n"
        "+ TIME TNVK tanvik ended\r\n"
        "\r\n"
        "+ TIME TNVK tanvik started\r\n"
        "* TIME TNVK WARNING: dupe-check operation requested, but 'DupeCheckDir' not defined\r\n"
        "+ TIME TNVK tanvik ended\r\n");
}

TEST(FrameE2E, CommandLineLogOptionsOpenTheLogFirst) {
    ScratchDir dir;
    RunResult r = runTanvik({"-l6", "-ncmd.log", "TOSS", "-x"}, dir.path());
    EXPECT_EQ(r.exitCode, 255);
    // The command line is parsed before the log opens, so its own errors reach only the console.
    EXPECT_FALSE(fileExists(dir / "cmd.log"));
    // Now every option is valid and only the command is missing. That is noticed after the log has
    // opened, so the error is logged, and the log is still closed with its "ended" line.
    r = runTanvik({"-l6", "-ncmd.log"}, dir.path());
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(maskLogTimes(readFile(dir / "cmd.log")),
              "\r\n"
              "+ TIME TNVK tanvik started\r\n"
              "  TIME TNVK using logfile 'cmd.log' with loglevel 6\r\n"
              "! TIME TNVK ERROR: no command\r\n"
              "+ TIME TNVK tanvik ended\r\n");
}

// The run must not go on without its lock: the failed open (code 2, no such file or directory)
// ends it.
TEST(FrameE2E, SemaphoreInAMissingDirectoryIsFatal) {
    ScratchDir dir;
    writeSite(dir, "SQUISHSEM nodir/SQUISH.SEM\r\n");
    RunResult r = runTanvik({"REINDEX"}, dir.path());
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.err,
              "ERROR: cannot open or create semaphore 'nodir/SQUISH.SEM' (code 2)\n"
              "ERROR:   reason: No such file or directory\n");
}

// Holds the lock file as another program sharing the message base would.
class HeldLock {
  public:
    explicit HeldLock(const std::string& path) {
        // O_CLOEXEC matters because a flock lasts until every copy of the descriptor is closed; a
        // program started meanwhile would otherwise inherit one and keep the lock after release().
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_EQ(flock(fd_, LOCK_EX), 0);
    }
    ~HeldLock() { release(); }
    // May be called more than once: the test releases early and the destructor calls it again.
    // Resetting fd_ prevents a second close, which could hit a number reused for another file.
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

TEST(FrameE2E, WaitsForTheSemaphoreUntilItIsCleared) {
    ScratchDir dir;
    writeSite(dir, "SQUISHSEM SQUISH.SEM\r\n");
    // Taken before the run starts, or the program could get the semaphore first and never wait.
    HeldLock lock(dir / "SQUISH.SEM");
    RunResult r;
    // The run needs its own thread because this one must release the lock while the program waits.
    // r is written there, so it may be read only after join().
    std::thread run([&] { r = runTanvik({"REINDEX"}, dir.path()); });
    // Gives the program time to reach the wait; released sooner, the lock would be free and the
    // waiting text would not appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lock.release();
    run.join();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kBanner + "\nWaiting for semaphore 'SQUISH.SEM' ... clear\n");
}

TEST(FrameE2E, SignalDuringTheWaitEnds255) {
    ScratchDir dir;
    writeSite(dir, "SQUISHSEM SQUISH.SEM\r\nLOGFILE sig.log\r\nLOGLEVEL 3\r\n");
    // Held until the test ends, so only the signal can end the wait.
    HeldLock lock(dir / "SQUISH.SEM");
    // The shell starts the program in the background, signals it after half a second and prints
    // the status it collected. A program simply killed by SIGTERM would give 128 + 15 = 143;
    // rc=255 shows that it caught the signal and exited by itself.
    RunResult r = test::runProgram(
        {"sh", "-c",
         std::string(TANVIK_BIN) + " REINDEX & pid=$!; sleep 0.5; kill -TERM $pid; wait $pid; "
                                   "echo \"rc=$?\""},
        dir.path());
    EXPECT_NE(r.out.find("Waiting for semaphore 'SQUISH.SEM' ... "), std::string::npos);
    // "clear" would mean that the run had obtained the semaphore.
    EXPECT_EQ(r.out.find("clear"), std::string::npos);
    EXPECT_NE(r.out.find("rc=255"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "ERROR: terminated by signal 15\n");
    // Even when stopped by a signal the run finishes its log: the error line first, then the usual
    // "ended" line.
    EXPECT_EQ(
        maskLogTimes(readFile(dir / "sig.log")),
        "\r\n"
        "+ TIME TNVK tanvik started\r\n"
        "* TIME TNVK WARNING: dupe-check operation requested, but 'DupeCheckDir' not defined\r\n"
        "! TIME TNVK ERROR: terminated by signal 15\r\n"
        "+ TIME TNVK tanvik ended\r\n");
}

}  // namespace
}  // namespace tanvik

// REINDEX and PURGE run through the real tanvik binary in a scratch site.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "dupe_test_util.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::fileExists;
using test::idRecord;
using test::readFile;
using test::RunResult;
using test::runTanvik;
using test::ScratchDir;
using test::timeMarkRecord;
using test::writeFile;

const std::string kBanner =
    "\nTANVIK - Squish to UUCP Gateway, Version 1.00b, Rev 23, May 28 1996\n";

// A scratch directory with the two config files a run reads. The dupes directory is not made here,
// so a test can check that a run did not create it. The extra config is appended as it stands and
// must bring its own line ends.
struct Site {
    ScratchDir dir;
    explicit Site(const std::string& extraConfig) {
        writeFile(dir / "TANVIK.CFG", "GATEWAY 2:240/5\r\nSITE gate\r\n" + extraConfig);
        writeFile(dir / "SQUISH.CFG", "EchoArea TEST test -$\n");
    }
    std::string store() const { return readFile(dir / "dupes/NEWSIDS.DAT"); }
    std::string index() const { return readFile(dir / "dupes/NEWSNDX.DAT"); }
    void writeStore(const std::string& bytes) const {
        mkdir((dir / "dupes").c_str(), 0755);
        writeFile(dir / "dupes/NEWSIDS.DAT", bytes);
    }
};

// Id records only, without a time mark: the caller puts one in front where the ids need a date.
std::string ids(const std::string& tag, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += idRecord(tag + std::to_string(i) + "@site");
    return out;
}

// The index is made from the store alone, so a damaged old one does not matter. The three ids
// ahead of the first time mark are read and counted, giving 123, but are dropped from the new
// store and get no index entry.
TEST(DupeE2E, ReindexRebuildsTheIndex) {
    Site site("DUPECHECKDIR dupes\r\n");
    std::string kept = timeMarkRecord(100) + ids("a", 120);
    site.writeStore(ids("stray", 3) + kept);
    // Entries take 8 bytes, so 12 bytes cannot be a whole number of them.
    writeFile(site.dir / "dupes/NEWSNDX.DAT", std::string(12, 'x'));  // damaged
    RunResult r = runTanvik({"REINDEX"}, site.dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kBanner +
                         "\nRebuilding dupe-check index\n"
                         "Reading message-ids - 123\n"
                         "Sorting dupe-index ... done.\n"
                         "Ready - 123 message-ids reindexed.\n");
    EXPECT_EQ(site.store(), kept);
    EXPECT_EQ(site.index().size(), 120u * 8);
    EXPECT_EQ(test::indexProblems(site.store(), site.index()), "");
    EXPECT_FALSE(fileExists(site.dir / "dupes/NEWSIDS.TMP"));
}

// A time mark dates the ids that follow it. With 30 days to keep, the six ids behind the 45-day
// mark go, together with that mark, and the four behind the 5-day mark stay. Both marks are far
// enough from the limit that the time the test takes cannot change the result.
TEST(DupeE2E, PurgeAloneOrWithReindexDropsOldIds) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    std::string recent = timeMarkRecord(now - 5 * 86400) + ids("new", 4);
    std::string store = timeMarkRecord(now - 45 * 86400) + ids("old", 6) + recent;
    // PURGE given together with REINDEX must print just what PURGE prints alone; the log checks
    // below confirm that no separate rebuild is reported.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"PURGE"}, {"REINDEX", "PURGE", "-l6", "-nTANVIK.LOG"}}) {
        SCOPED_TRACE(args[0]);
        Site site("DUPECHECKDIR dupes\r\nKEEPDUPEINDEX 30\r\n");
        site.writeStore(store);
        RunResult r = runTanvik(args, site.dir.path());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, kBanner +
                             "\nPurging old message ids\n"
                             "Reading message-ids - 10\n"
                             "Sorting dupe-index ... done.\n"
                             "Ready - purged 6 of 10 message-ids.\n");
        EXPECT_EQ(site.store(), recent);
        EXPECT_EQ(test::indexProblems(site.store(), site.index()), "");
        EXPECT_EQ(site.index().size(), 4u * 8);
        // Only the second set of arguments names a log file.
        if (args.size() > 1) {
            std::string log = readFile(site.dir / "TANVIK.LOG");
            EXPECT_NE(log.find("purging old message-ids"), std::string::npos);
            EXPECT_NE(log.find("purged 6 of 10 messages-ids"), std::string::npos);
            EXPECT_EQ(log.find("rebuilding dupe-check index"), std::string::npos);
        }
    }
}

// A missing directory setting is a warning, not an error: the exit code stays 0, and no store
// appears in the site directory or under dupes.
TEST(DupeE2E, WithoutDupeCheckDirNothingIsTouched) {
    for (const char* command : {"REINDEX", "PURGE"}) {
        Site site("");
        RunResult r = runTanvik({command, "-w2"}, site.dir.path());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.err.find("WARNING: dupe-check operation requested, but 'DupeCheckDir' not "
                             "defined\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Ready"), std::string::npos);
        EXPECT_FALSE(fileExists(site.dir / "NEWSIDS.DAT"));
        EXPECT_FALSE(fileExists(site.dir / "dupes"));
    }
}

// Another process holding `path` locked for a moment, as another run would:
// the lock is held when this returns, and let go after `ms` milliseconds.
class HeldFor {
  public:
    // The file must exist already, since the child opens it without creating it. The pipe carries
    // one byte from child to parent once the child is past its flock call; without it the run
    // under test could get to the file first.
    HeldFor(const std::string& path, int ms) {
        int ready[2];
        if (pipe(ready) != 0) return;
        child_ = fork();
        // The child opens the file itself, so the lock belongs to its own open file and goes away
        // when it exits.
        if (child_ == 0) {
            int fd = open(path.c_str(), O_RDWR);
            flock(fd, LOCK_EX);
            (void)!write(ready[1], "x", 1);
            usleep(static_cast<useconds_t>(ms) * 1000);
            // _exit skips the exit handlers and stream flushing the child inherited from the test
            // program.
            _exit(0);
        }
        char byte;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        close(ready[1]);
    }
    // Waits for the child to end, so leaving the scope means the lock is gone and no zombie is
    // left.
    ~HeldFor() {
        int status;
        // After a failed pipe child_ is still -1, and waitpid would take that as any child.
        if (child_ > 0) waitpid(child_, &status, 0);
    }

  private:
    pid_t child_ = -1;
};

TEST(DupeE2E, FilesHeldByAnotherProcessAreWaitedFor) {
    Site site("DUPECHECKDIR dupes\r\n");
    std::string store = timeMarkRecord(100) + ids("a", 5);
    site.writeStore(store);
    writeFile(site.dir / "dupes/NEWSNDX.DAT", "");
    RunResult r;
    {
        // The 300 ms must outlast the program's start, or the run finds no lock and prints no
        // waiting message.
        HeldFor held(site.dir / "dupes/NEWSIDS.DAT", 300);
        r = runTanvik({"REINDEX", "-w2"}, site.dir.path());
    }
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Waiting for dupe-check file 'dupes/NEWSIDS.DAT' ... clear\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("cannot open dupe-check file"), std::string::npos) << r.err;
    // This store begins with a time mark, so the rebuild has nothing to drop and gives the same
    // bytes back.
    EXPECT_EQ(site.store(), store);
    EXPECT_EQ(site.index().size(), 5u * 8);
    EXPECT_FALSE(fileExists(site.dir / "dupes/NEWSIDS.TMP"));
}

// REINDEX comes first so that the toss runs start with an index that matches the store. The byte
// comparisons then show that a run without new ids adds neither an entry nor a time mark.
TEST(DupeE2E, TossRunOpensAndWritesBackTheDatabase) {
    Site site("DUPECHECKDIR dupes\r\n");
    std::string store = timeMarkRecord(100) + ids("a", 3);
    site.writeStore(store);
    RunResult r = runTanvik({"REINDEX"}, site.dir.path());
    ASSERT_EQ(r.exitCode, 0);
    std::string index = site.index();
    ASSERT_EQ(index.size(), 3u * 8);

    // A run that records nothing leaves both files as they were.
    r = runTanvik({"TOSS", "-iN", "-iE", "-l6", "-nTANVIK.LOG"}, site.dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(site.store(), store);
    EXPECT_EQ(site.index(), index);
    std::string log = test::maskLogTimes(readFile(site.dir / "TANVIK.LOG"));
    EXPECT_NE(log.find("TNVK using dupe-check directory 'dupes'\r\n"), std::string::npos) << log;
    // This line is logged even though the files do not change.
    EXPECT_NE(log.find("TNVK updating dupe-check files in 'dupes'\r\n"), std::string::npos);

    // Held by another run: this one waits and then checks its articles.
    RunResult held;
    {
        // Here the index is held, not the store as in the test before: a run has to wait for
        // either file.
        HeldFor hold(site.dir / "dupes/NEWSNDX.DAT", 300);
        held = runTanvik({"TOSS", "-iN", "-iE", "-w2", "-l6", "-nOTHER.LOG"}, site.dir.path());
    }
    EXPECT_EQ(held.exitCode, 0);
    EXPECT_NE(held.out.find("Waiting for dupe-check file 'dupes/NEWSNDX.DAT' ... clear"),
              std::string::npos)
        << held.out;
    // A log of its own, because the earlier run already wrote the same line to TANVIK.LOG.
    log = readFile(site.dir / "OTHER.LOG");
    EXPECT_NE(log.find("updating dupe-check files"), std::string::npos);
    EXPECT_EQ(site.store(), store);
    EXPECT_EQ(site.index(), index);
}

}  // namespace
}  // namespace tanvik

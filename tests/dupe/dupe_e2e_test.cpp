// REINDEX and PURGE run through the real tanvik binary in a scratch site.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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
    "\r\nTANVIK - Squish to UUCP Gateway, Version 1.00b, Rev 23, May 28 1996\r\n";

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

std::string ids(const std::string& tag, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += idRecord(tag + std::to_string(i) + "@site");
    return out;
}

TEST(DupeE2E, ReindexRebuildsTheIndex) {
    Site site("DUPECHECKDIR dupes\r\n");
    std::string kept = timeMarkRecord(100) + ids("a", 120);
    site.writeStore(ids("stray", 3) + kept);
    writeFile(site.dir / "dupes/NEWSNDX.DAT", std::string(12, 'x'));  // damaged
    RunResult r = runTanvik({"REINDEX"}, site.dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kBanner +
                         "\r\nRebuilding dupe-check index\r\n"
                         "Reading message-ids - 123\r\n"
                         "Sorting dupe-index ... done.\r\n"
                         "Ready - 123 message-ids reindexed.\r\n");
    EXPECT_EQ(site.store(), kept);
    EXPECT_EQ(site.index().size(), 120u * 8);
    EXPECT_EQ(test::indexProblems(site.store(), site.index()), "");
    EXPECT_FALSE(fileExists(site.dir / "dupes/NEWSIDS.TMP"));
}

TEST(DupeE2E, PurgeAloneOrWithReindexDropsOldIds) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    std::string recent = timeMarkRecord(now - 5 * 86400) + ids("new", 4);
    std::string store = timeMarkRecord(now - 45 * 86400) + ids("old", 6) + recent;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"PURGE"}, {"REINDEX", "PURGE", "-l6", "-nTANVIK.LOG"}}) {
        SCOPED_TRACE(args[0]);
        Site site("DUPECHECKDIR dupes\r\nKEEPDUPEINDEX 30\r\n");
        site.writeStore(store);
        RunResult r = runTanvik(args, site.dir.path());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, kBanner +
                             "\r\nPurging old message ids\r\n"
                             "Reading message-ids - 10\r\n"
                             "Sorting dupe-index ... done.\r\n"
                             "Ready - purged 6 of 10 message-ids.\r\n");
        EXPECT_EQ(site.store(), recent);
        EXPECT_EQ(test::indexProblems(site.store(), site.index()), "");
        EXPECT_EQ(site.index().size(), 4u * 8);
        if (args.size() > 1) {
            std::string log = readFile(site.dir / "TANVIK.LOG");
            EXPECT_NE(log.find("purging old message-ids"), std::string::npos);
            EXPECT_NE(log.find("purged 6 of 10 messages-ids"), std::string::npos);
            EXPECT_EQ(log.find("rebuilding dupe-check index"), std::string::npos);
        }
    }
}

TEST(DupeE2E, WithoutDupeCheckDirNothingIsTouched) {
    for (const char* command : {"REINDEX", "PURGE"}) {
        Site site("");
        RunResult r = runTanvik({command, "-w2"}, site.dir.path());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.err.find("WARNING: dupe-check operation requested, but 'DupeCheckDir' not "
                             "defined\r\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Ready"), std::string::npos);
        EXPECT_FALSE(fileExists(site.dir / "NEWSIDS.DAT"));
        EXPECT_FALSE(fileExists(site.dir / "dupes"));
    }
}

TEST(DupeE2E, FilesHeldByAnotherProcessAreLeftAlone) {
    Site site("DUPECHECKDIR dupes\r\n");
    std::string store = timeMarkRecord(100) + ids("a", 5);
    site.writeStore(store);
    writeFile(site.dir / "dupes/NEWSNDX.DAT", "");
    int held = open((site.dir / "dupes/NEWSIDS.DAT").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    RunResult r = runTanvik({"REINDEX", "-w2"}, site.dir.path());
    close(held);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("WARNING: cannot open dupe-check file 'dupes/NEWSIDS.DAT' (code " +
                         std::to_string(EWOULDBLOCK) + ")\r\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(site.store(), store);
    EXPECT_EQ(site.index(), "");
    EXPECT_FALSE(fileExists(site.dir / "dupes/NEWSIDS.TMP"));

    // Once the other process lets go, the same command does its work.
    r = runTanvik({"REINDEX"}, site.dir.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(site.index().size(), 5u * 8);
}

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
    EXPECT_NE(log.find("TNVK updating dupe-check files in 'dupes'\r\n"), std::string::npos);

    // Held by another process: the run goes on without the dupe check.
    int held = open((site.dir / "dupes/NEWSNDX.DAT").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    r = runTanvik({"TOSS", "-iN", "-iE", "-w2", "-l6", "-nOTHER.LOG"}, site.dir.path());
    close(held);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("WARNING: cannot open dupe-check file 'dupes/NEWSNDX.DAT'"),
              std::string::npos)
        << r.err;
    log = readFile(site.dir / "OTHER.LOG");
    EXPECT_EQ(log.find("updating dupe-check files"), std::string::npos);
    EXPECT_EQ(site.store(), store);
    EXPECT_EQ(site.index(), index);
}

}  // namespace
}  // namespace tanvik

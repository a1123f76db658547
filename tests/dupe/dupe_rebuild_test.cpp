/*
 * Runs rebuildDupeDatabase on store files built by hand and checks the new store, the new index,
 * the console text and what a failure leaves behind. An age of 0 reindexes and keeps everything
 * from the first time mark on; a positive age in seconds purges the ids whose time mark is older.
 * The store is compared byte for byte, while test::indexProblems checks the index against it. The
 * failure tests make a chosen file call fail through setFileFault and expect no temporary file to
 * stay.
 */
#include "dupe/dupe_rebuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "dupe/dupe_database.h"
#include "dupe_test_util.h"
#include "log/log.h"
#include "support/crc32.h"
#include "support/file_io.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::idRecord;
using test::Logged;
using test::parseIndex;
using test::parseStore;
using test::readFile;
using test::ScratchDir;
using test::timeMarkRecord;
using test::writeFile;

// A scratch directory with the paths of the two database files. store() and index() read the disk
// at each call, so they show the state at that moment and not the one at the start.
struct Files {
    ScratchDir dir;
    std::string storePath() const { return dir / "NEWSIDS.DAT"; }
    std::string indexPath() const { return dir / "NEWSNDX.DAT"; }
    std::string store() const { return readFile(storePath()); }
    std::string index() const { return readFile(indexPath()); }
};

// Numbers the ids from 0, so ids("early", 2) holds early0@site and early1@site. No time mark is
// added; the caller puts one in front where the ids are to be kept.
std::string ids(const std::string& tag, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += idRecord(tag + std::to_string(i) + "@site");
    return out;
}

TEST(DupeRebuild, ReindexKeepsIdsAfterTimeMarksAndSortsTheIndex) {
    Files files;
    // Two ids before the first time mark are dropped but counted as read.
    std::string kept = timeMarkRecord(10) + ids("a", 150) + timeMarkRecord(20) + ids("b", 100);
    // 2 + 150 + 100 = 252 ids are read and 250 are kept, which is why the count in the report and
    // the index size below differ.
    writeFile(files.storePath(), ids("early", 2) + kept);
    writeFile(files.indexPath(), std::string(80, '\x55'));  // old contents are not read
    Logged log;
    ASSERT_EQ(rebuildDupeDatabase(files.dir.path(), 0), 1);
    // The counter is rewritten in place: one backspace goes back over the 0, three over 100 and
    // three over 200.
    EXPECT_EQ(log.out,
              "\nRebuilding dupe-check index\n"
              "Reading message-ids - 0\b100\b\b\b200\b\b\b252\n"
              "Sorting dupe-index ... done.\n"
              "Ready - 252 message-ids reindexed.\n");
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(files.store(), kept);
    EXPECT_EQ(files.index().size(), 250u * 8);
    EXPECT_EQ(test::indexProblems(files.store(), files.index()), "");
    EXPECT_FALSE(test::fileExists(files.dir / "NEWSIDS.TMP"));
}

TEST(DupeRebuild, PurgeDropsIdsBeforeTheCutOff) {
    Files files;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    const uint32_t day = 86400;
    // The marks nearest to the 30-day cut-off are a day away from it, at 29 and 31 days, so the
    // seconds that the test takes cannot move a group across. 4 + 5 = 9 ids go and 3 + 2 = 5 stay.
    std::string recent = timeMarkRecord(now - 29 * day) + ids("recent", 3) +
                         timeMarkRecord(now - 2 * day) + ids("new", 2);
    writeFile(files.storePath(), timeMarkRecord(now - 400 * day) + ids("ancient", 4) +
                                     timeMarkRecord(now - 31 * day) + ids("old", 5) + recent);
    Logged log;
    ASSERT_EQ(rebuildDupeDatabase(files.dir.path(), 30 * day), 1);
    EXPECT_EQ(log.out,
              "\nPurging old message ids\n"
              "Reading message-ids - 0\b14\n"
              "Sorting dupe-index ... done.\n"
              "Ready - purged 9 of 14 message-ids.\n");
    EXPECT_EQ(files.store(), recent);
    EXPECT_EQ(test::indexProblems(files.store(), files.index()), "");
    EXPECT_EQ(files.index().size(), 5u * 8);
}

TEST(DupeRebuild, PurgeReadsTimeMarksAsUnsigned) {
    // A mark after 2038 (high bit set) is recent, not negative.
    Files files;
    // Read as signed, 0xFFFFFFF0 would be -16, a time before 1970, and the purge would drop both
    // ids.
    std::string store = timeMarkRecord(0xFFFFFFF0u) + ids("future", 2);
    writeFile(files.storePath(), store);
    Logged log;
    ASSERT_EQ(rebuildDupeDatabase(files.dir.path(), 86400), 1);
    EXPECT_EQ(files.store(), store);
}

TEST(DupeRebuild, InvalidOrPartialDataTruncatesTheStore) {
    // `tail` goes behind good records. `extraMessage` is the warning about the bad field, with %s
    // for the store path; it is empty where the record is merely cut short.
    struct Case {
        const char* name;
        std::string tail;
        std::string extraMessage;
    };
    // In three cases well-formed ids follow the bad record, and they are lost too, because the
    // store is cut at the first record that does not hold. The strings are built with a length
    // because a zero byte in a tail would otherwise end it early.
    std::vector<Case> cases = {
        {"partial last record",
         std::string("\x01\x30"
                     "cut",
                     5),
         ""},
        {"invalid type", std::string("\x07\x02xx", 4) + ids("after", 3),
         "invalid field in dupe-check file '%s' (type 0x07, len 0x02)"},
        {"empty id", std::string("\x01\x00", 2) + ids("after", 3),
         "invalid field in dupe-check file '%s' (type 0x01, len 0x00)"},
        {"short time mark", std::string("\x02\x03xyz", 5) + ids("after", 3),
         "invalid field in dupe-check file '%s' (type 0x02, len 0x03)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Files files;
        std::string good = timeMarkRecord(1) + ids("good", 5);
        writeFile(files.storePath(), good + c.tail);
        Logged log;
        ASSERT_EQ(rebuildDupeDatabase(files.dir.path(), 0), 1);
        std::string expected;
        if (!c.extraMessage.empty()) {
            std::string m = c.extraMessage;
            // The path is known only once this round's scratch directory exists, so it is filled
            // in here.
            m.replace(m.find("%s"), 2, files.storePath());
            expected = "WARNING: " + m + "\n";
        }
        expected +=
            "WARNING: dupe-id file '" + files.storePath() + "' truncated because of invalid data\n";
        EXPECT_EQ(log.err, expected);
        EXPECT_EQ(files.store(), good);
        EXPECT_EQ(test::indexProblems(files.store(), files.index()), "");
        EXPECT_EQ(files.index().size(), 5u * 8);
    }
}

TEST(DupeRebuild, EmptyOrMissingStoreGivesEmptyFiles) {
    Files files;
    Logged log;
    // The directory is missing as well and is made on the way; the one warning is about the store.
    ASSERT_EQ(rebuildDupeDatabase(files.dir / "new", 0), 1);
    EXPECT_EQ(log.err,
              "WARNING: dupe-check file '" + files.dir / "new/NEWSIDS.DAT" + "' did not exist\n");
    EXPECT_NE(log.out.find("Ready - 0 message-ids reindexed.\n"), std::string::npos);
    EXPECT_EQ(readFile(files.dir / "new/NEWSIDS.DAT"), "");
    EXPECT_EQ(readFile(files.dir / "new/NEWSNDX.DAT"), "");
}

TEST(DupeRebuild, FailedCopyOrHeldFilesChangeNothing) {
    Files files;
    // An id before the first time mark makes REINDEX copy the store (more
    // than one write buffer of it) rather than keep it.
    std::string store = ids("u", 1) + timeMarkRecord(1) + ids("x", 3000);
    // 24 bytes have the size of three entries. They must come through unchanged, which shows that
    // the old index was not touched.
    std::string index = std::string(24, '\x11');
    writeFile(files.storePath(), store);
    writeFile(files.indexPath(), index);
    {
        Logged log;
        setFileFault(2);  // the first write of the copy, after emptying it
        EXPECT_EQ(rebuildDupeDatabase(files.dir.path(), 0), 0);
        setFileFault(0);
        EXPECT_EQ(log.err, "WARNING: cannot write dupe-check file '" + files.dir / "NEWSIDS.TMP" +
                               "' (code " + std::to_string(ENOSPC) +
                               ")\nWARNING:   reason: " + systemErrorText(ENOSPC) + "\n");
        EXPECT_EQ(log.out.find("Ready"), std::string::npos);
    }
    EXPECT_EQ(files.store(), store);
    EXPECT_EQ(files.index(), index);
    EXPECT_FALSE(test::fileExists(files.dir / "NEWSIDS.TMP"));
}

// Each file call of a rebuild fails in turn: the store and the index are
// either both the old ones or both the new ones (or, when the last rename
// fails, the next opening finds the mismatch and rebuilds), and no
// temporary file stays. A store with ids before its first time mark is
// copied without them; a whole store stays and only the index is new.
void failEveryRebuildCall(const std::string& store, const std::string& rebuilt) {
    // The first pass, with failAt 0, runs without a fault and sets `calls` to the number of file
    // calls. That raises the loop limit, so the later passes make call 1, 2 and so on up to the
    // last one fail.
    uint64_t calls = 0;
    for (uint64_t failAt = 0; failAt <= calls; ++failAt) {
        SCOPED_TRACE(failAt);
        Files files;
        writeFile(files.storePath(), store);
        writeFile(files.indexPath(), "");
        Logged log;
        setFileFault(failAt);
        int result = rebuildDupeDatabase(files.dir.path(), 0);
        if (failAt == 0) calls = fileCallCount();
        // The fault is switched off before the files are inspected, so that the checks and
        // openDupeDatabase below work normally.
        setFileFault(0);
        if (failAt == 0) {
            EXPECT_EQ(result, 1);
        }
        // The result is asserted only for the pass without a fault; the others are judged by the
        // logged reason and by the files they leave.
        if (failAt > 0) {
            EXPECT_NE(log.err.find("  reason: "), std::string::npos) << log.err;
        }
        EXPECT_FALSE(test::fileExists(files.dir / "NEWSIDS.TMP"));
        EXPECT_FALSE(test::fileExists(files.dir / "NEWSNDX.TMP"));
        // The old store is still in place, so the old, empty index must be too. When `store`
        // equals `rebuilt` the store cannot tell old from new, and the other branch handles it.
        if (files.store() == store && store != rebuilt) {
            EXPECT_EQ(files.index(), "");
        } else {
            EXPECT_EQ(files.store(), rebuilt);
            // 40 entries mean the new index is in place, and it must fit the store. With another
            // size only the old, empty index is allowed.
            if (files.index().size() == 40u * 8) {
                EXPECT_EQ(test::indexProblems(files.store(), files.index()), "");
            } else {
                EXPECT_EQ(files.index(), "");
            }
        }
        // Whatever the fault left behind, opening must give a database that finds the last and the
        // first of the kept ids.
        auto db = openDupeDatabase(files.dir.path());
        ASSERT_TRUE(db);
        EXPECT_EQ(checkMessageId(*db, "x39@site"), 1);
        EXPECT_EQ(checkMessageId(*db, "x0@site"), 1);
    }
    // Had no calls been counted, the loop would have ended after its first pass and no failure
    // would have been tried.
    EXPECT_GT(calls, 2u);
}

TEST(DupeRebuild, EveryFailedCallLeavesOldOrNewFilesThatAgree) {
    std::string store = ids("stray", 2) + timeMarkRecord(1) + ids("x", 40);
    // Both stray records take 2 + 11 bytes, so the expected store begins at byte 26, with the time
    // mark.
    failEveryRebuildCall(store, store.substr(idRecord("stray0@site").size() * 2));
    std::string whole = timeMarkRecord(1) + ids("x", 40);
    // Nothing is dropped from this store, so old and rebuilt are the same bytes and only the index
    // can change.
    failEveryRebuildCall(whole, whole);
}

// A REINDEX of a store that holds nothing to drop keeps the store file as it
// is and writes only a new index.
TEST(DupeRebuild, WholeStoreIsKeptAndOnlyTheIndexIsNew) {
    Files files;
    std::string store = timeMarkRecord(10) + ids("a", 150) + timeMarkRecord(20) + ids("b", 100);
    writeFile(files.storePath(), store);
    writeFile(files.indexPath(), std::string(80, '\x55'));
    struct stat before;
    ASSERT_EQ(::stat(files.storePath().c_str(), &before), 0);
    Logged log;
    ASSERT_EQ(rebuildDupeDatabase(files.dir.path(), 0), 1);
    EXPECT_EQ(log.err, "");
    struct stat after;
    ASSERT_EQ(::stat(files.storePath().c_str(), &after), 0);
    // A copy would hold the same bytes; the unchanged inode number shows that no new file was
    // renamed into place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(files.store(), store);
    EXPECT_EQ(files.index().size(), 250u * 8);
    EXPECT_EQ(test::indexProblems(files.store(), files.index()), "");
    EXPECT_FALSE(test::fileExists(files.dir / "NEWSIDS.TMP"));
}

}  // namespace
}  // namespace tanvik

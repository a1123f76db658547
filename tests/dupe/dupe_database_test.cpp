#include "dupe/dupe_database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "dupe/dupe_rebuild.h"
#include "dupe_test_util.h"
#include "log/log.h"
#include "support/crc32.h"
#include "support/file_io.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::idRecord;
using test::idWithCrc;
using test::indexBytes;
using test::Logged;
using test::parseIndex;
using test::parseStore;
using test::readFile;
using test::ScratchDir;
using test::timeMarkRecord;
using test::writeFile;

// A database directory written by hand: a store and an index.
struct Files {
    ScratchDir dir;
    std::string store() const { return readFile(dir / "NEWSIDS.DAT"); }
    std::string index() const { return readFile(dir / "NEWSNDX.DAT"); }
    void write(const std::string& store, const std::string& index) {
        writeFile(dir / "NEWSIDS.DAT", store);
        writeFile(dir / "NEWSNDX.DAT", index);
    }
};

TEST(DupeDatabase, MergeOfTheWorkedExample) {
    // Stored: ids with CRCs 1, 4, 4, 7. Recorded this run: CRCs 5, 3, 9. The
    // store takes them in the order their articles were written, after the
    // run's time mark; the index in CRC order.
    std::string s1 = idWithCrc("one@old", 1), s4a = idWithCrc("four-a@old", 4),
                s4b = idWithCrc("four-b@old", 4), s7 = idWithCrc("seven@old", 7);
    std::string store = timeMarkRecord(1000);
    std::vector<IndexEntry> index;
    for (const std::string& id : {s1, s4a, s4b, s7}) {
        index.push_back({dupeCrc(id), static_cast<uint32_t>(store.size())});
        store += idRecord(id);
    }
    Files files;
    files.write(store, indexBytes(index));

    std::string n5 = idWithCrc("five@new", 5), n3 = idWithCrc("three@new", 3),
                n9 = idWithCrc("nine@new", 9);
    Logged log;
    auto db = openDupeDatabase(files.dir.path());
    ASSERT_TRUE(db);
    EXPECT_EQ(checkMessageId(*db, n5), 0);
    EXPECT_EQ(checkMessageId(*db, n3), 0);
    EXPECT_EQ(checkMessageId(*db, n9), 0);
    EXPECT_EQ(checkMessageId(*db, s4b), 1);
    EXPECT_EQ(checkMessageId(*db, n3), 1);
    uint64_t before = static_cast<uint64_t>(time(nullptr));
    closeDupeDatabase(*db);
    uint64_t after = static_cast<uint64_t>(time(nullptr));
    EXPECT_EQ(log.err, "");

    std::string merged = files.store();
    ASSERT_EQ(merged.substr(0, store.size()), store);
    auto records = parseStore(merged.substr(store.size()));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].type, 2);
    ASSERT_EQ(records[0].data.size(), 4u);
    uint32_t mark = static_cast<uint32_t>(static_cast<uint8_t>(records[0].data[0])) |
                    static_cast<uint8_t>(records[0].data[1]) << 8 |
                    static_cast<uint8_t>(records[0].data[2]) << 16 |
                    static_cast<uint32_t>(static_cast<uint8_t>(records[0].data[3])) << 24;
    EXPECT_GE(mark, before);
    EXPECT_LE(mark, after);
    uint32_t o5 = static_cast<uint32_t>(store.size() + 6);
    uint32_t o3 = o5 + static_cast<uint32_t>(n5.size() + 2);
    uint32_t o9 = o3 + static_cast<uint32_t>(n3.size() + 2);
    EXPECT_EQ(merged.substr(o5), idRecord(n5) + idRecord(n3) + idRecord(n9));

    std::vector<IndexEntry> expected = {index[0], {3, o3},  index[1], index[2],
                                        {5, o5},  index[3], {9, o9}};
    EXPECT_EQ(files.index(), indexBytes(expected));
}

TEST(DupeDatabase, LookupsRecordNewIdsOnceAndKnowThemNextRun) {
    Files files;
    Logged log;
    auto db = openDupeDatabase(files.dir / "dupes");  // created with both files
    ASSERT_TRUE(db);
    EXPECT_NE(log.err.find("NEWSIDS.DAT' did not exist"), std::string::npos);
    EXPECT_NE(log.err.find("NEWSNDX.DAT' did not exist"), std::string::npos);
    EXPECT_EQ(checkMessageId(*db, ""), 0);
    EXPECT_EQ(checkMessageId(*db, ""), 0);  // an empty id is never recorded
    EXPECT_EQ(checkMessageId(*db, "a@b"), 0);
    EXPECT_EQ(checkMessageId(*db, "a@b"), 1);
    std::string longId(300, 'L');
    EXPECT_EQ(checkMessageId(*db, longId), 0);
    EXPECT_EQ(checkMessageId(*db, longId.substr(0, 255) + "other tail"), 1);
    closeDupeDatabase(*db);
    EXPECT_EQ(checkMessageId(*db, "c@d"), 0);  // closed: nothing recorded

    std::string store = readFile(files.dir / "dupes/NEWSIDS.DAT");
    auto records = parseStore(store);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, 2);
    EXPECT_EQ(test::indexProblems(store, readFile(files.dir / "dupes/NEWSNDX.DAT")), "");

    db = openDupeDatabase(files.dir / "dupes");
    ASSERT_TRUE(db);
    EXPECT_EQ(checkMessageId(*db, "a@b"), 1);
    EXPECT_EQ(checkMessageId(*db, longId), 1);
    EXPECT_EQ(checkMessageId(*db, "c@d"), 0);
}

TEST(DupeDatabase, RunWithoutNewIdsLeavesFilesUntouched) {
    Files files;
    std::string store = timeMarkRecord(5) + idRecord("x@y") + idRecord("z@y");
    std::string index = indexBytes({{dupeCrc("x@y"), 6}, {dupeCrc("z@y"), 11}});
    if (dupeCrc("z@y") < dupeCrc("x@y"))
        index = indexBytes({{dupeCrc("z@y"), 11}, {dupeCrc("x@y"), 6}});
    files.write(store, index);
    Logged log;
    auto db = openDupeDatabase(files.dir.path());
    ASSERT_TRUE(db);
    EXPECT_EQ(checkMessageId(*db, "x@y"), 1);
    EXPECT_EQ(checkMessageId(*db, "z@y"), 1);
    EXPECT_EQ(checkMessageId(*db, "gone@y"), 0);
    EXPECT_TRUE(forgetMessageId(*db, "gone@y"));
    closeDupeDatabase(*db);
    EXPECT_EQ(files.store(), store);
    EXPECT_EQ(files.index(), index);
}

TEST(DupeDatabase, SameCrcOtherBytesIsNewAndEqualCrcsKeepRecordingOrder) {
    std::string stored = idWithCrc("stored@x", 0x80000000u);
    Files files;
    files.write(timeMarkRecord(1) + idRecord(stored), indexBytes({{0x80000000u, 6}}));
    std::string a = idWithCrc("a@x", 0x80000000u), b = idWithCrc("b@x", 0x80000000u),
                c = idWithCrc("c@x", 0x80000000u), low = idWithCrc("low@x", 2);
    Logged log;
    auto db = openDupeDatabase(files.dir.path());
    ASSERT_TRUE(db);
    for (const std::string& id : {a, low, b, c}) EXPECT_EQ(checkMessageId(*db, id), 0);
    EXPECT_EQ(checkMessageId(*db, b), 1);
    EXPECT_EQ(checkMessageId(*db, stored), 1);
    closeDupeDatabase(*db);

    std::string store = files.store();
    EXPECT_EQ(test::indexProblems(store, files.index()), "");
    // Old entries with an equal CRC stay ahead; new ones follow in recording order.
    EXPECT_EQ(test::indexedIds(store, files.index()),
              (std::vector<std::string>{low, stored, a, b, c}));
}

TEST(DupeDatabase, ForgetTakesBackOnlyThisRunsIds) {
    Files files;
    files.write(timeMarkRecord(1) + idRecord("old@x"), indexBytes({{dupeCrc("old@x"), 6}}));
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) ids.push_back("id" + std::to_string(i) + "@x");
    ids.push_back(idWithCrc("same1@x", 77));
    ids.push_back(idWithCrc("same2@x", 77));
    ids.push_back(idWithCrc("same3@x", 77));
    Logged log;
    auto db = openDupeDatabase(files.dir.path());
    ASSERT_TRUE(db);
    for (const std::string& id : ids) ASSERT_EQ(checkMessageId(*db, id), 0);
    EXPECT_FALSE(forgetMessageId(*db, "old@x"));
    EXPECT_FALSE(forgetMessageId(*db, "never@x"));
    std::vector<std::string> kept;
    for (size_t i = 0; i < ids.size(); ++i) {
        // Forget every third id (inner nodes and leaves alike) and the middle
        // one of the equal CRCs.
        bool forget = (i < 40 && i % 3 == 1) || ids[i].starts_with("same2");
        if (forget) {
            EXPECT_TRUE(forgetMessageId(*db, ids[i]));
        } else {
            kept.push_back(ids[i]);
        }
    }
    EXPECT_EQ(checkMessageId(*db, ids[1]), 0);  // forgotten: new again, recorded again
    kept.push_back(ids[1]);
    EXPECT_EQ(checkMessageId(*db, "old@x"), 1);
    EXPECT_EQ(db->newIds.count(), kept.size());
    closeDupeDatabase(*db);

    std::string store = files.store();
    EXPECT_EQ(test::indexProblems(store, files.index()), "");
    auto indexed = test::indexedIds(store, files.index());
    EXPECT_EQ(indexed.size(), kept.size() + 1);
    for (const std::string& id : kept) {
        EXPECT_NE(std::find(indexed.begin(), indexed.end(), id), indexed.end()) << id;
    }
    auto same1 = std::find(indexed.begin(), indexed.end(), ids[40]);
    ASSERT_NE(same1, indexed.end());
    EXPECT_EQ(*(same1 + 1), ids[42]);
    // The store grew by exactly the kept records and one time mark.
    size_t expectedSize = 6 + idRecord("old@x").size() + 6;
    for (const std::string& id : kept) expectedSize += id.size() + 2;
    EXPECT_EQ(store.size(), expectedSize);
}

// Ids of articles whose answer is still to come stay out of the store: a
// run killed now must not keep an id whose article the server may lack.
TEST(DupeDatabase, StoreKeepsBackTheIdsRecordedLast) {
    Files files;
    Logged log;
    auto db = openDupeDatabase(files.dir.path());
    ASSERT_TRUE(db);
    for (const char* id : {"a@x", "b@x", "c@x", "d@x"}) ASSERT_EQ(checkMessageId(*db, id), 0);
    ASSERT_TRUE(storeMessageIds(*db, 2));
    // The run's time mark (6 bytes), then the two ids recorded first.
    EXPECT_EQ(files.store().substr(6), idRecord("a@x") + idRecord("b@x"));
    // A kept-back id can still be taken back; the other goes in next time.
    EXPECT_TRUE(forgetMessageId(*db, "d@x"));
    EXPECT_FALSE(forgetMessageId(*db, "a@x"));
    ASSERT_TRUE(storeMessageIds(*db, 0));
    EXPECT_EQ(files.store().substr(6), idRecord("a@x") + idRecord("b@x") + idRecord("c@x"));
    EXPECT_TRUE(storeMessageIds(*db, 5));  // nothing waits
    closeDupeDatabase(*db);
}

TEST(DupeDatabase, DamagedEntriesCountAsNewAndNeverStopTheRun) {
    std::string atMark = idWithCrc("points-at-mark@x", 100);
    std::string pastEnd = idWithCrc("points-past-end@x", 200);
    std::string good = idWithCrc("good@x", 200);
    // Behind an entry that points at no id record: a later run must still
    // find it, or the id is recorded again and its article tossed again.
    std::string behindBad = idWithCrc("behind-bad@x", 100);
    std::string store = timeMarkRecord(1) + idRecord(good) + idRecord(behindBad);
    const uint32_t behindBadAt = static_cast<uint32_t>(6 + idRecord(good).size());
    Files files;
    files.write(store, indexBytes({{100, 0}, {100, behindBadAt}, {200, 5000}, {200, 6}}));
    Logged log;
    auto db = openDupeDatabase(files.dir.path());
    ASSERT_TRUE(db);
    EXPECT_EQ(checkMessageId(*db, atMark), 0);
    EXPECT_EQ(log.err, "WARNING: invalid field in dupe-check file '" + files.dir / "NEWSIDS.DAT" +
                           "' (type 0x02, len 0x04)\n");
    log.err.clear();
    EXPECT_EQ(checkMessageId(*db, good), 1);  // the bad entry before it is passed over
    EXPECT_EQ(log.err, "WARNING: invalid offset for dupe-check file '" + files.dir / "NEWSIDS.DAT" +
                           "' (offset 5000)\n");
    EXPECT_EQ(checkMessageId(*db, pastEnd), 0);
    EXPECT_EQ(checkMessageId(*db, atMark), 1);
    EXPECT_EQ(checkMessageId(*db, behindBad), 1);
}

TEST(DupeDatabase, CorruptIndexRefusesToOpenAndAHeldDatabaseIsWaitedFor) {
    Files files;
    files.write(timeMarkRecord(1), std::string(12, '\0'));
    {
        Logged log;
        EXPECT_FALSE(openDupeDatabase(files.dir.path()));
        EXPECT_NE(log.err.find("(filesize 12)"), std::string::npos);
    }
    files.write(timeMarkRecord(1) + idRecord("held@x"), "");
    // Another run holds the store for a moment: the open waits for it,
    // saying so, instead of going on without the dupe check.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open((files.dir / "NEWSIDS.DAT").c_str(), O_RDWR);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        usleep(300 * 1000);
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    Logged log;
    auto db = openDupeDatabase(files.dir.path());
    ASSERT_TRUE(db);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(log.out,
              "\nWaiting for dupe-check file '" + files.dir / "NEWSIDS.DAT" + "' ... clear\n");
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(checkMessageId(*db, "held@x"), 1);
}

// Builds a store and index of `count` ids by running the database itself.
void fillDatabase(const std::string& dir, int count, const std::string& tag) {
    auto db = openDupeDatabase(dir);
    ASSERT_TRUE(db);
    for (int i = 0; i < count; ++i) checkMessageId(*db, tag + std::to_string(i) + "@fill");
    closeDupeDatabase(*db);
}

TEST(DupeDatabase, FailedWritesLeaveReadableFilesThatKnowEveryStoredId) {
    // Fail each file call of the end of the run in turn: the appends of the
    // ids, the sync of the store, the writing, sync and renaming of the new
    // index. The files stay readable and the next opening knows every id
    // whose record reached the store.
    // The first round fails nothing and counts the calls.
    uint64_t calls = 0;
    for (uint64_t failAt = 0; failAt <= calls; ++failAt) {
        SCOPED_TRACE(failAt);
        Files files;
        Logged log;
        fillDatabase(files.dir.path(), 200, "old");
        std::string oldStore = files.store();
        std::string oldIndex = files.index();
        auto db = openDupeDatabase(files.dir.path());
        ASSERT_TRUE(db);
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(checkMessageId(*db, "new" + std::to_string(i) + "@x"), 0);
        ASSERT_TRUE(storeMessageIds(*db));
        for (int i = 30; i < 40; ++i)
            ASSERT_EQ(checkMessageId(*db, "new" + std::to_string(i) + "@x"), 0);
        log.err.clear();
        setFileFault(failAt);
        closeDupeDatabase(*db);
        if (failAt == 0) calls = fileCallCount();
        setFileFault(0);
        if (failAt > 0) {
            EXPECT_NE(log.err.find("  reason: "), std::string::npos) << log.err;
        }

        std::string store = files.store();
        std::string index = files.index();
        EXPECT_EQ(store.substr(0, oldStore.size()), oldStore);
        // The index takes the ids that reached the store, or stays as it was.
        size_t added = (index.size() - oldIndex.size()) / 8;
        EXPECT_TRUE(added == 0 || added == 30 || added == 40) << added;
        EXPECT_EQ(test::indexProblems(store, index), "");
        EXPECT_FALSE(test::fileExists(files.dir / "NEWSNDX.TMP"));
        size_t complete = 0;
        for (const auto& r : parseStore(store)) complete = r.offset + 2 + r.data.size();
        EXPECT_EQ(complete, store.size());  // no partial record left behind

        db = openDupeDatabase(files.dir.path());
        ASSERT_TRUE(db);
        size_t ids = 0;
        for (const auto& r : parseStore(store)) {
            if (r.type != 1) continue;
            ++ids;
            EXPECT_EQ(checkMessageId(*db, r.data), 1) << r.data;
        }
        EXPECT_GE(ids, 230u);
        EXPECT_EQ(db->newIds.count() - db->newIds.storedCount(), 0u);
        db.reset();
    }
    EXPECT_GT(calls, 4u);
}

TEST(DupeDatabase, StoreTailFromAKilledRunIsTakenIn) {
    Files files;
    fillDatabase(files.dir.path(), 20, "old");
    std::string index = files.index();
    // A run killed after it stored three ids: the store holds them, the index
    // does not; the last record is cut in the middle.
    std::string tail = timeMarkRecord(77) + idRecord("k1@x") + idRecord("k2@x") + idRecord("k3@x");
    std::string store = files.store() + tail;
    writeFile(files.dir / "NEWSIDS.DAT", store + idRecord("cut@x").substr(0, 4));
    Logged log;
    auto db = openDupeDatabase(files.dir.path());
    ASSERT_TRUE(db);
    EXPECT_NE(log.err.find("dupe-id file '" + files.dir / "NEWSIDS.DAT" +
                           "' truncated because of invalid data"),
              std::string::npos);
    EXPECT_EQ(files.store(), store);
    for (const char* id : {"k1@x", "k2@x", "k3@x", "old7@fill"})
        EXPECT_EQ(checkMessageId(*db, id), 1) << id;
    EXPECT_EQ(checkMessageId(*db, "cut@x"), 0);
    closeDupeDatabase(*db);
    EXPECT_EQ(test::indexProblems(files.store(), files.index()), "");
    EXPECT_EQ(files.index().size(), index.size() + 4 * 8);

    // An index that does not belong to its store (a rebuild stopped between
    // its renames) is made again from the store.
    writeFile(files.dir / "NEWSNDX.DAT", indexBytes({{dupeCrc("k1@x"), 3}}));
    log.err.clear();
    db = openDupeDatabase(files.dir.path());
    ASSERT_TRUE(db);
    EXPECT_NE(log.err.find("does not match its store, rebuilt"), std::string::npos) << log.err;
    for (const char* id : {"k1@x", "cut@x", "old19@fill"}) EXPECT_EQ(checkMessageId(*db, id), 1);
}

TEST(DupeDatabase, FullDiskStopsTheMergeBeforeAnythingIsWritten) {
    ScratchDir dir;
    std::string mount = dir / "small";
    ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (errno " << errno << ")";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount};

    Logged log;
    fillDatabase(mount, 100, "old");
    std::string oldStore = readFile(mount + "/NEWSIDS.DAT");
    std::string oldIndex = readFile(mount + "/NEWSNDX.DAT");
    auto db = openDupeDatabase(mount);
    ASSERT_TRUE(db);
    for (int i = 0; i < 3000; ++i) {  // about 80 KB of new records: more than the disk holds
        checkMessageId(*db, "new" + std::to_string(i) + std::string(16, 'n') + "@x");
    }
    log.err.clear();
    closeDupeDatabase(*db);
    EXPECT_NE(log.err.find("cannot write dupe-check file '" + mount + "/NEWSIDS.DAT' (code " +
                           std::to_string(ENOSPC) + ")"),
              std::string::npos);
    EXPECT_EQ(readFile(mount + "/NEWSIDS.DAT"), oldStore);
    EXPECT_EQ(readFile(mount + "/NEWSNDX.DAT"), oldIndex);
    db = openDupeDatabase(mount);
    ASSERT_TRUE(db);
    EXPECT_EQ(checkMessageId(*db, "old42@fill"), 1);
}

}  // namespace
}  // namespace tanvik

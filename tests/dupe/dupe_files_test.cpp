/*
 * Checks the low-level layer of the dupe check on real files: record bytes and CRCs, opening with
 * a lock, reads at an offset, the sequential pass, index loading and appends. Most expected bytes
 * come from the helpers of dupe_test_util, which build records on their own, so a change of the
 * file format shows up here. The tests that touch files make a ScratchDir and a Logged console
 * before they open anything, and check warnings by their text. Write failures are produced by
 * setFileFault, which has to be set back to 0 before the next normal file call.
 */
#include "dupe/dupe_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dupe_test_util.h"
#include "log/log.h"
#include "support/crc32.h"
#include "support/file_io.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::Logged;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

// Captured console with every warning shown, so that logged messages appear
// in `err`.
TEST(DupeFormats, CrcAndRecordBytes) {
    EXPECT_EQ(dupeCrc("abc"), 0x352441C2u);
    EXPECT_EQ(dupeIdCrc("abc"), 0x352441C2u);
    std::string longId(300, 'x');
    for (size_t i = 0; i < longId.size(); ++i) longId[i] = static_cast<char>('a' + i % 26);
    // The length byte of a record holds at most 255, so an id is cut there and its CRC covers only
    // the part that is kept. For this 300-byte id the last 45 bytes count for nothing; a CRC over
    // all 300 would not match the stored record.
    EXPECT_EQ(dupeIdCrc(longId), dupeCrc(longId.data(), 255));
    EXPECT_NE(dupeIdCrc(longId), dupeCrc(longId));

    DupeRecord id = makeIdRecord("a@b");
    // The literal is split after \x03 because the a that follows is a hex digit and would be read
    // as part of the escape.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.image), id.size()),
              "\x01\x03"
              "a@b");
    DupeRecord cut = makeIdRecord(longId);
    EXPECT_EQ(cut.size(), 257u);
    EXPECT_EQ(cut.id(), longId.substr(0, 255));

    // Time marks are unsigned 32-bit little-endian: a date after 2038 survives.
    DupeRecord mark = makeTimeMark(0xF0000001u);
    // The length is given because the bytes hold zeros, at which a plain literal would end.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mark.image), mark.size()),
              std::string("\x02\x04\x01\x00\x00\xF0", 6));
    EXPECT_TRUE(mark.isTimeMark());
    EXPECT_EQ(mark.timeMark(), 0xF0000001u);
}

TEST(DupeFiles, MakeDupePathCreatesOneLevelAndRejectsFiles) {
    ScratchDir dir;
    Logged log;
    auto path = makeDupePath(dir / "dupes", "NEWSIDS.DAT");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "dupes/NEWSIDS.DAT");
    struct stat info;
    ASSERT_EQ(stat((dir / "dupes").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // A trailing slash on the directory is not doubled, and a directory that already exists is
    // accepted.
    EXPECT_EQ(makeDupePath(dir / "dupes/", "X").value_or(""), dir / "dupes/X");

    writeFile(dir / "plain", "");
    EXPECT_FALSE(makeDupePath(dir / "plain", "NEWSIDS.DAT"));
    EXPECT_FALSE(makeDupePath(dir / "a/b", "NEWSIDS.DAT"));  // one level only
    EXPECT_NE(log.err.find("invalid dupe-check directory '" + dir / "plain" + "'"),
              std::string::npos);
    EXPECT_NE(log.err.find("invalid dupe-check directory '" + dir / "a/b" + "'"),
              std::string::npos);
    EXPECT_FALSE(test::fileExists(dir / "a"));
}

TEST(DupeFiles, OpenCreatesLocksAndReplaces) {
    ScratchDir dir;
    Logged log;
    int fd;
    uint64_t size;
    std::string path = dir / "NEWSIDS.DAT";
    ASSERT_TRUE(openDupeFile(path, false, false, true, fd, size));
    EXPECT_EQ(size, 0u);
    EXPECT_NE(log.err.find("WARNING: dupe-check file '" + path + "' did not exist"),
              std::string::npos);
    // Close-on-exec keeps programs started later from inheriting the descriptor, and with it the
    // lock.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(write(fd, "\x01\x01x", 3), 3);

    // Other writers are kept out: the file is held with an exclusive lock
    // (another opener waits for it, see DupeDatabase).
    int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An flock lock belongs to the open file description, so a second open conflicts even within
    // one process. LOCK_NB turns the wait into EWOULDBLOCK.
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(other);
    // Closing drops the lock; if it were still held, the next openDupeFile would wait for this
    // very process.
    close(fd);

    log.err.clear();
    ASSERT_TRUE(openDupeFile(path, false, false, true, fd, size));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(log.err, "");  // existing file: no creation report
    close(fd);
    // With the first two flags set the file is emptied: its 3 bytes are gone and the size comes
    // back as 0.
    ASSERT_TRUE(openDupeFile(path, true, true, false, fd, size));
    EXPECT_EQ(size, 0u);
    close(fd);
}

TEST(DupeFiles, ReadRecordAtChecksOffsetAndLength) {
    ScratchDir dir;
    // Layout: time mark at 0 (6 bytes), id at 6 (2 + 5 bytes), and at 13 a record whose length
    // byte says 9 while 3 bytes follow; 18 bytes in all.
    std::string bytes = test::timeMarkRecord(7) + test::idRecord("one@x") +
                        "\x01\x09"
                        "abc";
    writeFile(dir / "S", bytes);
    Logged log;
    DupeDataFile store;
    ASSERT_TRUE(openDupeDataFile(dir / "S", false, false, false, store));
    DupeRecord record;
    ASSERT_TRUE(readRecordAt(store, 6, record));
    EXPECT_EQ(record.id(), "one@x");
    ASSERT_TRUE(readRecordAt(store, 0, record));
    EXPECT_EQ(record.timeMark(), 7u);

    // Offset 17 leaves one byte, too few for the two-byte header, so the offset itself is refused.
    EXPECT_FALSE(readRecordAt(store, bytes.size() - 1, record));
    EXPECT_EQ(log.err, "WARNING: invalid offset for dupe-check file '" + store.path + "' (offset " +
                           std::to_string(bytes.size() - 1) + ")\n");
    log.err.clear();
    EXPECT_FALSE(readRecordAt(store, 13, record));  // claims 9 bytes, has 3
    EXPECT_EQ(log.err, "WARNING: incomplete read from dupe-check file '" + store.path + "'\n");
}

TEST(DupeFiles, LoadIndexRejectsOddSizes) {
    ScratchDir dir;
    Logged log;
    // An index entry takes 8 bytes, so 12 bytes are one entry and a half.
    writeFile(dir / "N", std::string(12, '\0'));
    DupeIndexFile index;
    ASSERT_TRUE(openDupeIndexFile(dir / "N", true, false, false, index));
    EXPECT_FALSE(loadIndex(index));
    EXPECT_EQ(log.err,
              "WARNING: invalid filesize for dupe-check file '" + index.path + "' (filesize 12)\n");
    closeDupeIndexFile(index);

    // The second offset has four different bytes, so a wrong byte order would show.
    writeFile(dir / "N", test::indexBytes({{1, 0}, {0xFFFFFFFF, 0x01020304}}));
    ASSERT_TRUE(openDupeIndexFile(dir / "N", true, false, false, index));
    ASSERT_TRUE(loadIndex(index));
    ASSERT_EQ(index.count, 2u);
    EXPECT_EQ(index.entries[1].crc, 0xFFFFFFFFu);
    EXPECT_EQ(index.entries[1].offset, 0x01020304u);
}

TEST(DupeFiles, SequentialPassCrossesBufferBoundsAndStopsAtPartialTail) {
    ScratchDir dir;
    std::string bytes = test::timeMarkRecord(1);
    std::vector<std::string> ids;
    for (int i = 0; i < 300; ++i) {  // about 30 KB: records straddle the 16 KB buffer
        ids.push_back(std::to_string(i) + std::string(90 + i % 13, 'q') + "@site");
        bytes += test::idRecord(ids.back());
    }
    // The tail claims 0x20 = 32 bytes and has 7.
    writeFile(dir / "S", bytes +
                             "\x01\x20"
                             "partial");
    Logged log;
    DupeDataFile store;
    ASSERT_TRUE(openDupeDataFile(dir / "S", true, false, false, store));
    DupeRecord record;
    ASSERT_TRUE(readNextRecord(store, record));
    EXPECT_TRUE(record.isTimeMark());
    for (const std::string& id : ids) {
        ASSERT_TRUE(readNextRecord(store, record));
        ASSERT_EQ(record.id(), id);
    }
    EXPECT_FALSE(readNextRecord(store, record));
    // A false return alone does not say why the pass ended; readFailed stays false because no read
    // went wrong.
    EXPECT_FALSE(store.readFailed);
    EXPECT_EQ(log.err, "");  // a partial last record ends the pass quietly
}

TEST(DupeFiles, AppendReportsWhereAndWriteFailures) {
    ScratchDir dir;
    writeFile(dir / "S", test::timeMarkRecord(1));
    Logged log;
    DupeDataFile store;
    ASSERT_TRUE(openDupeDataFile(dir / "S", false, false, false, store));
    uint64_t offset = 0;
    ASSERT_TRUE(appendRecord(store, makeIdRecord("a@b"), offset));
    // The offset is where the record starts: 6, right after the time mark, and for the next one 6
    // + 2 + 3 = 11.
    EXPECT_EQ(offset, 6u);
    ASSERT_TRUE(appendRecord(store, makeIdRecord("cc@d"), offset));
    EXPECT_EQ(offset, 11u);
    // The store is still open here, so each append must have reached the file and not wait in a
    // buffer.
    EXPECT_EQ(readFile(dir / "S"),
              test::timeMarkRecord(1) + test::idRecord("a@b") + test::idRecord("cc@d"));

    // A failed write (half of it got down) leaves no partial record.
    setFileFault(1);
    EXPECT_FALSE(appendRecord(store, makeIdRecord("e@f"), offset));
    setFileFault(1, EIO);
    EXPECT_FALSE(appendRecord(store, makeIdRecord("g@h"), offset));
    setFileFault(0);
    EXPECT_EQ(log.err,
              "WARNING: cannot write dupe-check file '" + store.path + "' (code " +
                  std::to_string(ENOSPC) + ")\nWARNING:   reason: " + systemErrorText(ENOSPC) +
                  "\nWARNING: cannot write dupe-check file '" + store.path + "' (code " +
                  std::to_string(EIO) + ")\nWARNING:   reason: " + systemErrorText(EIO) + "\n");
    // 6 + 5 + 6 = 17: the failed appends did not move the end, so the next record lands right
    // behind cc@d.
    EXPECT_EQ(store.endOffset, 17u);
    ASSERT_TRUE(appendRecord(store, makeIdRecord("i@j"), offset));
    EXPECT_EQ(readFile(dir / "S"), test::timeMarkRecord(1) + test::idRecord("a@b") +
                                       test::idRecord("cc@d") + test::idRecord("i@j"));
}

}  // namespace
}  // namespace tanvik

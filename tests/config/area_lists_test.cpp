/*
 * Exercises the readers and writers of two line-based area lists, one of bare tags and one of tags
 * with a uid, mostly against real files in a scratch directory made per test. Parsing is checked
 * from literal bytes and writing by comparing the file's bytes, with some lists read back as a
 * round trip. The in-memory lookups are tested apart from the disk, with a dirty flag that tells
 * whether the list changed. The last tests cover replacement on disk: what must survive a success,
 * a symbolic link and a failed write.
 */
#include "config/area_lists.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "test_support.h"

namespace tanvik {
namespace {

using test::fileExists;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

// Sorted because directory_iterator gives no fixed order; comparing the whole listing exposes a
// temporary file left behind under whatever name.
std::vector<std::string> dirEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Echotoss, ReadTrimsBlanksAndSkipsEmptyLines) {
    ScratchDir dir;
    writeFile(dir / "echotoss.log",
              "  ECHO.ONE  \r\nECHO TWO\n\n \t \r\n" + std::string(300, 'L') + "\nlast");
    EchotossList list = readEchotoss(dir / "echotoss.log");
    // A line's text is taken in pieces of at most 257 characters, so the 300 L's come back as two
    // entries, 257 + 43. Blanks inside a tag stay, and the last line counts without a line end.
    EXPECT_EQ(list, (EchotossList{"ECHO.ONE", "ECHO TWO", std::string(257, 'L'),
                                  std::string(43, 'L'), "last"}));
}

TEST(Echotoss, MissingOrUnreadableFileGivesAnEmptyList) {
    ScratchDir dir;
    EXPECT_TRUE(readEchotoss(dir / "none").empty());
    EXPECT_TRUE(readEchotoss(dir.path()).empty());  // a directory cannot be read
    writeFile(dir / "empty", "");
    EXPECT_TRUE(readEchotoss(dir / "empty").empty());
}

// The empty list tells why, so that start-up can say more than "empty or
// not existing": each case with the code it must give (0: read fine).
TEST(AreaLists, ReadFailureGivesTheSystemsCode) {
    ScratchDir dir;
    writeFile(dir / "empty", "");
    writeFile(dir / "list", "ECHO.TEST 5\r\n");
    writeFile(dir / "afile", "x");
    // ENOTDIR comes from using the regular file "afile" as a directory in the path. An empty file
    // is no error and gives 0, which sets it apart from a missing one.
    const std::pair<std::string, int> cases[] = {
        {dir / "none", ENOENT}, {dir.path(), EISDIR}, {dir / "afile/below", ENOTDIR},
        {dir / "empty", 0},     {dir / "list", 0},
    };
    for (const auto& [file, code] : cases) {
        // Starts at a value no case expects, so a reader that never sets the code fails even where
        // 0 is due.
        int echotossError = -1;
        int lastScannedError = -1;
        readEchotoss(file, &echotossError);
        readLastScanned(file, &lastScannedError);
        EXPECT_EQ(echotossError, code) << file;
        EXPECT_EQ(lastScannedError, code) << file;
    }
}

TEST(Echotoss, WrittenWithCrLfAndReadBack) {
    ScratchDir dir;
    std::string file = dir / "echotoss.log";
    EchotossList list{"NEW.AREA", "ECHO TWO", "old.area"};
    ASSERT_EQ(writeEchotoss(file, list), 1);
    EXPECT_EQ(readFile(file), "NEW.AREA\r\nECHO TWO\r\nold.area\r\n");
    EXPECT_EQ(readEchotoss(file), list);
}

TEST(AreaLists, EmptyListLeavesTheFileAlone) {
    ScratchDir dir;
    EXPECT_EQ(writeEchotoss(dir / "a", {}), 1);
    EXPECT_EQ(writeLastScanned(dir / "b", {}), 1);
    EXPECT_FALSE(fileExists(dir / "a"));
    EXPECT_FALSE(fileExists(dir / "b"));
    // An existing file must not be truncated either: the empty list counts as success (1) without
    // touching the disk.
    writeFile(dir / "a", "KEEP\n");
    EXPECT_EQ(writeEchotoss(dir / "a", {}), 1);
    EXPECT_EQ(readFile(dir / "a"), "KEEP\n");
}

TEST(LastScanned, ReadAcceptsTagOrTagAndUid) {
    ScratchDir dir;
    std::string file = dir / "scanned.lst";
    // Lines with a third word, a non-numeric uid or a signed one are dropped whole. 4294967295 is
    // the largest 32-bit uid, so 4294967296 is dropped rather than wrapped to 0. The NUL line
    // needs its explicit length of 12, since a plain literal would end at the NUL; what follows
    // that byte in the line is ignored.
    writeFile(file,
              "ECHO.TEST 1234\r\n"
              "  spaced\t  77  \n"
              "TAGONLY\n"
              "\n"
              "THREE 1 words\n"
              "NOTNUM x1\n"
              "NEGATIVE -1\n"
              "PLUS +1\n"
              "TOOBIG 4294967296\n"
              "MAX 4294967295\n"
              "BIN\xFF 5\n" +
                  std::string("NUL 9\0 junk\n", 12) + "last 3");
    LastScannedList list = readLastScanned(file);
    const std::pair<std::string, uint32_t> expected[] = {
        {"ECHO.TEST", 1234}, {"spaced", 77}, {"TAGONLY", 0}, {"MAX", 4294967295u},
        {"BIN\xFF", 5},      {"NUL", 9},     {"last", 3},
    };
    // Must stop the test on a mismatch: the loop runs to list.size() and would index past expected
    // with a longer list.
    ASSERT_EQ(list.size(), std::size(expected));
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].tag, expected[i].first);
        EXPECT_EQ(list[i].uid, expected[i].second) << expected[i].first;
    }
    EXPECT_TRUE(readLastScanned(dir / "none").empty());
    EXPECT_TRUE(readLastScanned(dir.path()).empty());
}

TEST(LastScanned, WrittenInListOrderWithCrLf) {
    ScratchDir dir;
    std::string file = dir / "scanned.lst";
    // An entry holds the uid before the tag, the reverse of the file's order: {7, "NEW"} becomes
    // "NEW 7".
    LastScannedList list{{7, "NEW"}, {1234, "ECHO.TEST"}, {0, "EMPTY"}, {4294967295u, "MAX"}};
    ASSERT_EQ(writeLastScanned(file, list), 1);
    EXPECT_EQ(readFile(file), "NEW 7\r\nECHO.TEST 1234\r\nEMPTY 0\r\nMAX 4294967295\r\n");
    LastScannedList back = readLastScanned(file);
    ASSERT_EQ(back.size(), list.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].tag, list[i].tag);
        EXPECT_EQ(back[i].uid, list[i].uid);
    }
}

TEST(LastScanned, GetAndSetTrackChanges) {
    LastScannedList list{{10, "ECHO.TEST"}, {20, "OTHER"}};
    int32_t dirty = 0;
    EXPECT_EQ(getLastScanned(list, dirty, "echo.test"), 10u);
    EXPECT_EQ(dirty, 0);
    setLastScanned(list, dirty, "Echo.Test", 10);
    EXPECT_EQ(dirty, 0) << "the same uid changes nothing";
    setLastScanned(list, dirty, "OTHER", 25);
    EXPECT_EQ(dirty, 1);
    EXPECT_EQ(list[1].uid, 25u);
    EXPECT_EQ(list[0].tag, "ECHO.TEST") << "the tag stays as the file wrote it";

    dirty = 0;
    // Looking up an unknown tag changes the list: it is inserted at the front with uid 0, so the
    // indexes of the older entries shift by one.
    EXPECT_EQ(getLastScanned(list, dirty, "new.area"), 0u);
    EXPECT_EQ(dirty, 1) << "an unknown tag joins the list";
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].tag, "new.area");
    EXPECT_EQ(list[0].uid, 0u);

    dirty = 0;
    setLastScanned(list, dirty, "FRESH", 99);
    EXPECT_EQ(dirty, 1);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].tag, "FRESH");
    EXPECT_EQ(list[0].uid, 99u);
    EXPECT_EQ(getLastScanned(list, dirty, "fresh"), 99u);
}

// The old file is replaced in one step: a new file is written beside it and
// renamed over it, keeping its permission bits; nothing else stays behind.
TEST(AreaLists, ReplacementIsAtomicAndKeepsPermissions) {
    ScratchDir dir;
    std::string file = dir / "echotoss.log";
    writeFile(file, "OLD.ONE\r\nOLD.TWO\r\n");
    // Set explicitly so the result does not depend on the umask; under umask 022 a new file would
    // typically get 0644, and lost bits would show.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    ASSERT_EQ(writeEchotoss(file, {"NEW", "OLD.ONE", "OLD.TWO"}), 1);
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // Rewriting in place would keep the inode number. The old file still exists while its
    // replacement is created, so the two numbers cannot coincide.
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file took the old one's place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(file), "NEW\r\nOLD.ONE\r\nOLD.TWO\r\n");
    EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"echotoss.log"});
}

TEST(AreaLists, SymbolicLinkStaysAndItsTargetIsReplaced) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "real");
    writeFile(dir / "real/scanned.lst", "A 1\r\n");
    // The relative target resolves against the link's own directory, not the working directory.
    ASSERT_EQ(symlink("real/scanned.lst", (dir / "scanned.lst").c_str()), 0);
    ASSERT_EQ(writeLastScanned(dir / "scanned.lst", {{2, "A"}}), 1);
    // Renaming over the link's own path would turn it into a regular file and leave the real list
    // stale, so the writer has to replace the target.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "scanned.lst"));
    EXPECT_EQ(readFile(dir / "real/scanned.lst"), "A 2\r\n");
    EXPECT_EQ(dirEntries(dir / "real"), std::vector<std::string>{"scanned.lst"});
}

TEST(AreaLists, FailuresReturnZeroAndKeepTheOldFile) {
    ScratchDir dir;
    // Cleared first so that a code left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(writeEchotoss(dir / "missing/echotoss.log", {"A"}), 0);
    EXPECT_EQ(errno, ENOENT);
    std::filesystem::create_directory(dir / "adir");
    errno = 0;
    EXPECT_EQ(writeLastScanned(dir / "adir", {{1, "A"}}), 0);
    EXPECT_EQ(errno, EISDIR) << "the reason line needs the code";
    EXPECT_TRUE(std::filesystem::is_directory(dir / "adir"));

    // A write that fails half-way (the file size limit here) leaves the old
    // list whole and no temporary file behind.
    std::string file = dir / "echotoss.log";
    writeFile(file, "OLD\r\n");
    // 100 tags of 50 characters with CR LF make 5200 bytes, well past the 1000-byte limit set
    // below.
    EchotossList big(100, std::string(50, 'T'));
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error the
    // writer can report.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so the saved value can be restored without privileges.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked only after limit and handler are restored, so that neither
    // affects the checks or later tests.
    int result = writeEchotoss(file, big);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readFile(file), "OLD\r\n");
    EXPECT_EQ(dirEntries(dir.path()), (std::vector<std::string>{"adir", "echotoss.log"}));
}

}  // namespace
}  // namespace tanvik

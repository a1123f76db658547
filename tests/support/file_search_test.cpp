/*
 * Runs findFiles on real scratch directories and checks which entries it reports, in what order,
 * with which paths and which result code. Every test but the last fills the directory with the
 * same mix of files, links and a subdirectory, then compares what the callback received with a
 * fixed list. The callback also steers the search: these tests return zero to go on and a non-zero
 * value to stop.
 */
#include "support/file_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace tanvik {
namespace {

using test::ScratchDir;
using test::writeFile;

// Ordinary files, archived or not: what news tossing asks for.
constexpr uint32_t kOrdinaryFiles = 0x0020;

// Collects what a search reports. Both vectors grow by one in each call, so the same index names
// the same entry in each.
struct Seen {
    std::vector<std::string> paths;
    std::vector<FoundFile> entries;
    // The returned function holds a pointer to this object, so the object must stay in place until
    // the search has ended.
    FoundFileFunction record() {
        return [this](const std::string& path, const FoundFile& entry) {
            paths.push_back(path);
            entries.push_back(entry);
            return 0;
        };
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const FoundFile& e : entries) out.push_back(e.name);
        return out;
    }
};

// A directory holding one entry of every kind, all matching "*.bat".
void fillMixedDirectory(const ScratchDir& dir) {
    // Created out of name order, with sizes 3, 1 and 2, so a sorted result cannot come from
    // creation order and each size identifies its file.
    writeFile(dir / "c.bat", "ccc");
    writeFile(dir / "a.bat", "a");
    writeFile(dir / "b.bat", "bb");
    writeFile(dir / "other.txt", "x");
    writeFile(dir / ".hidden.bat", "h");
    writeFile(dir / "ro.bat", "r");
    // The mode is set explicitly because the umask plays a part in what a newly created file gets.
    chmod((dir / "ro.bat").c_str(), 0444);
    mkdir((dir / "sub.bat").c_str(), 0755);
    writeFile(dir / "sub.bat/inner.bat", "i");
    // Three links with different targets: the one to a device is listed only when 0x04 is allowed,
    // the one to a regular file counts as an ordinary file, and the dangling one is in no expected
    // list, even with everything allowed.
    EXPECT_EQ(symlink("/dev/null", (dir / "dev.bat").c_str()), 0);
    EXPECT_EQ(symlink((dir / "a.bat").c_str(), (dir / "link.bat").c_str()), 0);
    EXPECT_EQ(symlink((dir / "missing").c_str(), (dir / "dangling.bat").c_str()), 0);
}

TEST(FileSearch, OrdinaryFilesOnlyInNameOrder) {
    ScratchDir dir;
    fillMixedDirectory(dir);
    Seen seen;
    EXPECT_EQ(findFiles(dir / "*.bat", kOrdinaryFiles, seen.record()), kSearchDone);
    EXPECT_EQ(seen.names(), (std::vector<std::string>{"a.bat", "b.bat", "c.bat", "link.bat"}));
    // Stops the test here if the count is off, since the lines below index into both vectors.
    ASSERT_EQ(seen.paths.size(), 4u);
    EXPECT_EQ(seen.paths[0], dir / "a.bat");
    EXPECT_EQ(seen.entries[2].size, 3);
    // A plain writable file reports no attribute bits at all, not even the archive bit 0x20 that
    // the search mask carries.
    EXPECT_EQ(seen.entries[2].attributes, 0u);
    EXPECT_GT(seen.entries[2].modified, 1000000000);
}

TEST(FileSearch, AttributeRules) {
    ScratchDir dir;
    fillMixedDirectory(dir);
    struct Case {
        uint32_t attributes;
        std::vector<std::string> expected;
    };
    // The low byte says which attributes an entry may have, the high byte which it must have.
    // 0x0137 allows everything through 0x37 and demands 0x01, which leaves only ro.bat; 0x2000
    // demands the archive bit, yet still lists the four ordinary files.
    const Case cases[] = {
        // May have everything: every entry but "." and "..".
        {0x0037,
         {".hidden.bat", "a.bat", "b.bat", "c.bat", "dev.bat", "link.bat", "ro.bat", "sub.bat"}},
        {0x0021, {"a.bat", "b.bat", "c.bat", "link.bat", "ro.bat"}},  // read-only allowed
        {0x0022, {".hidden.bat", "a.bat", "b.bat", "c.bat", "link.bat"}},
        {0x0024, {"a.bat", "b.bat", "c.bat", "dev.bat", "link.bat"}},
        {0x1037, {"sub.bat"}},                              // must be a directory
        {0x0137, {"ro.bat"}},                               // must be read-only
        {0x2000, {"a.bat", "b.bat", "c.bat", "link.bat"}},  // archive never decides
    };
    for (const Case& c : cases) {
        Seen seen;
        EXPECT_EQ(findFiles(dir / "*.bat", c.attributes, seen.record()), kSearchDone);
        EXPECT_EQ(seen.names(), c.expected) << "attributes " << std::hex << c.attributes;
    }
}

TEST(FileSearch, PathsAreResolvedToFullNames) {
    ScratchDir dir;
    fillMixedDirectory(dir);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // Relative patterns depend on the working directory, which the whole process shares. Both
    // searches run before the change back, and the results are checked only after it, when the old
    // directory is in place again.
    ASSERT_EQ(chdir((dir / "sub.bat").c_str()), 0);
    Seen relative, dotted;
    // "?" stands for exactly one character, so link.bat stays out although it is an ordinary file.
    int relativeResult = findFiles("../?.bat", kOrdinaryFiles, relative.record());
    int dottedResult = findFiles(".//./inner.*", kOrdinaryFiles, dotted.record());
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(relativeResult, kSearchDone);
    EXPECT_EQ(relative.paths,
              (std::vector<std::string>{dir / "a.bat", dir / "b.bat", dir / "c.bat"}));
    EXPECT_EQ(dottedResult, kSearchDone);
    EXPECT_EQ(dotted.paths, (std::vector<std::string>{dir / "sub.bat/inner.bat"}));
}

TEST(FileSearch, ResultsForNothingMissingAndBadPaths) {
    ScratchDir dir;
    fillMixedDirectory(dir);
    Seen seen;
    EXPECT_EQ(findFiles(dir / "*.zip", kOrdinaryFiles, seen.record()), kSearchDone);
    // A missing directory and a plain file used as a directory are system errors, while an
    // existing directory without a match is a normal end.
    EXPECT_EQ(findFiles(dir / "nodir/*.bat", kOrdinaryFiles, seen.record()), kSearchSystemError);
    EXPECT_EQ(findFiles(dir / "a.bat/*", kOrdinaryFiles, seen.record()), kSearchSystemError);
    EXPECT_EQ(findFiles("", kOrdinaryFiles, seen.record()), kSearchBadPath);
    // A path that ends in a slash leaves no name to search for.
    EXPECT_EQ(findFiles("/", kOrdinaryFiles, seen.record()), kSearchBadPath);
    EXPECT_TRUE(seen.paths.empty());
}

TEST(FileSearch, FunctionStopsTheSearch) {
    ScratchDir dir;
    fillMixedDirectory(dir);
    std::vector<std::string> names;
    int result =
        findFiles(dir / "*.bat", kOrdinaryFiles, [&](const std::string&, const FoundFile& entry) {
            names.push_back(entry.name);
            // Stops at the second entry, so c.bat is never reported. The caller gets
            // kSearchStopped, not the 7.
            return names.size() == 2 ? 7 : 0;
        });
    EXPECT_EQ(result, kSearchStopped);
    EXPECT_EQ(names, (std::vector<std::string>{"a.bat", "b.bat"}));
}

TEST(FileSearch, ManyFilesAllReportedWhileBeingDeleted) {
    ScratchDir dir;
    constexpr int kCount = 3000;  // far more than one directory read returns
    // Counts down so that name order is the reverse of creation order.
    for (int i = kCount - 1; i >= 0; --i) {
        char name[32];
        snprintf(name, sizeof name, "batch%05d.pkt", i);
        writeFile(dir / name, "x");
    }
    std::vector<std::string> names;
    int result = findFiles(dir / "batch*.pkt", kOrdinaryFiles,
                           [&](const std::string& path, const FoundFile& entry) {
                               names.push_back(entry.name);
                               // unlink returns 0 on success, which lets the search go on; a
                               // failed delete returns -1 and would end it early, so kSearchDone
                               // below also shows that each delete worked.
                               return unlink(path.c_str());  // tossing deletes each batch
                           });
    EXPECT_EQ(result, kSearchDone);
    ASSERT_EQ(names.size(), static_cast<size_t>(kCount));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "batch00000.pkt");
    EXPECT_EQ(names.back(), "batch02999.pkt");
}

}  // namespace
}  // namespace tanvik

// Damaged Squish areas repaired under the lock: each is valid to the
// independent checker afterwards and holds every message whose frame was
// whole, with its uid, its text and in its order; a repair killed anywhere is
// finished by the next open; a valid area is never written by the check.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "damaged_areas.h"
#include "format_checker.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish/squish_area.h"
#include "msgbase_test_util.h"
#include "support/file_io.h"
#include "test_support.h"

namespace tanvik::test {
namespace {

void expectValid(const std::string& path) {
    checker::SquishReport r = checker::checkSquish(path);
    for (const auto& p : r.problems) ADD_FAILURE() << path << ": " << p;
}

// The engine's lines go to a log file of the scratch directory.
class SquishRepairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetLogging();
        setWarningLevel(0);
        openLog(6, (dir / "t.log").c_str());
    }
    void TearDown() override { resetLogging(); }
    std::string log() { return readFile(dir / "t.log"); }
    // Opens the area and takes its lock, as a toss does.
    bool openAndLock() {
        AreaHandle area = OpenArea(path, kOpenExisting, kTypeSquish | kTypeEcho);
        if (area == nullptr) return false;
        int rc = LockArea(area);
        CloseArea(area);
        return rc == 0;
    }
    ScratchDir dir;
    std::string path = dir / "echo";
};

TEST_F(SquishRepairTest, EveryDamagedAreaIsRepairedWhenLockedWithItsWholeMessages) {
    for (const DamageCase& c : damageCases()) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> frames = makeSixMessageArea(path);
        ASSERT_EQ(frames.size(), 6u);
        RawArea raw = loadRaw(path);
        c.damage(raw, frames);
        saveRaw(path, raw);
        EXPECT_FALSE(checker::checkSquish(path).problems.empty()) << "not damaged";

        writeFile(dir / "t.log", "");
        EXPECT_TRUE(openAndLock()) << LastErrorText();
        expectValid(path);
        EXPECT_EQ(readMessages(path), expectedMessages(c.keptUids));
        std::string lines = log();
        EXPECT_NE(lines.find("squish area '" + path + "' damaged: "), std::string::npos) << lines;
        EXPECT_NE(lines.find("squish area '" + path +
                             "' repaired: " + std::to_string(c.keptUids.size()) + " messages kept"),
                  std::string::npos)
            << lines;

        // New messages go on after the highest uid ever given.
        AreaHandle area = OpenArea(path, kOpenExisting, kTypeSquish);
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(nextUid(area), 7u);
        EXPECT_EQ(appendMessage(area, makeHeader("a", "b", "c"), "", textOf(7)),
                  c.keptUids.size() + 1);
        CloseArea(area);
        expectValid(path);
        std::vector<uint32_t> after = c.keptUids;
        after.push_back(7);
        EXPECT_EQ(readMessages(path), expectedMessages(after));
        ::unlink((path + ".sqd").c_str());
        ::unlink((path + ".sqi").c_str());
    }
}

TEST_F(SquishRepairTest, FullCheckFindsEveryCaseAndRepairNowMendsDamageTheCheckOnLockCannotSee) {
    for (const DamageCase& c : damageCases()) {
        SCOPED_TRACE(c.name);
        makeDamagedArea(path, c);
        squish::Findings f;
        std::string error;
        ASSERT_TRUE(squish::checkSquishArea(path, f, error)) << error;
        EXPECT_TRUE(f.damaged());
        EXPECT_FALSE(f.texts.empty());
        ::unlink((path + ".sqd").c_str());
        ::unlink((path + ".sqi").c_str());
    }
    // A broken link in the middle of a big area: the check on lock reads
    // only the ends, the full check on request finds it.
    AreaHandle area = OpenArea(path, kOpenCreate, kTypeSquish);
    ASSERT_NE(area, nullptr);
    for (uint32_t uid = 1; uid <= 40; ++uid)
        ASSERT_EQ(appendMessage(area, makeHeader("a", "b", "c"), "", textOf(uid)), uid);
    CloseArea(area);
    RawArea raw = loadRaw(path);
    uint32_t middle = raw.get32(raw.sqi, 19 * 12);
    raw.put32(raw.sqd, middle + 4, 256);
    saveRaw(path, raw);
    EXPECT_TRUE(openAndLock());
    EXPECT_FALSE(checker::checkSquish(path).problems.empty());

    squish::SquishArea sq(path, false);
    ASSERT_TRUE(sq.openFiles(kOpenExisting));
    EXPECT_TRUE(sq.repairNow()) << LastErrorText();
    ASSERT_EQ(sq.repairs_.size(), 1u);
    EXPECT_EQ(sq.repairs_[0].kept, 40u);
    sq.close();
    expectValid(path);
    std::vector<uint32_t> uids;
    for (uint32_t uid = 1; uid <= 40; ++uid) uids.push_back(uid);
    EXPECT_EQ(readMessages(path), expectedMessages(uids));
}

TEST_F(SquishRepairTest, AValidAreaIsNeitherWrittenNorLoggedByTheCheck) {
    makeSixMessageArea(path);
    struct stat before[2];
    ASSERT_EQ(stat((path + ".sqd").c_str(), &before[0]), 0);
    ASSERT_EQ(stat((path + ".sqi").c_str(), &before[1]), 0);
    RawArea raw = loadRaw(path);
    usleep(20000);
    EXPECT_TRUE(openAndLock());
    squish::SquishArea sq(path, false);
    ASSERT_TRUE(sq.openFiles(kOpenExisting));
    EXPECT_TRUE(sq.repairNow());
    EXPECT_TRUE(sq.findings_.empty());
    EXPECT_TRUE(sq.repairs_.empty());
    sq.close();
    RawArea now = loadRaw(path);
    EXPECT_TRUE(now.sqd == raw.sqd && now.sqi == raw.sqi);
    struct stat after[2];
    ASSERT_EQ(stat((path + ".sqd").c_str(), &after[0]), 0);
    ASSERT_EQ(stat((path + ".sqi").c_str(), &after[1]), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(after[i].st_mtim.tv_sec, before[i].st_mtim.tv_sec);
        EXPECT_EQ(after[i].st_mtim.tv_nsec, before[i].st_mtim.tv_nsec);
    }
    EXPECT_EQ(log().find("squish area"), std::string::npos);
}

// Kills the repair before each of its file calls in turn: the next open
// finishes it, with the result an uninterrupted repair gives.
TEST_F(SquishRepairTest, ARepairKilledBeforeAnyFileCallIsFinishedByTheNextOpen) {
    for (const char* name : {"InterruptedDeletion", "GarbageOverAFrameHeader",
                             "FramePastTheEndOfTheFile", "BrokenForwardLink"}) {
        SCOPED_TRACE(name);
        const DamageCase* c = nullptr;
        for (const DamageCase& d : damageCases())
            if (std::string(d.name) == name) c = &d;
        ASSERT_NE(c, nullptr);
        auto damaged = [&] {
            ::unlink((path + ".sqd").c_str());
            ::unlink((path + ".sqi").c_str());
            makeDamagedArea(path, *c);
        };
        damaged();
        setFileFault(0);
        ASSERT_TRUE(openAndLock());
        uint64_t calls = fileCallCount();
        RawArea reference = loadRaw(path);
        ASSERT_GT(calls, 2u);
        for (uint64_t k = 1; k <= calls; ++k) {
            SCOPED_TRACE("killed before call " + std::to_string(k) + " of " +
                         std::to_string(calls));
            damaged();
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                setFileKill(k);
                openAndLock();
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            EXPECT_TRUE(openAndLock()) << LastErrorText();
            expectValid(path);
            EXPECT_EQ(readMessages(path), expectedMessages(c->keptUids));
            RawArea now = loadRaw(path);
            EXPECT_TRUE(now.sqd == reference.sqd && now.sqi == reference.sqi)
                << "not the same result";
            if (HasFailure()) return;
        }
        setFileFault(0);
    }
}

TEST_F(SquishRepairTest, AnAreaThatCannotBeRepairedCannotBeOpenedAndSaysWhy) {
    makeSixMessageArea(path);
    RawArea raw = loadRaw(path);
    // Every frame gone, the base header in the middle of a deletion.
    raw.sqd.replace(256, raw.sqd.size() - 256, std::string(raw.sqd.size() - 256, '\0'));
    raw.put32(raw.sqd, 8, 0xFFFFFFFFu);
    saveRaw(path, raw);
    EXPECT_EQ(OpenArea(path, kOpenExisting, kTypeSquish), nullptr);
    EXPECT_EQ(LastError(), kErrCorrupt);
    EXPECT_NE(LastErrorText().find("cannot be repaired: no whole frame found"), std::string::npos)
        << LastErrorText();
    EXPECT_NE(log().find("squish area '" + path + "' cannot be repaired: no whole frame found"),
              std::string::npos)
        << log();

    // Damage the header does not show: the lock is refused with the reason.
    makeSixMessageArea(dir / "other");
    raw = loadRaw(dir / "other");
    raw.sqd.replace(256, raw.sqd.size() - 256, std::string(raw.sqd.size() - 256, '\0'));
    saveRaw(dir / "other", raw);
    AreaHandle area = OpenArea(dir / "other", kOpenExisting, kTypeSquish);
    ASSERT_NE(area, nullptr);
    EXPECT_NE(LockArea(area), 0);
    EXPECT_NE(LastErrorText().find("cannot be repaired"), std::string::npos) << LastErrorText();
    // Every later operation fails the same way, without a second report.
    EXPECT_EQ(appendMessage(area, makeHeader("a", "b", "c"), "", "x"), 0u);
    CloseArea(area);
    std::string lines = log();
    const std::string once = "squish area '" + (dir / "other") + "' cannot be repaired";
    size_t first = lines.find(once);
    EXPECT_NE(first, std::string::npos) << lines;
    EXPECT_EQ(lines.find(once, first + 1), std::string::npos) << lines;
}

// An area whose files cannot be written is not repaired: it is refused as
// before.
TEST_F(SquishRepairTest, AReadOnlyDamagedAreaIsRefusedAndLeftAsItIs) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
    makeSixMessageArea(path);
    RawArea raw = loadRaw(path);
    raw.put32(raw.sqd, 8, 0xFFFFFFFFu);
    saveRaw(path, raw);
    chmod((path + ".sqd").c_str(), 0444);
    chmod((path + ".sqi").c_str(), 0444);
    EXPECT_EQ(OpenArea(path, kOpenExisting, kTypeSquish), nullptr);
    EXPECT_EQ(readFile(path + ".sqd"), raw.sqd);
}

}  // namespace
}  // namespace tanvik::test

// Kills during deletions: a toss into an echo area that stands at its -$m
// limit (every article makes room by deleting the oldest messages) and a
// scan that deletes the KillSent netmail it sent. Wherever the kill falls,
// the area is valid as it was left, or the next run repairs it; after that
// run every message that was to stay is there once, no deleted message is
// back, at most one article or mail came twice, and the area is valid to the
// independent format checker, whose chain is also what the messages are
// counted from.
//
// Two ways of killing: SIGKILL just before each file call in turn of a small
// run, and kill -9 of the real binary at seeded random moments of a large
// one (TANVIK_CRASH_SEED, TANVIK_CRASH_KILLS; 50 kills by default,
// scripts/crash-points.sh runs 1,000).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/toss_site.h"
#include "interrupted/interrupted_site.h"
#include "msgbase/format_checker.h"
#include "msgbase/msg_header.h"
#include "msgbase/msgapi.h"
#include "support/file_io.h"

namespace tanvik::test {
namespace {

using Clock = std::chrono::steady_clock;

// How long after a deletion shows on disk the kills aimed at it fall, at
// least.
constexpr long kDeletionWindowUs = 500;

// The subjects of the messages of the Squish area at `areaPath`, in the
// order of its message chain, decoded from the bytes without the engine;
// what the format checker finds wrong goes to `problems`.
std::vector<std::string> subjectsOf(const std::string& areaPath, bool interrupted,
                                    std::vector<std::string>& problems) {
    checker::SquishReport report = checker::checkSquish(areaPath, interrupted);
    problems = report.problems;
    std::vector<std::string> subjects;
    std::string data = readFile(areaPath + ".sqd");
    // The message header follows the 28-byte frame header: attributes (4),
    // from (36), to (36), subject (72).
    const size_t kSubjectAt = 28 + 4 + 36 + 36;
    for (const checker::SquishFrame& f : report.chain) {
        if (f.ofs + kSubjectAt + 72 > data.size()) break;
        std::string subject = data.substr(f.ofs + kSubjectAt, 72);
        subjects.push_back(subject.substr(0, subject.find('\0')));
    }
    return subjects;
}

uint32_t le32(const std::string& data, size_t at) {
    auto b = [&](size_t i) { return uint32_t(static_cast<uint8_t>(data[at + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// The subjects in the frames of the Squish area at `areaPath` that are
// free, walking the frames one after the other through the file: once a
// deletion has made a frame free, its message is deleted, whatever still
// points at it. (Free frames keep the bytes of the message they held.)
std::set<std::string> deletedSubjects(const std::string& areaPath) {
    std::set<std::string> deleted;
    std::string data = readFile(areaPath + ".sqd");
    if (data.size() < 256) return deleted;
    uint64_t end = std::min<uint64_t>(le32(data, 120), data.size());
    for (uint64_t ofs = 256; ofs + 28 <= end;) {
        if (le32(data, ofs) != 0xAFAE4453u) break;
        uint64_t length = le32(data, ofs + 12);
        uint16_t type = static_cast<uint16_t>(static_cast<uint8_t>(data[ofs + 24]) |
                                              static_cast<uint8_t>(data[ofs + 25]) << 8);
        const uint64_t kSubjectAt = 28 + 4 + 36 + 36;
        if (type == 1 && length >= kSubjectAt - 28 + 72 && ofs + kSubjectAt + 72 <= end) {
            std::string subject = data.substr(ofs + kSubjectAt, 72);
            subject.resize(subject.find('\0') == std::string::npos ? 72 : subject.find('\0'));
            if (!subject.empty()) deleted.insert(subject);
        }
        ofs += 28 + length;
    }
    return deleted;
}

std::map<std::string, int> countOf(const std::vector<std::string>& subjects) {
    std::map<std::string, int> count;
    for (const std::string& s : subjects) ++count[s];
    return count;
}

// Copies a site's directories (areas, dupe-check files, waiting input) over
// those of another site with the same configuration.
void copySite(const TossSite& from, const TossSite& to) {
    namespace fs = std::filesystem;
    for (const char* dir : {"msgbase", "dupes", "inbound"}) {
        fs::copy(from.path(dir), to.path(dir),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
}

// A killed run can leave the outside program it started (RMAIL) running
// with its input cut off; this process adopts such orphans, and collects
// them before it looks at what they wrote.
void adoptOrphans() {
    static const bool adopted = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    ASSERT_TRUE(adopted);
}

void collectOrphans() {
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, 0);
        if (pid < 0 && errno != EINTR) return;
    }
}

// A toss into the echo area COMP.OS.LINUX, filled up to its limit
// ("-$m<limit> -$s<skip>") with the messages "Old 1" to "Old <before>";
// the batch waiting holds the articles "Article 0" and on.
// A new site with the template's files, for one kill point.
std::unique_ptr<TossSite> freshCopy(const TossSite& templateSite, const std::string& config,
                                    const std::string& areas) {
    auto site = std::make_unique<TossSite>(config, areas);
    copySite(templateSite, *site);
    return site;
}

struct LimitShape {
    int limit = 20;
    int skip = 2;
    int before = 20;
    int tossed = 8;
    int batches = 1;
};

class LimitToss {
  public:
    explicit LimitToss(const LimitShape& shape) : shape_(shape), template_(config(), areas()) {
        std::vector<std::string> old;
        for (int i = 1; i <= shape.before; ++i) {
            old.push_back(article("Old " + std::to_string(i), "old" + std::to_string(i)));
        }
        template_.write("inbound/old", rnewsBatch(old));
        EXPECT_EQ(runInProcess(template_.path("")), 0);
        std::vector<std::vector<std::string>> batches(static_cast<size_t>(shape.batches));
        for (int i = 0; i < shape.tossed; ++i) {
            batches[static_cast<size_t>(i * shape.batches / shape.tossed)].push_back(
                article("Article " + std::to_string(i), "art" + std::to_string(i)));
        }
        for (size_t b = 0; b < batches.size(); ++b) {
            template_.write("inbound/batch" + std::to_string(b), rnewsBatch(batches[b]));
        }
    }

    std::string name() const {
        return "toss of " + std::to_string(shape_.tossed) + " articles into an area at -$m" +
               std::to_string(shape_.limit) + " -$s" + std::to_string(shape_.skip);
    }
    std::vector<std::string> command() const { return {"TOSS"}; }
    std::string area() const { return "msgbase/linux"; }

    std::unique_ptr<TossSite> fresh() const { return freshCopy(template_, config(), areas()); }

    // What is wrong after the run that followed a kill: the spared first
    // messages stay; after them comes the newest part of old and tossed
    // messages in order, holding every tossed article, with one article
    // perhaps twice (the one the kill caught between writing it and
    // recording its id), which may have pushed one more old message out.
    std::string problemsAfter(const TossSite& site, bool& duplicated) const {
        std::ostringstream s;
        for (int b = 0; b < shape_.batches; ++b) {
            if (site.exists("inbound/batch" + std::to_string(b))) s << "batch " << b << " left; ";
        }
        std::vector<std::string> problems;
        std::vector<std::string> subjects = subjectsOf(site.path(area()), false, problems);
        for (const std::string& p : problems) s << p << "; ";
        if (!problems.empty()) return s.str();

        std::map<std::string, int> count = countOf(subjects);
        std::string twice;
        for (const auto& [subject, n] : count) {
            if (n == 1) continue;
            if (n > 2 || !twice.empty() || subject.rfind("Article ", 0) != 0) {
                s << "\"" << subject << "\" " << n << " times; ";
            } else {
                twice = subject;
            }
        }
        duplicated = !twice.empty();
        if (!twice.empty()) {
            // The later copy goes; what remains must be the plain sequence.
            auto first = std::find(subjects.begin(), subjects.end(), twice);
            subjects.erase(std::find(first + 1, subjects.end(), twice));
        }
        size_t skip = static_cast<size_t>(shape_.skip);
        for (size_t i = 0; i < skip; ++i) {
            std::string want = "Old " + std::to_string(i + 1);
            if (i >= subjects.size() || subjects[i] != want)
                s << "spared \"" << want << "\" gone; ";
        }
        std::vector<std::string> rest(subjects.begin() + std::min(skip, subjects.size()),
                                      subjects.end());
        std::vector<std::string> sequence;
        for (int i = shape_.skip + 1; i <= shape_.before; ++i)
            sequence.push_back("Old " + std::to_string(i));
        for (int i = 0; i < shape_.tossed; ++i) sequence.push_back("Article " + std::to_string(i));
        // A complete toss leaves the area at its limit; a copy too many
        // takes one place.
        size_t fewest = std::min(static_cast<size_t>(shape_.limit - shape_.skip), sequence.size()) -
                        (duplicated ? 1 : 0);
        if (rest.size() < fewest || rest.size() > sequence.size() ||
            !std::equal(rest.begin(), rest.end(), sequence.end() - rest.size())) {
            s << "messages after the spared ones are not the newest " << fewest
              << " or more in order:";
            for (const std::string& r : rest) s << " [" << r << "]";
            s << "; ";
        }
        return s.str();
    }

    // The dupe check keeps the run after a kill from tossing again what the
    // killed one tossed.
    static std::string config() {
        return "NEWSINBOUND inbound/*\nNETMAIL NETMAIL\nDUPECHECKDIR dupes\n";
    }
    std::string areas() const {
        return "NetArea  NETMAIL       msgbase/netmail -$\n"
               "EchoArea COMP.OS.LINUX msgbase/linux   -$ -$m" +
               std::to_string(shape_.limit) + " -$s" + std::to_string(shape_.skip) + "\n";
    }

  private:
    static std::string article(const std::string& subject, const std::string& id) {
        NewsArticle a;
        a.newsgroups = "comp.os.linux";
        a.subject = subject;
        a.messageId = "<" + id + "@limit.example>";
        return a.text();
    }

    LimitShape shape_;
    TossSite template_;
};

// A scan of the Squish netmail area NETSQ holding netmail to the gateway
// with KillSent ("Kill N": sent, then deleted) spread among netmail that
// stays ("Keep N"): of every `period` kept ones, the first goes to the
// gateway without KillSent (sent and marked), the second went to the
// gateway before (Sent), the others go to another node.
struct KillSentShape {
    int killSent = 4;
    int kept = 5;
    int period = 5;
};

class KillSentScan {
  public:
    explicit KillSentScan(const KillSentShape& shape)
        : shape_(shape), template_(config(), areas()) {
        ensureApi();
        AreaHandle netsq = OpenArea(template_.path(area()), kOpenCreate, kTypeSquish);
        EXPECT_NE(netsq, nullptr) << LastErrorText();
        if (netsq == nullptr) return;
        int total = shape.killSent + shape.kept;
        int kill = 0;
        int keep = 0;
        for (int i = 0; i < total; ++i) {
            // The KillSent ones spread evenly among the others.
            bool killSent = kill < shape.killSent &&
                            (keep >= shape.kept || kill * shape.kept <= keep * shape.killSent);
            if (killSent) {
                post(netsq, "Kill " + std::to_string(kill), 5, kAttrKillSent | kAttrLocal, i);
                ++kill;
            } else {
                std::string subject = "Keep " + std::to_string(keep);
                int kind = keep % shape.period;
                if (kind == 0) sentToo_.insert(subject);
                post(netsq, subject, kind <= 1 ? 5 : 6,
                     kind == 1 ? kAttrSent | kAttrLocal : kAttrLocal, i);
                ++keep;
            }
        }
        EXPECT_EQ(CloseArea(netsq), 0);
    }

    std::string name() const {
        return "scan of " + std::to_string(shape_.killSent) + " KillSent netmails among " +
               std::to_string(shape_.kept) + " that stay";
    }
    std::vector<std::string> command() const { return {"SCAN"}; }
    std::string area() const { return "msgbase/netsq"; }

    std::unique_ptr<TossSite> fresh() const { return freshCopy(template_, config(), areas()); }

    // What is wrong after the run that followed a kill: every KillSent
    // netmail went to RMAIL and is gone, every other one is there once, the
    // unsent ones to the gateway went to RMAIL; one mail at most went twice
    // (the one the kill caught after RMAIL took it).
    std::string problemsAfter(const TossSite& site, bool& duplicated) const {
        std::ostringstream s;
        std::vector<std::string> problems;
        std::vector<std::string> subjects = subjectsOf(site.path(area()), false, problems);
        for (const std::string& p : problems) s << p << "; ";
        if (!problems.empty()) return s.str();
        std::map<std::string, int> count = countOf(subjects);
        std::string mails = site.exists("rmail.log") ? site.read("rmail.log") : "";
        std::map<std::string, int> sent;
        for (size_t at = mails.find("\nSubject: "); at != std::string::npos;
             at = mails.find("\nSubject: ", at + 1)) {
            size_t start = at + 10;
            ++sent[mails.substr(start, mails.find('\n', start) - start)];
        }
        int twice = 0;
        for (int i = 0; i < shape_.killSent; ++i) {
            std::string subject = "Kill " + std::to_string(i);
            if (count[subject] != 0) s << "\"" << subject << "\" still there; ";
            if (sent[subject] == 0) s << "\"" << subject << "\" never sent; ";
            if (sent[subject] > 1) ++twice;
            if (sent[subject] > 2)
                s << "\"" << subject << "\" sent " << sent[subject] << " times; ";
        }
        for (int i = 0; i < shape_.kept; ++i) {
            std::string subject = "Keep " + std::to_string(i);
            if (count[subject] != 1) s << "\"" << subject << "\" " << count[subject] << " times; ";
            int want = sentToo_.count(subject) ? 1 : 0;
            if (sent[subject] < want) s << "\"" << subject << "\" never sent; ";
            if (want == 0 && sent[subject] > 0) s << "\"" << subject << "\" sent; ";
            if (sent[subject] > 1) ++twice;
            if (sent[subject] > 2)
                s << "\"" << subject << "\" sent " << sent[subject] << " times; ";
        }
        for (const auto& [subject, n] : count) {
            if (subject.rfind("Kill ", 0) != 0 && subject.rfind("Keep ", 0) != 0)
                s << "\"" << subject << "\" " << n << " times, nobody wrote it; ";
        }
        duplicated = twice > 0;
        if (twice > 1) s << twice << " mails sent twice; ";
        return s.str();
    }

    // RMAIL takes every mail and keeps it after the ones before; tee needs
    // no shell, so that the scan's time goes to the area more than to
    // starting programs.
    static std::string config() {
        return "USER 2:240/100 joe Joe Real\nRMAIL tee -a rmail.log\nNETMAIL NETSQ\n";
    }
    static std::string areas() { return "NetArea NETSQ msgbase/netsq -$\n"; }

  private:
    // Netmail from Joe Fido at 2:240/100 to node 2:240/`node` (the gateway
    // is node 5).
    static void post(AreaHandle area, const std::string& subject, uint16_t node,
                     uint32_t attributes, int serial) {
        MsgHeader h;
        setHeaderText(h.fromName, "Joe Fido");
        setHeaderText(h.toName, "Bob Smith");
        setHeaderText(h.subject, subject.c_str());
        h.origAddress = {2, 240, 100, 0};
        h.destAddress = {2, 240, node, 0};
        h.attributes = attributes;
        h.dateWritten = makeDosStamp(1797322830);  // 15 Dec 2026
        h.dateArrived = h.dateWritten;
        char control[64];
        snprintf(control, sizeof control, "\x01MSGID: 2:240/100 %08x", serial + 1);
        std::string text = "To: alice@example.com\r" + subject + " text.\r";
        MessageHandle msg = OpenMessage(area, kMsgCreate, 0);
        ASSERT_NE(msg, nullptr) << LastErrorText();
        EXPECT_EQ(WriteMessage(msg, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                               static_cast<uint32_t>(text.size()),
                               static_cast<uint32_t>(strlen(control)), control),
                  0)
            << LastErrorText();
        EXPECT_EQ(CloseMessage(msg), 0);
    }

    KillSentShape shape_;
    TossSite template_;
    std::set<std::string> sentToo_;  // kept messages that RMAIL gets
};

// What the kills did, over all kill points of one run.
struct KillCount {
    int points = 0;
    int killedInTime = 0;               // the run was still going
    int leftInvalid = 0;                // the checker found the area as left broken
    int leftMarked = 0;                 // the area as left says a deletion was going on
    int refused = 0;                    // the next run called the area corrupt
    int duplicated = 0;                 // an article or mail came twice
    int failed = 0;                     // the next run did not end as it should
    std::vector<std::string> failures;  // the first few, in full

    std::string summary() const {
        std::ostringstream s;
        s << points << " kill points, " << killedInTime << " while the run went on, " << leftInvalid
          << " left the area invalid to the checker (" << leftMarked
          << " with a deletion going on), " << refused << " made the next run call it corrupt, "
          << duplicated << " brought something twice, " << failed << " failed";
        return s.str();
    }
};

// The first part of a long list of problems: the rest is more of the same.
std::string shortened(const std::string& text) {
    return text.size() <= 600 ? text : text.substr(0, 600) + " ...";
}

// Checks the site as the kill left it and after the next run, which
// `rerun` makes and gives the exit code of; notes everything in `count`.
template <typename Scenario, typename Rerun>
void judgeKillPoint(const Scenario& scenario, const TossSite& site, const std::string& where,
                    KillCount& count, Rerun rerun) {
    ++count.points;
    collectOrphans();
    checker::SquishReport asLeft = checker::checkSquish(site.path(scenario.area()), true);
    if (!asLeft.problems.empty()) ++count.leftInvalid;
    if (asLeft.highMsg != asLeft.numMsg) ++count.leftMarked;
    std::set<std::string> deleted = deletedSubjects(site.path(scenario.area()));
    size_t logBefore = site.log().size();

    int code = rerun();
    collectOrphans();
    std::string log = site.log().substr(std::min(logBefore, site.log().size()));
    if (contains(log, "corrupt")) ++count.refused;
    bool duplicated = false;
    std::string problems = scenario.problemsAfter(site, duplicated);
    if (code != 0) problems += "the next run ended with " + std::to_string(code) + "; ";
    std::vector<std::string> ignored;
    for (const std::string& subject : subjectsOf(site.path(scenario.area()), false, ignored)) {
        if (deleted.count(subject)) problems += "deleted \"" + subject + "\" back; ";
    }
    if (duplicated) ++count.duplicated;
    if (problems.empty()) return;
    ++count.failed;
    if (count.failures.size() < 3) {
        std::ostringstream s;
        s << where << ": " << shortened(problems) << "\n  as the kill left it:";
        std::string left;
        for (const std::string& p : asLeft.problems) left += " [" + p + "]";
        s << shortened(left) << "\n  the next run's log:\n" << log;
        count.failures.push_back(s.str());
    }
}

void report(const std::string& name, const KillCount& count) {
    printf("%s: %s\n", name.c_str(), count.summary().c_str());
    ::testing::Test::RecordProperty("kill_points", count.points);
    ::testing::Test::RecordProperty("left_invalid", count.leftInvalid);
    ::testing::Test::RecordProperty("refused", count.refused);
    ::testing::Test::RecordProperty("failed", count.failed);
    EXPECT_EQ(count.failed, 0) << name << ": " << count.summary();
    for (const std::string& f : count.failures) ADD_FAILURE() << f;
}

// SIGKILL just before each file call of the run in turn, in a child; the
// next run goes in this process.
template <typename Scenario>
void killBeforeEveryCall(const Scenario& scenario) {
    adoptOrphans();
    uint64_t calls = 0;
    {
        auto clean = scenario.fresh();
        setFileFault(0);
        ASSERT_EQ(runInProcess(clean->path(""), scenario.command()), 0);
        calls = fileCallCount();
        collectOrphans();
        bool duplicated = false;
        ASSERT_EQ(scenario.problemsAfter(*clean, duplicated), "") << clean->log();
        ASSERT_FALSE(duplicated);
    }
    ASSERT_GT(calls, 10u);
    KillCount count;
    for (uint64_t k = 1; k <= calls; ++k) {
        auto site = scenario.fresh();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setFileKill(k);
            runInProcess(site->path(""), scenario.command());
            _exit(0);
        }
        if (waitFor(pid) == -1) ++count.killedInTime;
        judgeKillPoint(scenario, *site,
                       "killed before call " + std::to_string(k) + " of " + std::to_string(calls),
                       count, [&] { return runInProcess(site->path(""), scenario.command()); });
    }
    EXPECT_EQ(count.killedInTime, count.points);
    report(scenario.name(), count);
}

// Watches the base header of a Squish area while the run `pid` works on
// it: a deletion shows by the highest-message field set to all ones, the
// mark a deletion leaves while it works. (Only the whole value counts: a
// read that meets a write of the header may see some bytes of it new.)
class DeletionWatch {
  public:
    DeletionWatch(pid_t pid, const std::string& areaPath)
        : pid_(pid), fd_(open((areaPath + ".sqd").c_str(), O_RDONLY | O_CLOEXEC)) {
        // Sleeps as short as asked for, and (where allowed) the processor
        // before others when they end, so that the watch looks often
        // enough on a busy machine too.
        prctl(PR_SET_TIMERSLACK, 1UL);
        errno = 0;
        nice_ = getpriority(PRIO_PROCESS, 0);
        if (errno == 0) setpriority(PRIO_PROCESS, 0, -10);
    }
    ~DeletionWatch() {
        setpriority(PRIO_PROCESS, 0, nice_);
        if (fd_ >= 0) close(fd_);
    }
    DeletionWatch(const DeletionWatch&) = delete;
    DeletionWatch& operator=(const DeletionWatch&) = delete;

    // Until a deletion shows; false when the run ended first or `limitUs`
    // went by.
    bool waitForStart(long limitUs) {
        return waitUntil([](uint32_t high) { return high == kMark; }, limitUs);
    }
    // Until the mark is gone again.
    bool waitForEnd(long limitUs) {
        return waitUntil([](uint32_t high) { return high != kMark; }, limitUs);
    }
    // Looks on for `us` (or until the run ends), as the waits above do.
    void keepWatching(long us) {
        waitUntil([](uint32_t) { return false; }, us);
    }

  private:
    static constexpr uint32_t kMark = 0xFFFFFFFFu;

    bool highMessage(uint32_t& high) {
        uint8_t b[4];
        if (fd_ < 0 || pread(fd_, b, sizeof b, 8) != sizeof b) return false;
        high = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
        return true;
    }

    template <typename Shows>
    bool waitUntil(Shows shows, long limitUs) {
        auto until = Clock::now() + std::chrono::microseconds(limitUs);
        for (;;) {
            uint32_t high = 0;
            if (highMessage(high) && shows(high)) return true;
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_)
                return false;
            if (Clock::now() >= until) return false;
            // Sleeping between looks, the watch wakes before busy
            // processes get the processor again: a deletion that shows for
            // a fraction of a millisecond is seen even on a loaded machine.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }

    pid_t pid_;
    int fd_;
    int nice_ = 0;
};

long microsecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// kill -9 of the real binary at seeded random moments of the run; the next
// run is the real binary too. Every other kill falls a seeded random time
// after the area first shows a deletion, within about as long as the
// deletion takes, so that deletions, however short a part of the run they
// are, get their share of kills.
template <typename Scenario>
void killNineAtRandom(const Scenario& scenario) {
    adoptOrphans();
    const unsigned long kills = fromEnvironment("TANVIK_CRASH_KILLS", 50);
    const unsigned long seed = fromEnvironment("TANVIK_CRASH_SEED", 20261);
    std::mt19937_64 random(seed);

    // How long the whole run takes (the quickest of three) and, in a fourth,
    // how long its deletion shows on disk.
    long duration = 0;
    long deletion = 0;
    // The watch slows the run down: it waits long, and stops waiting when
    // the run ends anyway.
    long patience = 0;
    for (int run = 0; run < 4; ++run) {
        auto clean = scenario.fresh();
        auto start = Clock::now();
        pid_t pid = startTanvik(clean->path(""), scenario.command());
        if (run == 3) {
            DeletionWatch watch(pid, clean->path(scenario.area()));
            if (watch.waitForStart(patience)) {
                auto shown = Clock::now();
                if (watch.waitForEnd(patience)) deletion = microsecondsSince(shown);
            }
        }
        ASSERT_EQ(waitFor(pid), 0);
        long took = microsecondsSince(start);
        if (run < 3) duration = run == 0 ? took : std::min(duration, took);
        patience = 10 * duration + 1000000;
        collectOrphans();
        bool duplicated = false;
        ASSERT_EQ(scenario.problemsAfter(*clean, duplicated), "") << clean->log();
    }
    // A deletion that leaves no mark to watch (a single one) is short.
    long window = std::max(deletion, kDeletionWindowUs);
    std::uniform_int_distribution<long> moment(0, duration);
    std::uniform_int_distribution<long> afterDeletion(0, window);

    KillCount count;
    int watched = 0;
    for (unsigned long k = 0; k < kills; ++k) {
        bool aimed = k % 2 == 1;
        long at = aimed ? afterDeletion(random) : moment(random);
        auto site = scenario.fresh();
        pid_t pid = startTanvik(site->path(""), scenario.command());
        if (aimed) {
            // The watch goes on looking while it waits, slowing the run as
            // much as when the deletion's length was measured.
            DeletionWatch watch(pid, site->path(scenario.area()));
            if (watch.waitForStart(patience)) ++watched;
            watch.keepWatching(at);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(at));
        }
        ::kill(pid, SIGKILL);
        if (waitFor(pid) == -1) ++count.killedInTime;
        judgeKillPoint(scenario, *site,
                       "kill " + std::to_string(k) + " " + std::to_string(at) + " us after " +
                           (aimed ? "a deletion showed" : "the start") + ", run of " +
                           std::to_string(duration) + " us (seed " + std::to_string(seed) + ")",
                       count,
                       [&] { return waitFor(startTanvik(site->path(""), scenario.command())); });
    }
    printf(
        "run of %ld us, deletion shown for %ld us; %d of %lu kills followed a deletion seen "
        "on disk\n",
        duration, deletion, watched, kills);
    // Many kills must have found the run still going.
    EXPECT_GT(count.killedInTime, static_cast<int>(kills / 4));
    report(scenario.name(), count);
}

TEST(DeletionKills, KillBeforeEveryFileCallOfATossAtTheLimit) {
    killBeforeEveryCall(LimitToss(LimitShape{}));
}

TEST(DeletionKills, KillBeforeEveryFileCallOfAKillSentScan) {
    killBeforeEveryCall(KillSentScan(KillSentShape{}));
}

TEST(DeletionKills, KillNineAnywhereInATossAtTheLimit) {
    LimitShape shape;
    shape.limit = 500;
    shape.before = 500;
    shape.tossed = 1000;
    shape.batches = 4;
    killNineAtRandom(LimitToss(shape));
}

TEST(DeletionKills, KillNineAnywhereInAKillSentScan) {
    KillSentShape shape;
    shape.killSent = 20;
    shape.kept = 1000;
    shape.period = 100;
    killNineAtRandom(KillSentScan(shape));
}

}  // namespace
}  // namespace tanvik::test

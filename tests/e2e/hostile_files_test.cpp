// Files that other local users can put where the gateway looks: a symlink
// at a mailbox, a FIFO at a mailbox, its commit note or in the inbound, a
// link at the semaphore, temporary names taken in advance, and a run that
// waits for a lock when the sysop stops it. The real binary runs in a
// scratch site; a run that blocks is killed after a few seconds and fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>

#include "frame/run.h"
#include "scan_site.h"
#include "support/safe_open.h"
#include "support/signals.h"

namespace tanvik::test {
namespace {

using Clock = std::chrono::steady_clock;

// A run of tanvik in the site, started in the background, its console in
// files beside the site.
class BackgroundRun {
  public:
    BackgroundRun(const TossSite& site, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {})
        : out_(site.path("console.out")), err_(site.path("console.err")) {
        pid_ = fork();
        if (pid_ == 0) {
            int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null = ::open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || null < 0 || chdir(site.path("").c_str()) != 0) _exit(126);
            dup2(null, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv = {const_cast<char*>(TANVIK_BIN)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~BackgroundRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The exit code, or -1 after killing a run that had not ended within
    // `seconds` (it blocked).
    int wait(int seconds) {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }

    // True once the console shows `text` (within `seconds`).
    bool waitForConsole(const std::string& text, int seconds) const {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            if (contains(readFile(out_), text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void signal(int sig) const { kill(pid_, sig); }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

  private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
};

// Long enough for any of these runs, short enough that a blocked run does
// not hold up the suite.
constexpr int kRunSeconds = 5;

const std::string kMail =
    "From: Eve <eve@example.org>\n"
    "To: joe@uucp.example.org\n"
    "Subject: Private\n"
    "Date: Tue, 15 Dec 2026 08:00:00 +0100\n"
    "\n"
    "The sysop's private text.\n";

const char* const kMailConfig =
    "MAILBOX 2:240/7.3 mail/joe Joe User\n"
    "NETMAIL NETMAIL\n"
    "NEWSINBOUND inbound/*\n"
    "DUPECHECKDIR dupes\n";

size_t netmailCount(const TossSite& site) {
    auto area = site.area("msgbase/netmail", false, false);
    return area ? area->size() : 0;
}

size_t echoCount(const TossSite& site) {
    auto area = site.area("msgbase/alttest", true);
    return area ? area->size() : 0;
}

bool isLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isFifo(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

const std::string kRefused = " is a link or not a regular file, left alone";

// One planted file per row: what is put in place, and what the toss must
// (and must not) do about it.
struct PlantedCase {
    const char* name;
    std::function<void(const TossSite&)> plant;
    std::function<void(const TossSite&)> check;
};

const PlantedCase kPlanted[] = {
    {"MailboxSymlinkToAPrivateFileIsNotTossed",
     [](const TossSite& site) {
         site.write("private", kMail);
         ::chmod(site.path("private").c_str(), 0600);
         ASSERT_EQ(symlink("../private", site.path("mail/joe").c_str()), 0);
     },
     [](const TossSite& site) {
         EXPECT_EQ(netmailCount(site), 0u);
         EXPECT_EQ(site.read("private"), kMail);
         EXPECT_TRUE(isLink(site.path("mail/joe")));
         EXPECT_TRUE(contains(site.log(), "'mail/joe'" + kRefused)) << site.log();
     }},
    {"FifoAtTheMailboxDoesNotBlock",
     [](const TossSite& site) { ASSERT_EQ(mkfifo(site.path("mail/joe").c_str(), 0666), 0); },
     [](const TossSite& site) {
         EXPECT_TRUE(isFifo(site.path("mail/joe")));
         EXPECT_TRUE(contains(site.log(), "'mail/joe'" + kRefused)) << site.log();
     }},
    {"FifoAtTheCommitNoteDoesNotBlock",
     [](const TossSite& site) {
         site.write("mail/joe", kMail);
         ASSERT_EQ(mkfifo(site.path("mail/joe.tanvik").c_str(), 0666), 0);
     },
     [](const TossSite& site) {
         // Without a note the mails cannot be committed: none stays, and
         // the mailbox waits for the sysop.
         EXPECT_TRUE(isFifo(site.path("mail/joe.tanvik")));
         EXPECT_EQ(site.read("mail/joe"), kMail);
         EXPECT_EQ(netmailCount(site), 0u);
         EXPECT_TRUE(contains(site.log(), "'mail/joe.tanvik'" + kRefused)) << site.log();
     }},
    {"FifoAtTheDotLockDoesNotBlock",
     [](const TossSite& site) {
         site.write("mail/joe", kMail);
         ASSERT_EQ(mkfifo(site.path("mail/joe.lock").c_str(), 0666), 0);
     },
     [](const TossSite& site) {
         EXPECT_TRUE(isFifo(site.path("mail/joe.lock")));
         EXPECT_EQ(site.read("mail/joe"), kMail);
         EXPECT_EQ(netmailCount(site), 0u);
     }},
    {"BatchSymlinkToAPrivateFileIsNotTossed",
     [](const TossSite& site) {
         NewsArticle a;
         a.newsgroups = "alt.test";
         a.messageId = "<private@example.org>";
         site.write("private", rnewsBatch({a.text()}));
         ::chmod(site.path("private").c_str(), 0600);
         ASSERT_EQ(symlink("../private", site.path("inbound/batch").c_str()), 0);
     },
     [](const TossSite& site) {
         EXPECT_EQ(echoCount(site), 0u);
         EXPECT_TRUE(fileExists(site.path("private")));
         EXPECT_TRUE(isLink(site.path("inbound/batch")));
         EXPECT_TRUE(contains(site.log(), "'" + site.path("inbound/batch") + "'" + kRefused))
             << site.log();
     }},
};

void PrintTo(const PlantedCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileFiles : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(HostileFiles, TossLeavesThePlantedFileAlone) {
    const PlantedCase& c = GetParam();
    TossSite site(kMailConfig);
    c.plant(site);
    if (HasFatalFailure()) return;
    BackgroundRun run(site, {"TOSS"});
    int code = run.wait(kRunSeconds);
    ASSERT_NE(code, -1) << "the toss blocked\n" << site.log();
    EXPECT_EQ(code, 0) << run.out() << run.err();
    c.check(site);
}

// A FIFO right in the inbound is no batch: the search passes it over and
// nothing waits for it.
TEST(HostileFiles, FifoInTheInboundIsPassedOver) {
    TossSite site(kMailConfig);
    ASSERT_EQ(mkfifo(site.path("inbound/batch").c_str(), 0666), 0);
    BackgroundRun run(site, {"TOSS"});
    ASSERT_EQ(run.wait(kRunSeconds), 0) << "the toss blocked\n" << site.log();
    EXPECT_TRUE(isFifo(site.path("inbound/batch")));
}

// The batch swapped for a FIFO or a link after the search looked at it, at
// each of its opens (the lock, then the stream, read directly or by the
// extractor): the check on the opened file refuses it, and nothing waits.
// The swap needs the file layer's seam, so the run is made in this process.
struct SwapCase {
    const char* name;
    int swapAtOpen;         // 1: the lock's open; 2: the stream's
    const char* extractor;  // EXTRACTART, or "" for none
    bool toFifo;            // else a link to a private batch
};

const SwapCase kSwaps[] = {
    {"FifoAtTheLock", 1, "", true},
    {"FifoAtTheStream", 2, "", true},
    {"FifoAtTheExtractorsStream", 2, "cat", true},
    {"LinkAtTheStream", 2, "", false},
};

void PrintTo(const SwapCase& c, std::ostream* os) {
    *os << c.name;
}

class BatchSwapped : public ::testing::TestWithParam<SwapCase> {};

TEST_P(BatchSwapped, IsRefusedWithoutWaiting) {
    const SwapCase& c = GetParam();
    std::string config = kMailConfig;
    if (*c.extractor) config += std::string("EXTRACTART ") + c.extractor + "\n";
    TossSite site(config);
    NewsArticle a;
    a.newsgroups = "alt.test";
    a.messageId = "<swapped@example.org>";
    site.write("inbound/batch", rnewsBatch({a.text()}));
    site.write("private", rnewsBatch({a.text()}));
    ::chmod(site.path("private").c_str(), 0600);
    const std::string batch = site.path("inbound/batch");
    int opens = 0;
    setBeforeOpenHook([&](const std::string& path) {
        if (path != batch || ++opens != c.swapAtOpen) return;
        ::unlink(path.c_str());
        if (c.toFifo) {
            ::mkfifo(path.c_str(), 0666);
        } else {
            EXPECT_EQ(::symlink("../private", path.c_str()), 0) << path;
        }
    });
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(site.path("").c_str()), 0);
    const char* argv[] = {"tanvik", "TOSS"};
    alarm(kRunSeconds);  // a run that waits here ends the test program
    int code;
    {
        CapturedConsole console;
        code = tanvikMain(2, argv);
    }
    alarm(0);
    setBeforeOpenHook(nullptr);
    clearPendingSignal();
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(opens, c.swapAtOpen);
    EXPECT_EQ(echoCount(site), 0u);
    EXPECT_TRUE(c.toFifo ? isFifo(batch) : isLink(batch));
    EXPECT_TRUE(contains(site.log(), "'" + batch + "'" + kRefused)) << site.log();
}

INSTANTIATE_TEST_SUITE_P(Swapped, BatchSwapped, ::testing::ValuesIn(kSwaps),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Planted, HostileFiles, ::testing::ValuesIn(kPlanted),
                         [](const auto& info) { return std::string(info.param.name); });

// The semaphore path as a link: nothing is created or locked through it,
// and the run does not go on without the semaphore.
TEST(HostileFiles, SemaphoreThroughALinkIsFatal) {
    struct Target {
        const char* name;
        bool exists;
    };
    for (Target target : {Target{"dangling", false}, Target{"existing", true}}) {
        SCOPED_TRACE(target.name);
        TossSite site("SQUISHSEM SQUISH.SEM\n");
        if (target.exists) site.write("victim", "keep");
        ASSERT_EQ(symlink("victim", site.path("SQUISH.SEM").c_str()), 0);
        BackgroundRun run(site, {"TOSS"});
        ASSERT_EQ(run.wait(kRunSeconds), 255) << run.out() << run.err();
        EXPECT_EQ(fileExists(site.path("victim")), target.exists);
        if (target.exists) {
            EXPECT_EQ(site.read("victim"), "keep");
        }
        EXPECT_TRUE(isLink(site.path("SQUISH.SEM")));
        EXPECT_TRUE(contains(site.log(),
                             "ERROR: semaphore 'SQUISH.SEM' is a link or not a regular file\r\n"))
            << site.log();
    }
}

TEST(HostileFiles, SemaphoreAtAFifoIsFatal) {
    TossSite site("SQUISHSEM SQUISH.SEM\n");
    ASSERT_EQ(mkfifo(site.path("SQUISH.SEM").c_str(), 0666), 0);
    BackgroundRun run(site, {"TOSS"});
    ASSERT_EQ(run.wait(kRunSeconds), 255) << run.out() << run.err();
    EXPECT_TRUE(isFifo(site.path("SQUISH.SEM")));
    EXPECT_TRUE(
        contains(site.log(), "ERROR: semaphore 'SQUISH.SEM' is a link or not a regular file\r\n"))
        << site.log();
}

// Every name of the old temporary scheme (time in hex, a counter) for the
// next seconds is taken in advance: the article still reaches INEWS
// through a temporary file.
TEST(HostileFiles, TemporaryNamesTakenInAdvanceDoNotStopAPost) {
    ScanSite site("NEWSAREA ALT.TEST\n");
    PostedMessage m;
    m.text = echoText("Posted through a temporary file.\r");
    m.control = "\x01MSGID: 2:240/100 00000001";
    site.post("msgbase/alttest", m);
    ::mkdir(site.path("temp").c_str(), 0777);
    const unsigned long long now = static_cast<unsigned long long>(time(nullptr));
    for (unsigned long long second = now; second < now + 4; ++second) {
        for (unsigned counter = 0; counter < 4096; ++counter) {
            char name[48];
            snprintf(name, sizeof name, "/%8.8llX.%3.3X", second, counter);
            int fd = ::open((site.path("temp") + name).c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    BackgroundRun run(site, {"SCAN"}, {{"TEMP", site.path("temp")}});
    ASSERT_EQ(run.wait(kRunSeconds), 0) << run.out() << run.err();
    std::vector<Received> posted = site.received("inews");
    ASSERT_EQ(posted.size(), 1u) << site.log();
    EXPECT_TRUE(contains(posted[0].input, "Posted through a temporary file.")) << posted[0].input;
}

// A run that waits for a lock another program holds ends at once on
// SIGTERM: message 35, exit code 255, and what it waited for untouched.
struct WaitCase {
    const char* name;
    const char* config;
    const char* heldFile;
    const char* waitingText;
};

const WaitCase kWaits[] = {
    {"Semaphore", "SQUISHSEM SQUISH.SEM\n", "SQUISH.SEM",
     "Waiting for semaphore 'SQUISH.SEM' ... "},
    {"DupeCheckDatabase", "DUPECHECKDIR dupes\n", "dupes/NEWSIDS.DAT",
     "Waiting for dupe-check file 'dupes/NEWSIDS.DAT' ... "},
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class SignalWhileWaiting : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SignalWhileWaiting, SigtermEndsTheRun) {
    const WaitCase& c = GetParam();
    TossSite site(std::string("NEWSINBOUND inbound/*\n") + c.config);
    NewsArticle a;
    a.newsgroups = "alt.test";
    site.write("inbound/batch", rnewsBatch({a.text()}));
    site.write(c.heldFile, "");
    int held = ::open(site.path(c.heldFile).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    BackgroundRun run(site, {"TOSS"});
    ASSERT_TRUE(run.waitForConsole(c.waitingText, kRunSeconds)) << run.out() << site.log();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(kRunSeconds), 255) << "the run did not end on SIGTERM\n" << site.log();
    ::close(held);
    EXPECT_FALSE(contains(run.out(), "clear"));
    EXPECT_TRUE(contains(site.log(), "! TIME TNVK ERROR: terminated by signal 15\r\n"))
        << site.log();
    EXPECT_TRUE(fileExists(site.path("inbound/batch")));
    EXPECT_EQ(echoCount(site), 0u);
}

INSTANTIATE_TEST_SUITE_P(Held, SignalWhileWaiting, ::testing::ValuesIn(kWaits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tanvik::test

namespace tanvik::test {
namespace {

// An extractor that writes nothing and never ends: SIGTERM still ends the
// run (after a few seconds' grace for an extractor that is still writing),
// the extractor is stopped and the batch kept.
TEST(SignalWhileReading, SigtermEndsARunReadingASilentExtractor) {
    TossSite site(std::string(kMailConfig) + "EXTRACTART ./silent\n");
    site.write("silent", "#!/bin/sh\nexec sleep 600\n");
    ::chmod(site.path("silent").c_str(), 0755);
    NewsArticle a;
    a.newsgroups = "alt.test";
    site.write("inbound/batch", rnewsBatch({a.text()}));
    BackgroundRun run(site, {"TOSS"});
    ASSERT_TRUE(run.waitForConsole("processing ", kRunSeconds)) << run.out() << site.log();
    // The extractor is running once the toss reads from it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(3 * kRunSeconds), 255) << "the run did not end on SIGTERM\n" << site.log();
    EXPECT_TRUE(contains(site.log(), "! TIME TNVK ERROR: terminated by signal 15\r\n"))
        << site.log();
    EXPECT_TRUE(fileExists(site.path("inbound/batch")));
}

}  // namespace
}  // namespace tanvik::test

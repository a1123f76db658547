// "tanvik SCAN" posting over NNTP into a private INN: as a reader (POST
// through nnrpd) and as a feed (IHAVE, streamed when INN offers it). What
// INN answers decides each article's fate: accepted or already there counts
// as sent, refused is logged with INN's reason and passed over, and a server
// that cannot take articles now (throttled, paused, stopped, gone in the
// middle) leaves the area's position before the first article it did not
// take, so that the next run posts it and the rest, each once.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "gateway_site.h"
#include "msgbase/msgapi.h"
#include "peer_fixture.h"

extern char** environ;

namespace tanvik::test {
namespace {

struct Mode {
    const char* name;
    const char* config;  // the NNTPMODE line
};

const Mode kModes[] = {{"POST", "NNTPMODE POST\n"}, {"IHAVE", "NNTPMODE IHAVE\n"}};

// The Message-ID the gateway gives a message whose MSGID is
// "2:240/100 <serial>".
std::string messageIdOf(const std::string& serial) {
    return "<MSGID_2=3A240=2F100_" + serial + "@fidonet.org>";
}

std::string serialOf(int caseNumber, int n) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%04x%04x", caseNumber, n);
    return buffer;
}

std::string subjectOf(int caseNumber, int n) {
    return "Case " + std::to_string(caseNumber) + " article " + std::to_string(n);
}

// Posts `count` echomail messages into `area`, numbered from `first`, with
// MSGIDs and subjects that name the case.
void postMessages(const GatewaySite& site, const std::string& area, int caseNumber, int first,
                  int count, const std::string& bodyPrefix = "") {
    for (int n = first; n < first + count; ++n) {
        FidoMessage m;
        m.subject = subjectOf(caseNumber, n);
        m.control = "\x01MSGID: 2:240/100 " + serialOf(caseNumber, n);
        m.text = echoText(bodyPrefix + "Article " + std::to_string(n) + " of the case.\n");
        site.post(area, m);
    }
}

struct AreaPath {
    const char* path;
    bool squish;
};

AreaPath areaPath(const std::string& tag) {
    if (tag == kAltTest) return {"msgbase/alttest", true};
    return {"msgbase/linux", false};
}

// A figure of `msgtool info` for the area ("highest", "high-water"), read
// as a sysop would; -1 when msgtool cannot tell.
int areaFigure(const GatewaySite& site, const std::string& tag, const std::string& key) {
    AreaPath a = areaPath(tag);
    RunResult r = runProgram(
        {MSGTOOL_BIN, "info", a.squish ? "--squish" : "--msg", "--echo", site.path(a.path)},
        site.dir());
    size_t at = r.out.find("\n" + key + ": ");
    return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + key.size() + 3);
}

// The area's high-water mark: the news scan's position with POINTMODE.
int highWater(const GatewaySite& site, const std::string& tag) {
    return areaFigure(site, tag, "high-water");
}

// Puts the high-water mark back, as a sysop does to have messages scanned
// again.
void setHighWater(const GatewaySite& site, const std::string& tag, uint32_t number) {
    static const int api = OpenApi();
    (void)api;
    AreaPath a = areaPath(tag);
    AreaHandle h =
        OpenArea(site.path(a.path), kOpenExisting, (a.squish ? kTypeSquish : kTypeSdm) | kTypeEcho);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(SetHighWater(h, number), 0);
    CloseArea(h);
}

// What one SCAN run did: its exit and output, and the lines it logged.
struct Scan {
    RunResult result;
    std::string log;
};

Scan scan(const GatewaySite& site) {
    size_t before = site.log().size();
    RunResult r = site.run("SCAN");
    return {r, site.log().substr(before)};
}

// The news scan's counts as one run logged them ("3 sent, 1 refused, 0
// deferred"), "" when it logged none. The news areas are scanned before
// netmail, so theirs is the first such line of the run.
std::string newsCounts(const std::string& runLog) {
    size_t at = runLog.find(" refused, ");
    if (at == std::string::npos) return "";
    size_t start = runLog.rfind("TNVK ", at);
    start = start == std::string::npos ? 0 : start + 5;
    std::string line = runLog.substr(start, runLog.find('\n', at) - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Each subject of the articles INN stored in `group`, with how often.
std::map<std::string, int> storedSubjects(const PrivateInn& inn, const std::string& group) {
    std::map<std::string, int> subjects;
    for (const std::string& a : inn.articlesIn(group))
        ++subjects[parseRfcMessage(a).headers["Subject"]];
    return subjects;
}

// Checks that INN holds every article of the case exactly once: one history
// line per Message-ID, a stored article for it, and no subject stored twice.
void expectEachOnce(const PrivateInn& inn, int caseNumber, int count, const std::string& log) {
    std::map<std::string, int> subjects = storedSubjects(inn, "alt.test");
    for (int n = 1; n <= count; ++n) {
        SCOPED_TRACE("article " + std::to_string(n));
        std::string id = messageIdOf(serialOf(caseNumber, n));
        EXPECT_TRUE(inn.holds(id)) << log << inn.diagnostics();
        EXPECT_EQ(inn.historyEntries(id), 1);
        EXPECT_EQ(subjects[subjectOf(caseNumber, n)], 1) << log;
    }
}

std::string nntpConfig(int port, const Mode& mode) {
    return "POINTMODE\nDUPECHECKDIR dupes\nNNTPSERVER 127.0.0.1:" + std::to_string(port) + "\n" +
           mode.config + "NNTPTIMEOUT 20\n";
}

// A gateway site in `dir` posting to 127.0.0.1:`port` in `mode`, with its
// message-ids kept in a dupe-check database.
std::unique_ptr<GatewaySite> nntpSite(const std::string& dir, int port, const Mode& mode,
                                      const std::string& more = "") {
    auto site = std::make_unique<GatewaySite>(dir, "2:240/5", "gate.example.org",
                                              nntpConfig(port, mode) + more);
    std::filesystem::create_directories(site->path("dupes"));
    return site;
}

class InnOverNntp : public PeerTest {
  protected:
    InnOverNntp() : PeerTest(true, false) {}
};

// --- INN not taking articles at the start of a run ---------------------

struct Unavailable {
    const char* name;
    std::function<void(PrivateInn&)> make;
    std::function<void(PrivateInn&)> undo;
};

const Unavailable kUnavailable[] = {
    {"throttled as during the nightly expire",
     [](PrivateInn& inn) { inn.throttle("nightly expire"); },
     [](PrivateInn& inn) { inn.go("nightly expire"); }},
    {"paused", [](PrivateInn& inn) { inn.pause("sysop at work"); },
     [](PrivateInn& inn) { inn.go("sysop at work"); }},
    {"stopped", [](PrivateInn& inn) { inn.stopServer(); },
     [](PrivateInn& inn) { inn.startServer(); }},
};

// Nothing counts as sent, the position stays, nothing reaches INN's history
// or a dead.article; once INN takes articles again, the next run posts
// each of them once and the run after that posts nothing.
TEST_F(InnOverNntp, ServerNotTakingArticlesLeavesEverythingForTheNextRun) {
    PrivateInn inn(scratch_ / "inn", {"alt.test", "comp.os.linux"});
    int caseNumber = 0;
    for (const Mode& mode : kModes) {
        for (const Unavailable& u : kUnavailable) {
            ++caseNumber;
            SCOPED_TRACE(std::string(mode.name) + ", " + u.name);
            auto site =
                nntpSite(scratch_ / ("site" + std::to_string(caseNumber)), inn.port(), mode);
            postMessages(*site, kAltTest, caseNumber, 1, 3);

            u.make(inn);
            Scan first = scan(*site);
            u.undo(inn);
            EXPECT_EQ(first.result.exitCode, 0) << first.result.out << first.result.err;
            EXPECT_EQ(highWater(*site, kAltTest), 0) << first.log;
            for (int n = 1; n <= 3; ++n) {
                EXPECT_EQ(inn.tokenOf(messageIdOf(serialOf(caseNumber, n))), "") << first.log;
            }
            EXPECT_EQ(inn.spooledCount(), 0);
            EXPECT_FALSE(fileExists(scratch_ / "inn/dead.article"));
            // A scan that could not start posting may log no counts.
            std::string counts = newsCounts(first.log);
            EXPECT_TRUE(counts.empty() || counts.rfind("0 sent, 0 refused, ", 0) == 0) << first.log;

            Scan second = scan(*site);
            EXPECT_EQ(second.result.exitCode, 0) << second.result.out << second.result.err;
            EXPECT_EQ(highWater(*site, kAltTest), 3) << second.log;
            EXPECT_EQ(newsCounts(second.log), "3 sent, 0 refused, 0 deferred") << second.log;
            expectEachOnce(inn, caseNumber, 3, second.log);

            Scan third = scan(*site);
            EXPECT_EQ(third.result.exitCode, 0);
            counts = newsCounts(third.log);
            EXPECT_TRUE(counts.empty() || counts == "0 sent, 0 refused, 0 deferred") << third.log;
            EXPECT_EQ(highWater(*site, kAltTest), 3);
            expectEachOnce(inn, caseNumber, 3, third.log);
        }
    }
}

// The reason INN gives for a throttle reaches the log, so the sysop sees
// why nothing went out.
TEST_F(InnOverNntp, ThrottleReasonIsLogged) {
    PrivateInn inn(scratch_ / "inn", {"alt.test", "comp.os.linux"});
    int caseNumber = 20;
    for (const Mode& mode : kModes) {
        ++caseNumber;
        SCOPED_TRACE(mode.name);
        auto site = nntpSite(scratch_ / (std::string("site-") + mode.name), inn.port(), mode);
        postMessages(*site, kAltTest, caseNumber, 1, 1);
        inn.throttle("Expiring process 4711");
        Scan s = scan(*site);
        inn.go("Expiring process 4711");
        EXPECT_NE(s.log.find("Expiring process 4711"), std::string::npos) << s.log;
    }
}

// --- Refused and duplicate articles ---------------------------------------

// An area INN carries no newsgroup for: INN's answer is logged with the
// Message-ID, the area and the message number; the other articles go
// through; the position moves past the refused one. Its id is not kept as
// seen: once the sysop has added the group and put the position back, the
// next run posts it (INN does not remember what nnrpd refused itself),
// while the ones posted before stay dupes of the gateway's own.
TEST_F(InnOverNntp, ArticleForAGroupInnDoesNotCarryIsRefusedWithInnsReason) {
    PrivateInn inn(scratch_ / "inn", {"comp.os.linux"});
    // Streaming gets no reason from INN with its refusal, only the id.
    auto reasonFor = [](const Mode& mode, const std::string& id) -> std::string {
        if (std::string(mode.name) == "POST") return "441 No valid newsgroups in \"alt.test\"";
        return "439 " + id;
    };
    std::map<std::string, std::unique_ptr<GatewaySite>> sites;
    int caseNumber = 40;
    for (const Mode& mode : kModes) {
        ++caseNumber;
        SCOPED_TRACE(mode.name);
        auto& site = sites[mode.name];
        site = nntpSite(scratch_ / (std::string("site-") + mode.name), inn.port(), mode);
        postMessages(*site, kAltTest, caseNumber, 1, 1, "Newsgroups: comp.os.linux\n");
        postMessages(*site, kAltTest, caseNumber, 2, 1);
        postMessages(*site, kAltTest, caseNumber, 3, 1, "Newsgroups: comp.os.linux\n");
        postMessages(*site, kLinux, caseNumber, 4, 1);

        Scan s = scan(*site);
        EXPECT_EQ(s.result.exitCode, 0) << s.result.out << s.result.err;
        std::string refused = messageIdOf(serialOf(caseNumber, 2));
        EXPECT_NE(s.log.find("article " + refused +
                             " (area 'alt.test', message 2) refused: " + reasonFor(mode, refused)),
                  std::string::npos)
            << s.log;
        EXPECT_EQ(newsCounts(s.log), "3 sent, 1 refused, 0 deferred") << s.log;
        EXPECT_FALSE(inn.holds(refused));
        for (int n : {1, 3, 4}) EXPECT_TRUE(inn.holds(messageIdOf(serialOf(caseNumber, n)))) << n;
        EXPECT_EQ(highWater(*site, kAltTest), 3) << s.log;
    }

    // The cause fixed: INN carries the group now.
    inn.addGroup("alt.test");
    GatewaySite& site = *sites["POST"];
    setHighWater(site, kAltTest, 0);
    Scan again = scan(site);
    EXPECT_EQ(again.result.exitCode, 0) << again.result.out << again.result.err;
    std::string refused = messageIdOf(serialOf(41, 2));
    EXPECT_TRUE(inn.holds(refused)) << again.log << inn.diagnostics();
    EXPECT_EQ(newsCounts(again.log), "1 sent, 0 refused, 0 deferred") << again.log;
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(inn.historyEntries(messageIdOf(serialOf(41, n))), 1) << n;
    EXPECT_EQ(highWater(site, kAltTest), 3);
}

// An article INN has already (stored by an earlier run that ended before it
// recorded the answer, or by another way in): counted as sent, logged only
// at a verbose level, and the position moves on.
TEST_F(InnOverNntp, ArticleTheServerHasIsCountedAsSent) {
    PrivateInn inn(scratch_ / "inn", {"alt.test", "comp.os.linux"});
    int caseNumber = 50;
    for (const Mode& mode : kModes) {
        ++caseNumber;
        SCOPED_TRACE(mode.name);
        std::string id = messageIdOf(serialOf(caseNumber, 2));
        RunResult injected = runProgram(
            {"/bin/sh", "-c", inn.inewsCommand()}, scratch_.path(),
            "From: other@elsewhere.example.org\nNewsgroups: alt.test\nSubject: First in\n"
            "Message-ID: " +
                id + "\n\nThe same id, stored before the gateway posts it.\n");
        ASSERT_EQ(injected.exitCode, 0) << injected.err;
        ASSERT_TRUE(inn.holds(id));

        auto site = nntpSite(scratch_ / (std::string("site-") + mode.name), inn.port(), mode);
        postMessages(*site, kAltTest, caseNumber, 1, 3);
        Scan s = scan(*site);
        EXPECT_EQ(s.result.exitCode, 0) << s.result.out << s.result.err;
        EXPECT_NE(
            s.log.find("article " + id + " (area 'alt.test', message 2) is on the server already"),
            std::string::npos)
            << s.log;
        EXPECT_EQ(s.log.find("refused:"), std::string::npos) << s.log;
        EXPECT_EQ(newsCounts(s.log), "3 sent, 0 refused, 0 deferred") << s.log;
        EXPECT_EQ(highWater(*site, kAltTest), 3);
        EXPECT_EQ(inn.historyEntries(id), 1);
        EXPECT_EQ(parseRfcMessage(inn.storedArticle(id)).headers["Subject"], "First in");
    }
}

// --- A relay between tanvik and INN ---------------------------------------

// Passes bytes between tanvik and INN unchanged and tells the test of each
// whole line: a line from tanvik before it goes on (`beforeClient`) and
// after (`fromClient`), a line from INN after it went on; a hook that
// returns false cuts both sides at once. The test decides on a line, and on nothing else, when to
// stop INN or kill tanvik, so every run of the test cuts at the same point
// of the conversation.
class NntpRelay {
  public:
    using Hook = std::function<bool(const std::string& line)>;

    NntpRelay(int serverPort, Hook fromClient, Hook fromServer, Hook beforeClient = nullptr)
        : serverPort_(serverPort),
          fromClient_(std::move(fromClient)),
          fromServer_(std::move(fromServer)),
          beforeClient_(std::move(beforeClient)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = address(0);
        socklen_t length = sizeof addr;
        if (listener_ < 0 ||
            bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            throw std::runtime_error("relay cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        thread_ = std::thread([this] { serve(); });
    }

    ~NntpRelay() {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        close(listener_);
        close(stop_[0]);
        close(stop_[1]);
    }

    int port() const { return port_; }

  private:
    static sockaddr_in address(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    void serve() {
        for (;;) {
            pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = address(serverPort_);
            // A stopped INN refuses the connection: so does the relay.
            if (server >= 0 &&
                connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                if (!pass(client, server)) {
                    close(client);
                    close(server);
                    return;
                }
            }
            close(client);
            if (server >= 0) close(server);
        }
    }

    // Relays one connection; false when the relay is told to stop.
    bool pass(int client, int server) {
        std::string lines[2];  // the line under way from the client, from the server
        for (;;) {
            pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0) continue;
            if (p[2].revents) return false;
            for (int side = 0; side < 2; ++side) {
                if (p[side].revents == 0) continue;
                int from = side == 0 ? client : server;
                int to = side == 0 ? server : client;
                char buffer[16384];
                ssize_t n = read(from, buffer, sizeof buffer);
                if (n <= 0) return true;
                for (ssize_t i = 0; i < n; ++i) {
                    lines[side] += buffer[i];
                    if (buffer[i] != '\n') continue;
                    std::string line = lines[side];
                    lines[side].clear();
                    std::string shown = line.substr(0, line.size() >= 2 ? line.size() - 2 : 0);
                    if (side == 0 && beforeClient_ && !beforeClient_(shown)) return true;
                    if (!writeAll(to, line.data(), line.size())) return true;
                    if (!(side == 0 ? fromClient_ : fromServer_)(shown)) return true;
                }
            }
        }
    }

    // MSG_NOSIGNAL: a side that has gone must not end the test with SIGPIPE.
    static bool writeAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    int serverPort_;
    Hook fromClient_;
    Hook fromServer_;
    Hook beforeClient_;
    int listener_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// The answers that end an article's exchange with the server was accepted.
bool isAcceptance(const std::string& line) {
    return line.rfind("240 ", 0) == 0 || line.rfind("235 ", 0) == 0 || line.rfind("239 ", 0) == 0;
}

// The command that starts handing an article over: POST, IHAVE or TAKETHIS.
bool isArticleStart(const std::string& line) {
    return line == "POST" || line.rfind("IHAVE ", 0) == 0 || line.rfind("TAKETHIS ", 0) == 0;
}

// tanvik SCAN started in the background in the site's directory, its
// console output into a file of the site.
pid_t startScan(const GatewaySite& site) {
    std::string out = site.path("scan.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, site.dir().c_str());
    std::vector<std::string> argv = {TANVIK_BIN, "SCAN"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start tanvik");
    return pid;
}

// The wait status of the scan.
int waitScan(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// --- INN stopped in the middle of a scan ------------------------------------

// INN is shut down when tanvik starts on the fourth article, before INN
// sees it. A feed connection ends with innd: the fourth article and the
// rest are deferred. A reader session lives on in nnrpd, which answers 240
// and spools what it takes; INN's news.daily feeds the spool in later (here
// rnews -U). After INN is back and the next run, every article is in INN's
// history once.
TEST_F(InnOverNntp, InnStoppedInTheMiddleOfAScanLosesNothing) {
    PrivateInn inn(scratch_ / "inn", {"alt.test", "comp.os.linux"});
    int caseNumber = 60;
    const int kArticles = 8;
    for (const Mode& mode : kModes) {
        ++caseNumber;
        SCOPED_TRACE(mode.name);
        std::atomic<int> started = 0;
        std::atomic<bool> armed = true;
        auto pass = [](const std::string&) { return true; };
        NntpRelay relay(inn.port(), pass, pass, [&](const std::string& line) {
            if (armed && isArticleStart(line) && ++started == 4) {
                armed = false;
                inn.stopServer();
            }
            return true;
        });
        auto site = nntpSite(scratch_ / (std::string("site-") + mode.name), relay.port(), mode);
        postMessages(*site, kAltTest, caseNumber, 1, kArticles);

        Scan first = scan(*site);
        EXPECT_EQ(first.result.exitCode, 0) << first.result.out << first.result.err;
        ASSERT_FALSE(armed) << first.log;
        ASSERT_FALSE(inn.running());
        int position = highWater(*site, kAltTest);
        if (std::string(mode.name) == "IHAVE") {
            EXPECT_LT(position, 4) << first.log;
            EXPECT_EQ(inn.spooledCount(), 0);
        } else {
            EXPECT_EQ(position, kArticles) << first.log;
            EXPECT_EQ(inn.spooledCount(), kArticles - 3);
        }

        inn.startServer();
        inn.injectSpooled();
        Scan second = scan(*site);
        EXPECT_EQ(second.result.exitCode, 0) << second.result.out << second.result.err;
        EXPECT_EQ(highWater(*site, kAltTest), kArticles) << second.log;
        EXPECT_EQ(newsCounts(second.log).find(" refused, 0 deferred"),
                  newsCounts(second.log).find(" refused, "))
            << second.log;
        expectEachOnce(inn, caseNumber, kArticles, first.log + second.log);
    }
}

// --- kill -9 of tanvik during an NNTP scan ----------------------------------

// tanvik is killed at a point of the conversation drawn from a fixed seed:
// right after the k-th article went to the server (its answer not yet
// read), or right after the k-th answer came back (not yet recorded). Then
// a run to the end. Nothing is lost and nothing is in INN twice.
TEST_F(InnOverNntp, KillDuringAnNntpScanLosesNothingAndPostsNothingTwice) {
    PrivateInn inn(scratch_ / "inn", {"alt.test", "comp.os.linux"});
    const int kArticles = 12;
    std::mt19937 random(20261217);
    int caseNumber = 70;
    for (const Mode& mode : kModes) {
        for (bool afterAnswer : {false, true}) {
            for (int round = 0; round < 2; ++round) {
                ++caseNumber;
                const int k = 1 + static_cast<int>(random() % (kArticles - 1));
                SCOPED_TRACE(std::string(mode.name) +
                             (afterAnswer ? ", after answer " : ", after article ") +
                             std::to_string(k));
                std::atomic<pid_t> running = -1;
                std::atomic<int> seen = 0;
                std::atomic<bool> armed = true;
                auto killAt = [&](bool counts) {
                    if (!armed || !counts || ++seen < k) return true;
                    armed = false;
                    while (running.load() <= 0) std::this_thread::yield();
                    kill(running.load(), SIGKILL);
                    return false;
                };
                // An article's data ends with a line of one dot.
                NntpRelay relay(
                    inn.port(),
                    [&](const std::string& line) { return killAt(!afterAnswer && line == "."); },
                    [&](const std::string& line) {
                        return killAt(afterAnswer && isAcceptance(line));
                    });
                auto site =
                    nntpSite(scratch_ / ("site" + std::to_string(caseNumber)), relay.port(), mode);
                postMessages(*site, kAltTest, caseNumber, 1, kArticles);

                running = startScan(*site);
                int status = waitScan(running);
                ASSERT_FALSE(armed) << readFile(site->path("scan.out")) << site->log();
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

                Scan after = scan(*site);
                EXPECT_EQ(after.result.exitCode, 0) << after.result.out << after.result.err;
                EXPECT_EQ(highWater(*site, kAltTest), kArticles) << site->log();
                expectEachOnce(inn, caseNumber, kArticles, site->log());
            }
        }
    }
}

// --- Login ------------------------------------------------------------------

// A server that wants a login for posting: with NNTPUSER and NNTPPASS
// right, the articles go in; with a wrong password the scan ends with the
// server's answer, the position stays, and the password is in no log.
TEST_F(InnOverNntp, LoginWithNntpUserAndPass) {
    PrivateInn inn(scratch_ / "inn", {"alt.test", "comp.os.linux"});
    inn.requireLogin("gate", "s3cret-word");
    auto wrong = nntpSite(scratch_ / "wrong", inn.port(), kModes[0],
                          "NNTPUSER gate\nNNTPPASS not-the-word\n");
    postMessages(*wrong, kAltTest, 81, 1, 2);
    Scan refused = scan(*wrong);
    EXPECT_EQ(refused.result.exitCode, 0) << refused.result.out << refused.result.err;
    EXPECT_NE(refused.log.find("481 Authentication failed"), std::string::npos) << refused.log;
    EXPECT_EQ(refused.log.find("not-the-word"), std::string::npos) << refused.log;
    EXPECT_EQ((refused.result.out + refused.result.err).find("not-the-word"), std::string::npos);
    EXPECT_EQ(highWater(*wrong, kAltTest), 0);
    EXPECT_EQ(inn.tokenOf(messageIdOf(serialOf(81, 1))), "");

    auto right = nntpSite(scratch_ / "right", inn.port(), kModes[0],
                          "NNTPUSER gate\nNNTPPASS s3cret-word\n");
    postMessages(*right, kAltTest, 82, 1, 2);
    Scan ok = scan(*right);
    EXPECT_EQ(ok.result.exitCode, 0) << ok.result.out << ok.result.err;
    EXPECT_EQ(newsCounts(ok.log), "2 sent, 0 refused, 0 deferred") << ok.log;
    expectEachOnce(inn, 82, 2, ok.log);
    EXPECT_EQ(ok.log.find("s3cret-word"), std::string::npos) << ok.log;
}

// --- The whole loop ---------------------------------------------------------

// FidoNet echomail out through NNTP into INN, INN's outgoing UUCP feed as an
// rnews batch, and TOSS of that batch on a second gateway: the MSGID and
// REPLY values come back, for a reader's POST and a feed's IHAVE alike.
TEST_F(InnOverNntp, MsgidComesBackThroughNntpInnAndBatch) {
    PrivateInn inn(scratch_ / "inn", {"alt.test", "comp.os.linux"});
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const std::string serial = std::string(mode.name) == "POST" ? "0badc0d" : "1badc0d";
        const std::string msgid = " 2:240/100 " + serial + "e";
        const std::string reply = " 2:240/100 " + serial + "f";
        auto site = nntpSite(scratch_ / (std::string("a-") + mode.name), inn.port(), mode);
        GatewaySite& a = *site;
        FidoMessage first;
        first.subject = std::string("Round trip by ") + mode.name;
        first.control = "\x01MSGID:" + reply;
        first.text = echoText("Out through NNTP and back.\n");
        a.post(kAltTest, first);
        FidoMessage second;
        second.subject = std::string("Re: Round trip by ") + mode.name;
        second.control = "\x01MSGID:" + msgid + "\x01REPLY:" + reply;
        second.text = echoText("Threads survive.\n");
        a.post(kAltTest, second);
        Scan s = scan(a);
        ASSERT_EQ(s.result.exitCode, 0) << s.result.out << s.result.err;
        EXPECT_EQ(newsCounts(s.log), "2 sent, 0 refused, 0 deferred") << s.log;

        std::string batch = inn.takeFeedBatch();
        ASSERT_EQ(batch.rfind("#! rnews ", 0), 0u) << batch << inn.diagnostics() << a.log();
        GatewaySite b(scratch_ / (std::string("b-") + mode.name), "2:240/6", "other.example.org",
                      "NEWSINBOUND inbound/*\n");
        writeFile(b.path("inbound/batch"), batch);
        RunResult toss = b.run("TOSS");
        ASSERT_EQ(toss.exitCode, 0) << toss.out << toss.err;
        ASSERT_EQ(b.count(kAltTest), 2) << b.log();
        for (int n = 1; n <= 2; ++n) {
            auto m = b.show(kAltTest, n);
            ASSERT_TRUE(m);
            bool isReply = m->subject.rfind("Re: ", 0) == 0;
            EXPECT_EQ(shownKludge(m->control, "MSGID"), isReply ? msgid : reply) << m->control;
            EXPECT_EQ(shownKludge(m->control, "REPLY"),
                      isReply ? std::optional<std::string>(reply) : std::nullopt)
                << m->control;
        }
    }
}

}  // namespace
}  // namespace tanvik::test

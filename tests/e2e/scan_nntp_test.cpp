// "tanvik SCAN" posting over NNTP to a scripted news server: what each
// answer does to the article, its Message-ID, the area's position and the
// counts, checked after the run and after the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "scan_site.h"
#include "scripted_nntp_server.h"

namespace tanvik::test {
namespace {

// A log line by its text, whatever its level, time and WARNING prefix.
bool logged(const std::string& log, const std::string& text) {
    return contains(log, " TNVK " + text + "\r\n") ||
           contains(log, " TNVK WARNING: " + text + "\r\n");
}

std::string idOf(uint32_t serial) {
    char hex[9];
    snprintf(hex, sizeof hex, "%08x", serial);
    return "<MSGID_2=3A240=2F100_" + std::string(hex) + "@fidonet.org>";
}

PostedMessage echo(const std::string& body, uint32_t serial) {
    PostedMessage m;
    m.text = echoText(body);
    char hex[9];
    snprintf(hex, sizeof hex, "%08x", serial);
    m.control = "\x01MSGID: 2:240/100 " + std::string(hex);
    return m;
}

uint32_t highWater(const std::string& path) {
    ensureApi();
    AreaHandle area = OpenArea(path, kOpenExisting, kTypeSquish | kTypeEcho);
    EXPECT_NE(area, nullptr) << path;
    if (area == nullptr) return 0xFFFFFFFFu;
    uint32_t mark = GetHighWater(area);
    CloseArea(area);
    return mark;
}

// A news server that keeps the Message-IDs it accepted, in order, and
// answers as a real one does: duplicates refused, the rest accepted, but
// for the answers a test sets for chosen ids.
class NewsServer {
  public:
    // An answer for one exchange about an article (the command line, the
    // article when it came), or none for the usual one.
    using Special = std::function<std::optional<NntpAnswer>(const NntpExchange&)>;

    explicit NewsServer(bool ihave) : ihave_(ihave) {
        server.answer([this](const NntpExchange& x) -> std::optional<NntpAnswer> {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::string id = x.article ? articleHeader(*x.article, "Message-ID")
                                             : x.command.substr(x.command.find(' ') + 1);
            auto special = answers.find(id);
            if (special != answers.end() && uses_[id] == 0) {
                if (std::optional<NntpAnswer> a = special->second(x)) {
                    ++uses_[id];
                    return a;
                }
            }
            if (!x.article) {
                if (x.command.rfind("CHECK ", 0) == 0 && has(id))
                    return NntpAnswer{"438 " + id + " Duplicate"};
                if (x.command.rfind("IHAVE ", 0) == 0 && has(id))
                    return NntpAnswer{"435 Duplicate"};
                return std::nullopt;
            }
            if (has(id)) return NntpAnswer{ihave_ ? "439 " + id : "441 435 Duplicate"};
            accepted_.push_back(id);
            return std::nullopt;
        });
    }

    // Set before the run; each is used once, for the first exchange about
    // its id.
    std::map<std::string, Special> answers;

    std::vector<std::string> accepted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }
    void preload(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_.push_back(id);
    }

    ScriptedNntpServer server;

  private:
    bool has(const std::string& id) const {
        return std::find(accepted_.begin(), accepted_.end(), id) != accepted_.end();
    }
    bool ihave_;
    mutable std::mutex mutex_;
    std::vector<std::string> accepted_;
    std::map<std::string, int> uses_;
};

// Answers `answer` to the article itself (the POST, IHAVE or TAKETHIS that
// carries it).
NewsServer::Special toTheArticle(NntpAnswer answer) {
    return [answer](const NntpExchange& x) -> std::optional<NntpAnswer> {
        if (!x.article) return std::nullopt;
        return answer;
    };
}

class ScanNntp : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { setenv("TZ", "UTC", 1); }

    bool ihave() const { return GetParam(); }

    std::string config(const NewsServer& news, const std::string& extra = "") const {
        return "NEWSAREA ALT.TEST\nNEWSAREA COMP.OS.LINUX\nPOINTMODE\nSCANNEDFILE lastscan.dat\n"
               "DUPECHECKDIR dupes\nNNTPTIMEOUT 2\nNNTPSERVER 127.0.0.1:" +
               std::to_string(news.server.port()) + "\n" + (ihave() ? "NNTPMODE IHAVE\n" : "") +
               extra;
    }
};

// Accepted, already there, refused: the position moves past all of them;
// the refused article's id is not kept, so it can be posted again.
TEST_P(ScanNntp, AcceptedDuplicateAndRefused) {
    NewsServer news(ihave());
    news.preload(idOf(2));
    // INN's answers: a reader hears why, a streaming feed only the id.
    const std::string refusal =
        ihave() ? "439 " + idOf(3) : "441 No valid newsgroups in \"alt.test\"";
    news.answers[idOf(3)] = toTheArticle(NntpAnswer{refusal});
    ScanSite site(config(news));
    for (uint32_t serial : {1u, 2u, 3u, 4u}) {
        site.post("msgbase/alttest", echo("Article " + std::to_string(serial) + ".\r", serial));
    }
    site.post("msgbase/linux", echo("Linux.\r", 5));

    RunResult r = site.scan();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(site.received("inews").empty());
    EXPECT_EQ(news.accepted(), (std::vector<std::string>{idOf(2), idOf(1), idOf(4), idOf(5)}));
    const std::string log = site.log();
    EXPECT_TRUE(contains(r.out, "  4 sent, 1 refused, 0 deferred to the next run\n")) << r.out;
    EXPECT_TRUE(logged(log, "4 sent, 1 refused, 0 deferred")) << log;
    EXPECT_TRUE(logged(
        log, "article " + idOf(2) + " (area 'ALT.TEST', message 2) is on the server already"))
        << log;
    EXPECT_TRUE(
        logged(log, "article " + idOf(3) + " (area 'ALT.TEST', message 3) refused: " + refusal))
        << log;
    EXPECT_EQ(highWater(site.path("msgbase/alttest")), 4u);
    EXPECT_EQ(site.read("lastscan.dat"), "COMP.OS.LINUX 1\r\nALT.TEST 4\r\n");

    // Once the cause is fixed, moving the position back posts the refused
    // article; the others are dupes of the gateway's own store.
    site.write("lastscan.dat", "ALT.TEST 0\r\nCOMP.OS.LINUX 1\r\n");
    r = site.scan();
    EXPECT_EQ(news.accepted().back(), idOf(3));
    EXPECT_EQ(news.accepted().size(), 5u);
    EXPECT_TRUE(contains(r.out, "  1 sent, 0 refused, 0 deferred to the next run\n")) << r.out;
}

// Try later: the news scan stops before the article; the next run posts it
// and the rest, each once.
TEST_P(ScanNntp, TryLaterStopsTheScanBeforeTheArticle) {
    NewsServer news(ihave());
    // A feed hears "try later" when it offers the article; a reader's
    // server that goes away answers 400.
    const std::string later = ihave() ? "431 " + idOf(2) + " Try later" : "400 Try later";
    news.answers[idOf(2)] = [later](const NntpExchange& x) -> std::optional<NntpAnswer> {
        if (x.command.rfind("CHECK ", 0) == 0 || (x.article && x.command == "POST"))
            return NntpAnswer{later, 0, "", later[0] == '4' && later[1] == '0'};
        return std::nullopt;
    };
    ScanSite site(config(news));
    for (uint32_t serial : {1u, 2u, 3u}) {
        site.post("msgbase/alttest", echo("Article " + std::to_string(serial) + ".\r", serial));
    }
    site.post("msgbase/linux", echo("Linux.\r", 4));

    RunResult r = site.scan();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string log = site.log();
    EXPECT_TRUE(
        logged(log, "article " + idOf(2) + " (area 'ALT.TEST', message 2) deferred: " + later))
        << log;
    EXPECT_FALSE(logged(log, "  scanning COMP.OS.LINUX")) << log;
    EXPECT_EQ(highWater(site.path("msgbase/alttest")), 1u);
    EXPECT_EQ(site.read("lastscan.dat"), "ALT.TEST 1\r\n");

    r = site.scan();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> accepted = news.accepted();
    std::sort(accepted.begin(), accepted.end());
    EXPECT_EQ(accepted, (std::vector<std::string>{idOf(1), idOf(2), idOf(3), idOf(4)}));
    EXPECT_EQ(highWater(site.path("msgbase/alttest")), 3u);
    EXPECT_EQ(site.read("lastscan.dat"), "COMP.OS.LINUX 1\r\nALT.TEST 3\r\n");
}

// A connection that breaks under an article, or a server that never
// answers: nothing counts as sent that the server did not confirm.
TEST_P(ScanNntp, LostConnectionAndSilence) {
    for (NntpAnswer fault : {NntpAnswer{"", 0, "", true}, NntpAnswer{"", 0, "", false, true},
                             NntpAnswer{"", 0, "24", true}}) {
        NewsServer news(ihave());
        news.answers[idOf(2)] = toTheArticle(fault);
        ScanSite site(config(news));
        for (uint32_t serial : {1u, 2u, 3u}) {
            site.post("msgbase/alttest", echo("Article " + std::to_string(serial) + ".\r", serial));
        }
        RunResult r = site.scan();
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(news.accepted(), std::vector<std::string>{idOf(1)});
        EXPECT_TRUE(contains(r.out, "  1 sent, 0 refused, ")) << r.out;
        EXPECT_EQ(site.read("lastscan.dat"), "ALT.TEST 1\r\n");

        r = site.scan();
        std::vector<std::string> accepted = news.accepted();
        std::sort(accepted.begin(), accepted.end());
        EXPECT_EQ(accepted, (std::vector<std::string>{idOf(1), idOf(2), idOf(3)}));
        EXPECT_EQ(site.read("lastscan.dat"), "ALT.TEST 3\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(PostAndIhave, ScanNntp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ihave" : "Post"; });

// Posting cannot start: no server, one that refuses its greeting, one that
// does not let the gateway post. Every new message waits for the next run.
TEST(ScanNntpSession, CannotStart) {
    setenv("TZ", "UTC", 1);
    struct Case {
        const char* name;
        const char* greeting;  // null: nothing listens
        const char* reason;
    };
    for (const Case& t : {Case{"no server", nullptr, "Connection refused"},
                          Case{"throttled", "400 nightly expire", "400 nightly expire"},
                          Case{"no posting", "201 no posting", "201 no posting"}}) {
        SCOPED_TRACE(t.name);
        auto server = std::make_unique<ScriptedNntpServer>();
        const int port = server->port();
        if (t.greeting) {
            // A reader that may not post hears 201 again after MODE READER.
            server->greeting(NntpAnswer{t.greeting, 0, "", t.greeting[0] == '4'});
            server->answer([](const NntpExchange& x) -> std::optional<NntpAnswer> {
                if (x.command == "MODE READER") return NntpAnswer{"201 no posting"};
                if (x.command == "POST") return NntpAnswer{"440 Posting not allowed"};
                return std::nullopt;
            });
        } else {
            server.reset();  // the port is free again, and nothing listens
        }
        // A login would let a reader post after all: the reader that may
        // not post has none.
        const std::string login =
            t.greeting && t.greeting[0] == '2' ? "" : "NNTPPASS never-shown\nNNTPUSER gate\n";
        ScanSite site("NEWSAREA ALT.TEST\nSCANNEDFILE lastscan.dat\nDUPECHECKDIR dupes\n" + login +
                      "NNTPSERVER 127.0.0.1:" + std::to_string(port) + "\n");
        site.post("msgbase/alttest", echo("One.\r", 1));
        site.post("msgbase/alttest", echo("Two.\r", 2));
        RunResult r = site.scan();
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const std::string log = site.log();
        const std::string line =
            "cannot post to news server '127.0.0.1:" + std::to_string(port) + "': ";
        EXPECT_TRUE(contains(log, line)) << log;
        EXPECT_TRUE(contains(log.substr(log.find(line)), t.reason)) << log;
        EXPECT_FALSE(contains(log + r.out + r.err, "never-shown")) << log;
        EXPECT_TRUE(contains(r.out, "  0 sent, 0 refused, 1 deferred to the next run\n")) << r.out;
        EXPECT_EQ(site.read("lastscan.dat"), "ALT.TEST 0\r\n");
    }
}

}  // namespace
}  // namespace tanvik::test

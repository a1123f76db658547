/*
 * Drives NntpPoster against a scripted server and checks what becomes of the articles and of the
 * connection. A test sets the server's answers, opens the poster, submits articles under tokens
 * and collects results that carry token, outcome and reply. An answer function returns nullopt for
 * an exchange it leaves to the server's default. An answer about one article leaves the session
 * usable; a broken session, or one out of step, defers what is in flight and what is submitted
 * later. Wire form, login, closing, signals and time limits have tests of their own.
 */
#include "scan/nntp_posting.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scripted_nntp_server.h"
#include "support/signals.h"

namespace tanvik {
namespace {

using test::NntpAnswer;
using test::NntpExchange;
using test::ScriptedNntpServer;

// The settings know just two ways, POST or feeding. Whether a feed uses IHAVE or streaming depends
// on what the server offers, so a kIhave test that needs real IHAVE commands must also script a
// server without streaming.
enum class Mode { kPost, kIhave, kStream };

const char* modeName(Mode mode) {
    return mode == Mode::kPost ? "POST" : mode == Mode::kIhave ? "IHAVE" : "streaming";
}

// The angle brackets are part of the ID. They also keep a search for article 1 from matching 11,
// since "<1@" does not occur in "<11@".
std::string idFor(int n) {
    return "<" + std::to_string(n) + "@gate.example.org>";
}

// The article has bare LF line ends, as the poster takes them. It carries its own Message-ID,
// which lets an answer function tell from the text which article has come.
std::string articleFor(int n) {
    return "Newsgroups: fido.test\nMessage-ID: " + idFor(n) + "\nSubject: number " +
           std::to_string(n) + "\n\nBody " + std::to_string(n) + "\n";
}

// Turns an outcome into a word, so that a failed comparison prints "refused" instead of a number.
// The return after the switch is for a value that is none of the enumerators.
const char* outcomeName(PostOutcome o) {
    switch (o) {
        case PostOutcome::kAccepted:
            return "accepted";
        case PostOutcome::kDuplicate:
            return "duplicate";
        case PostOutcome::kDeferred:
            return "deferred";
        case PostOutcome::kRefused:
            return "refused";
    }
    return "?";
}

// The short default of 10 seconds bounds a hanging test. Tests that provoke silence pass 1
// instead, because they have to sit the limit out.
NntpSettings settingsFor(const ScriptedNntpServer& server, Mode mode, int timeout = 10) {
    NntpSettings s;
    s.host = "127.0.0.1";
    s.port = static_cast<uint16_t>(server.port());
    // True for kStream as well: the poster finds out by itself whether the server can stream.
    s.ihave = mode != Mode::kPost;
    s.timeoutSeconds = timeout;
    return s;
}

// A server that offers no streaming: CAPABILITIES and MODE STREAM unknown.
std::optional<NntpAnswer> withoutStreaming(const NntpExchange& x) {
    // Both commands are refused, so streaming stays off whichever of them the poster goes by.
    if (x.command == "CAPABILITIES" || x.command == "MODE STREAM") {
        return NntpAnswer{"500 unknown command"};
    }
    return std::nullopt;
}

// Tells the commands that hand over an article from those that set up the session, which the
// scripts leave to the defaults. POST stands without a blank because it takes no argument; the
// other words are followed by a Message-ID.
bool isArticleCommand(const std::string& command) {
    for (const char* word : {"POST", "IHAVE ", "CHECK ", "TAKETHIS "}) {
        if (command.rfind(word, 0) == 0) return true;
    }
    return false;
}

std::string withId(std::string text, const std::string& command) {
    size_t at = text.find("{id}");
    if (at == std::string::npos) return text;
    size_t space = command.find(' ');
    std::string id = space == std::string::npos ? "" : command.substr(space + 1);
    return text.replace(at, 4, id);
}

// Posts one article, then (when the connection is still usable) a second
// one that the server accepts: the session is still in step.
TEST(NntpPosting, AnswersDecideTheOutcome) {
    // The rows separate answers about the article from answers about the session. After POST, a
    // 441 refuses the article, but a code at the start of its text refines that: 435 makes it a
    // duplicate, 436 or 400 defers it, and 437 or no code leaves it refused. A 440, 480 or 500 to
    // the command itself says nothing about the article, so it is deferred and the session ends.
    // In streaming, a missing or foreign Message-ID, or a 238 where a 239 is due, means the
    // answers can no longer be matched.
    const struct {
        Mode mode;
        const char* command;  // answer to POST / IHAVE / CHECK of the first article ("": default)
        const char* article;  // answer to its article or TAKETHIS ("": default)
        PostOutcome want;
        // Whether the connection must still take a second article after this answer.
        bool usable;
    } cases[] = {
        {Mode::kPost, "", "", PostOutcome::kAccepted, true},
        {Mode::kPost, "", "441 435 Duplicate", PostOutcome::kDuplicate, true},
        {Mode::kPost, "", "441 437 Unwanted distribution \"local\"", PostOutcome::kRefused, true},
        {Mode::kPost, "", "441 No valid newsgroups in \"alt.nothere\"", PostOutcome::kRefused,
         true},
        {Mode::kPost, "", "441 436 Can't write history", PostOutcome::kDeferred, true},
        {Mode::kPost, "", "441 400 throttled", PostOutcome::kDeferred, true},
        {Mode::kPost, "", "441", PostOutcome::kRefused, true},
        {Mode::kPost, "", "400 going away", PostOutcome::kDeferred, false},
        {Mode::kPost, "", "235 wrong code", PostOutcome::kDeferred, false},
        {Mode::kPost, "", "340 again", PostOutcome::kDeferred, false},
        {Mode::kPost, "440 Posting not allowed", "", PostOutcome::kDeferred, false},
        {Mode::kPost, "480 Authentication required for command", "", PostOutcome::kDeferred, false},
        {Mode::kPost, "500 what?", "", PostOutcome::kDeferred, false},
        {Mode::kPost, "400 throttled", "", PostOutcome::kDeferred, false},
        {Mode::kIhave, "", "", PostOutcome::kAccepted, true},
        {Mode::kIhave, "435 Duplicate", "", PostOutcome::kDuplicate, true},
        {Mode::kIhave, "436 paused", "", PostOutcome::kDeferred, true},
        {Mode::kIhave, "437 refused at once", "", PostOutcome::kRefused, true},
        {Mode::kIhave, "", "437 Unwanted newsgroup \"alt.nothere\"", PostOutcome::kRefused, true},
        {Mode::kIhave, "", "436 try later", PostOutcome::kDeferred, true},
        {Mode::kIhave, "", "439 odd refusal", PostOutcome::kRefused, true},
        {Mode::kIhave, "", "400 going away", PostOutcome::kDeferred, false},
        {Mode::kIhave, "480 login first", "", PostOutcome::kDeferred, false},
        {Mode::kIhave, "502 Permission denied", "", PostOutcome::kDeferred, false},
        {Mode::kStream, "", "", PostOutcome::kAccepted, true},
        {Mode::kStream, "438 {id} Duplicate", "", PostOutcome::kDuplicate, true},
        {Mode::kStream, "431 {id} paused", "", PostOutcome::kDeferred, true},
        {Mode::kStream, "", "439 {id}", PostOutcome::kRefused, true},
        {Mode::kStream, "", "400 paused", PostOutcome::kDeferred, false},
        {Mode::kStream, "500 unknown command", "", PostOutcome::kDeferred, false},
        {Mode::kStream, "238 <other@gate.example.org>", "", PostOutcome::kDeferred, false},
        {Mode::kStream, "238", "", PostOutcome::kDeferred, false},
        {Mode::kStream, "", "239 <other@gate.example.org>", PostOutcome::kDeferred, false},
        {Mode::kStream, "", "238 {id}", PostOutcome::kDeferred, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(modeName(c.mode)) + " / " + c.command + " / " + c.article);
        ScriptedNntpServer server;
        // The lambda holds its captures by value and cannot change them; the shared pointer gives
        // it a counter that moves, and that copies of the lambda have in common.
        auto commandsSeen = std::make_shared<int>(0);
        Mode mode = c.mode;
        std::string onCommand = c.command, onArticle = c.article;
        server.answer([=](const NntpExchange& x) -> std::optional<NntpAnswer> {
            // Without this the default server would accept streaming, and the IHAVE rows would
            // test CHECK and TAKETHIS instead.
            if (mode == Mode::kIhave && withoutStreaming(x)) return withoutStreaming(x);
            // Greeting commands and QUIT keep their default answers, so the session always gets as
            // far as the article.
            if (!isArticleCommand(x.command)) return std::nullopt;
            // An exchange that brings an article is recognized by the Message-ID in its text. One
            // without is counted, because a bare POST names no article; the counter moves on that
            // branch alone, so the second article's command is number 2.
            bool first =
                x.article ? x.article->find(idFor(1)) != std::string::npos : ++*commandsSeen == 1;
            if (!first) return std::nullopt;
            // The same command comes by twice for POST and IHAVE, first alone and then with the
            // article, and the presence of the article picks the column.
            const std::string& text = x.article ? onArticle : onCommand;
            if (text.empty()) return std::nullopt;
            return NntpAnswer{withId(text, x.command)};
        });
        std::string reason;
        auto poster = NntpPoster::open(settingsFor(server, c.mode), reason);
        ASSERT_TRUE(poster) << reason;
        poster->submit(11, idFor(1), articleFor(1));
        // With true, results waits until the articles in flight have their outcome; with false it
        // hands over what is there already.
        auto results = poster->results(true);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].token, 11u);
        EXPECT_STREQ(outcomeName(results[0].outcome), outcomeName(c.want)) << results[0].reply;
        EXPECT_FALSE(results[0].reply.empty());
        EXPECT_EQ(poster->usable(), c.usable) << results[0].reply;
        poster->submit(12, idFor(2), articleFor(2));
        results = poster->results(true);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].token, 12u);
        // An answer left over from the first article would be taken for this one's and show up
        // here. On an unusable session the article still comes back under its token, deferred, so
        // the caller can keep it for another run.
        EXPECT_EQ(results[0].outcome, c.usable ? PostOutcome::kAccepted : PostOutcome::kDeferred);
        EXPECT_EQ(poster->inFlight(), 0u);
        poster->close();
    }
}

TEST(NntpPosting, ServerReplyIsKeptAsTheReason) {
    ScriptedNntpServer server;
    server.answer([](const NntpExchange& x) -> std::optional<NntpAnswer> {
        // The reply is 434 bytes long: 26 up to the control byte, that byte, 7 for " field " and
        // 400 of filler. The poster must cut it to 256 and show the control byte as a question
        // mark.
        if (x.article)
            return NntpAnswer{"441 Address in From header\x01 field " + std::string(400, 'x')};
        return std::nullopt;
    });
    std::string reason;
    auto poster = NntpPoster::open(settingsFor(server, Mode::kPost), reason);
    ASSERT_TRUE(poster) << reason;
    poster->submit(1, idFor(1), articleFor(1));
    auto results = poster->results(true);
    ASSERT_EQ(results.size(), 1u);
    // No code follows the 441, so the refusal stands as it is.
    EXPECT_EQ(results[0].outcome, PostOutcome::kRefused);
    EXPECT_EQ(results[0].reply.size(), 256u);
    EXPECT_EQ(results[0].reply.rfind("441 Address in From header? field xxx", 0), 0u)
        << results[0].reply;
}

TEST(NntpPosting, ArticleGoesWithCrLfAndDotStuffing) {
    // Covers the lines that dot-stuffing touches: a lone dot, which would otherwise end the
    // article early, two dots, and a dot before text. The last line has no line end, which the
    // poster must add before the closing dot.
    const std::string article =
        "Message-ID: <1@gate.example.org>\nSubject: dots\n\n.\n..\n.x\nplain\n\nlast";
    // Each leading dot is doubled, so "." goes out as "..", ".." as "..." and ".x" as "..x", while
    // the single dot at the very end is the terminator.
    const std::string wire =
        "Message-ID: <1@gate.example.org>\r\nSubject: dots\r\n\r\n..\r\n...\r\n..x\r\nplain\r\n"
        "\r\nlast\r\n.\r\n";
    EXPECT_EQ(stuffedArticle(article), wire);
    // An empty article is the terminator alone, with no empty line before it.
    EXPECT_EQ(stuffedArticle(""), ".\r\n");
    // A text that ends in LF gets no second line end.
    EXPECT_EQ(stuffedArticle("a\n"), "a\r\n.\r\n");
    for (Mode mode : {Mode::kPost, Mode::kIhave, Mode::kStream}) {
        SCOPED_TRACE(modeName(mode));
        ScriptedNntpServer server;
        if (mode == Mode::kIhave) server.answer(withoutStreaming);
        std::string reason;
        auto poster = NntpPoster::open(settingsFor(server, mode), reason);
        ASSERT_TRUE(poster) << reason;
        poster->submit(1, idFor(1), article);
        auto results = poster->results(true);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].outcome, PostOutcome::kAccepted);
        poster->close();
        // The raw bytes must hold the stuffed form, whichever command carried them.
        EXPECT_NE(server.received().find(wire), std::string::npos);
        ASSERT_EQ(server.articles().size(), 1u);
        // The server's copy has the stuffing undone and LF line ends again, so it equals the
        // original but for the line end added to its last line.
        EXPECT_EQ(server.articles()[0], article + "\n");
    }
}

TEST(NntpPosting, SessionSetUpPerMode) {
    const struct {
        const char* name;
        Mode mode;
        bool offerStreaming;  // CAPABILITIES lists STREAMING
        // The whole list of commands in order, QUIT included; an extra probe or a skipped step
        // fails the test.
        std::vector<std::string> want;
    } cases[] = {
        {"reader", Mode::kPost, true, {"MODE READER", "POST", "QUIT"}},
        {"feed with streaming",
         Mode::kStream,
         true,
         {"CAPABILITIES", "MODE STREAM", "CHECK <1@gate.example.org>",
          "TAKETHIS <1@gate.example.org>", "QUIT"}},
        {"feed without streaming",
         Mode::kIhave,
         false,
         {"CAPABILITIES", "IHAVE <1@gate.example.org>", "QUIT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNntpServer server;
        if (!c.offerStreaming) {
            server.answer([](const NntpExchange& x) -> std::optional<NntpAnswer> {
                if (x.command == "CAPABILITIES") {
                    // A proper capability list, unlike the 500 of withoutStreaming. It names IHAVE
                    // but not STREAMING, and the poster must then go to IHAVE without trying MODE
                    // STREAM.
                    return NntpAnswer{"101 list", 0, "VERSION 2\r\nIHAVE\r\n.\r\n"};
                }
                return std::nullopt;
            });
        }
        std::string reason;
        auto poster = NntpPoster::open(settingsFor(server, c.mode), reason);
        ASSERT_TRUE(poster) << reason;
        poster->submit(1, idFor(1), articleFor(1));
        EXPECT_EQ(poster->results(true).at(0).outcome, PostOutcome::kAccepted);
        poster->close();
        // The QUIT is read by the server after the poster has gone.
        for (int i = 0; i < 500 && server.connectionsEnded() < 1; ++i) {
            // At most 500 rounds of 10 ms, so a QUIT that never arrives fails the comparison after
            // about five seconds instead of hanging the run.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(server.commands(), c.want);
    }
}

TEST(NntpPosting, StreamingMatchesMixedAnswersByMessageId) {
    // Article 3's CHECK gets no answer of its own; its answer comes after
    // article 4's, so the answers are out of order.
    ScriptedNntpServer server;
    server.answer([](const NntpExchange& x) -> std::optional<NntpAnswer> {
        // Compares the whole command, so CHECK and TAKETHIS of the same article can be answered
        // differently.
        auto is = [&](const char* command, int n) { return x.command == command + idFor(n); };
        if (is("CHECK ", 1)) return NntpAnswer{"438 " + idFor(1) + " Duplicate"};
        if (is("CHECK ", 2)) return NntpAnswer{"431 " + idFor(2) + " paused"};
        if (is("CHECK ", 3)) return NntpAnswer{""};
        if (is("CHECK ", 4)) {
            // The third member is sent raw after the answer line, so it brings its own CR LF. Here
            // it carries the late answer for article 3.
            return NntpAnswer{"238 " + idFor(4), 0, "438 " + idFor(3) + " Duplicate\r\n"};
        }
        if (is("TAKETHIS ", 5)) return NntpAnswer{"439 " + idFor(5)};
        return std::nullopt;
    });
    std::string reason;
    auto poster = NntpPoster::open(settingsFor(server, Mode::kStream), reason);
    ASSERT_TRUE(poster) << reason;
    for (int n = 1; n <= 8; ++n) poster->submit(100 + n, idFor(n), articleFor(n));
    auto results = poster->results(true);
    EXPECT_EQ(poster->inFlight(), 0u);
    EXPECT_TRUE(poster->usable());
    std::map<uint64_t, PostOutcome> outcomes;
    // A token that comes back twice would have its article settled twice, so the insert into the
    // map must succeed for every result.
    for (const auto& r : results) {
        EXPECT_TRUE(outcomes.emplace(r.token, r.outcome).second) << "twice: " << r.token;
    }
    // Tokens 101 to 103 end at their CHECK. 105 passes it and is refused at TAKETHIS, and 104 and
    // 106 to 108 go through, so five articles are sent in full.
    const std::map<uint64_t, PostOutcome> want = {
        {101, PostOutcome::kDuplicate}, {102, PostOutcome::kDeferred},
        {103, PostOutcome::kDuplicate}, {104, PostOutcome::kAccepted},
        {105, PostOutcome::kRefused},   {106, PostOutcome::kAccepted},
        {107, PostOutcome::kAccepted},  {108, PostOutcome::kAccepted}};
    EXPECT_EQ(outcomes, want);
    poster->close();
    // Only the articles the server asked for went out.
    EXPECT_EQ(server.articles().size(), 5u);
}

TEST(NntpPosting, StreamingWindowHoldsAtMostAHundred) {
    // A server that takes the CHECKs and never answers: the window fills,
    // the next submit waits for an answer and gives up after the timeout.
    ScriptedNntpServer server;
    server.answer([](const NntpExchange& x) -> std::optional<NntpAnswer> {
        if (x.command.rfind("CHECK ", 0) == 0) return NntpAnswer{""};
        return std::nullopt;
    });
    std::string reason;
    // The limit of one second is what the 101st submit has to wait out.
    auto poster = NntpPoster::open(settingsFor(server, Mode::kStream, 1), reason);
    ASSERT_TRUE(poster) << reason;
    // The first 100 submits fill the window, the 101st waits in vain and breaks the session, and
    // the remaining 19 are deferred without a wait.
    for (int n = 1; n <= 120; ++n) poster->submit(n, idFor(n), articleFor(n));
    EXPECT_FALSE(poster->usable());
    auto results = poster->results(true);
    // Both kinds must come back: the 100 that were sent as CHECK and the 20 that never reached the
    // server.
    ASSERT_EQ(results.size(), 120u);
    for (const auto& r : results) EXPECT_EQ(r.outcome, PostOutcome::kDeferred);
    EXPECT_EQ(results[0].reply, "no answer within 1 seconds");
    // There is no close() here: the poster has given the connection up by itself. The count below
    // also leaves no room for a QUIT.
    for (int i = 0; i < 500 && server.connectionsEnded() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // CAPABILITIES, MODE STREAM and a full window of CHECKs, no more.
    EXPECT_EQ(server.commands().size(), 102u);
}

// What the poster sees depends on timing: an orderly end, a reset while it reads, or a broken pipe
// while it writes. The tests accept each of them.
const char kClosedOrReset[] =
    "closed by the server|connection lost: Connection reset by peer|connection lost: Broken pipe";

// Whether `text` holds one of the |-separated `alternatives`.
bool holdsOneOf(const std::string& text, const std::string& alternatives) {
    // For the last alternative end is npos, and substr then takes the rest of the string. A list
    // without a bar is thus one alternative. An empty alternative would match any text.
    size_t start = 0;
    for (;;) {
        size_t end = alternatives.find('|', start);
        if (text.find(alternatives.substr(start, end - start)) != std::string::npos) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

TEST(NntpPosting, BrokenConnectionDefersEverythingInFlight) {
    // Far beyond the limit of 8192 bytes for a line and without a line end, so the poster has to
    // give up while still reading.
    const std::string tenMegabytes(10 * 1024 * 1024, 'x');
    // An answer code is three digits followed by a blank or the end of the line, which is why
    // "2400 ok" and "240ok" count as garbled. In the row that closes in the middle, the raw "24"
    // is a code cut short.
    const struct {
        const char* name;
        Mode mode;
        NntpAnswer command;  // to POST / IHAVE / CHECK ("" line and no raw: default)
        NntpAnswer article;
        const char* reason;  // part of the deferred article's reply
    } cases[] = {
        // A server that closes while the article is still coming gets it
        // into a closed socket and resets the connection: either is right.
        {"close after 340", Mode::kPost, {"340 send it", 0, "", true}, {}, kClosedOrReset},
        {"close in the middle of the answer", Mode::kPost, {}, {"", 0, "24", true}, kClosedOrReset},
        {"garbage", Mode::kPost, {}, {"hello there"}, "garbled answer: hello there"},
        {"four digits", Mode::kPost, {}, {"2400 ok"}, "garbled answer"},
        {"code glued to text", Mode::kPost, {}, {"240ok"}, "garbled answer"},
        {"10 MB line", Mode::kPost, {}, {"", 0, tenMegabytes}, "longer than 8192 bytes"},
        {"silence", Mode::kPost, {}, {"", 0, "", false, true}, "no answer within 1 seconds"},
        {"silence after IHAVE",
         Mode::kIhave,
         {"", 0, "", false, true},
         {},
         "no answer within 1 seconds"},
        {"close after 335", Mode::kIhave, {"335 send it", 0, "", true}, {}, kClosedOrReset},
        {"10 MB line to CHECK",
         Mode::kStream,
         {"", 0, "238 " + tenMegabytes},
         {},
         "longer than 8192 bytes"},
        {"close after TAKETHIS", Mode::kStream, {}, {"", 0, "", true}, kClosedOrReset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNntpServer server;
        Mode mode = c.mode;
        NntpAnswer onCommand = c.command, onArticle = c.article;
        server.answer([=](const NntpExchange& x) -> std::optional<NntpAnswer> {
            if (mode == Mode::kIhave && withoutStreaming(x)) return withoutStreaming(x);
            if (!isArticleCommand(x.command)) return std::nullopt;
            const NntpAnswer& a = x.article ? onArticle : onCommand;
            // An answer with nothing set stands for the default. An empty line alone would not do
            // as the test, because the rows for closing and for silence have one too.
            if (a.line.empty() && a.raw.empty() && !a.close && !a.silent) return std::nullopt;
            return a;
        });
        std::string reason;
        auto poster = NntpPoster::open(settingsFor(server, c.mode, 1), reason);
        ASSERT_TRUE(poster) << reason;
        poster->submit(1, idFor(1), articleFor(1));
        auto results = poster->results(true);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].outcome, PostOutcome::kDeferred);
        EXPECT_TRUE(holdsOneOf(results[0].reply, c.reason)) << results[0].reply;
        EXPECT_FALSE(poster->usable());
        // Later articles come back deferred at once, with the same reason.
        poster->submit(2, idFor(2), articleFor(2));
        // Nothing was sent, so the result must be there without waiting.
        results = poster->results(false);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].outcome, PostOutcome::kDeferred);
        EXPECT_TRUE(holdsOneOf(results[0].reply, c.reason)) << results[0].reply;
    }
}

TEST(NntpPosting, GreetingAndReaderMode) {
    // For posting, the answer to MODE READER overrides the greeting: 200 followed by 201 means no
    // posting. When the server does not know the command, the greeting's own code decides. A feed
    // does not post as a reader, so a 201 does not stop it.
    const struct {
        const char* name;
        Mode mode;
        NntpAnswer greeting;
        const char* modeReader;  // answer to MODE READER ("": default 200)
        const char* reason;      // "" when open succeeds
    } cases[] = {
        {"posting allowed", Mode::kPost, {"200 ready"}, "", ""},
        {"no posting in reader mode",
         Mode::kPost,
         {"200 ready"},
         "201 no posting",
         "the server does not allow posting: 201 no posting"},
        {"reader mode unknown keeps the greeting", Mode::kPost, {"200 ready"}, "500 what?", ""},
        {"reader mode unknown, greeting without posting",
         Mode::kPost,
         {"201 ready"},
         "500 what?",
         "the server does not allow posting: 201 ready"},
        {"reader mode while paused",
         Mode::kPost,
         {"200 ready"},
         "403 probe pause",
         "403 probe pause"},
        {"no posting is fine for a feed", Mode::kIhave, {"201 ready"}, "", ""},
        {"throttled", Mode::kPost, {"400 nightly expire", 0, "", true}, "", "400 nightly expire"},
        {"throttled feed",
         Mode::kStream,
         {"400 nightly expire", 0, "", true},
         "",
         "400 nightly expire"},
        {"permission denied", Mode::kPost, {"502 no permission"}, "", "502 no permission"},
        {"garbage", Mode::kPost, {"SSH-2.0-OpenSSH"}, "", "garbled answer: SSH-2.0-OpenSSH"},
        {"closed at once", Mode::kPost, {"", 0, "", true}, "", "closed by the server"},
        {"silence", Mode::kPost, {"", 0, "", false, true}, "", "no answer within 1 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNntpServer server;
        server.greeting(c.greeting);
        std::string onModeReader = c.modeReader;
        server.answer([=](const NntpExchange& x) -> std::optional<NntpAnswer> {
            if (x.command == "MODE READER" && !onModeReader.empty()) {
                return NntpAnswer{onModeReader};
            }
            return std::nullopt;
        });
        std::string reason;
        // Greeting and reader mode are handled inside open, so a failure shows as a null poster
        // and a filled reason before any article is at stake.
        auto poster = NntpPoster::open(settingsFor(server, c.mode, 1), reason);
        if (*c.reason == '\0') {
            ASSERT_TRUE(poster) << reason;
            // An article goes through to show that the session is really ready, not just opened.
            poster->submit(1, idFor(1), articleFor(1));
            EXPECT_EQ(poster->results(true).at(0).outcome, PostOutcome::kAccepted);
        } else {
            EXPECT_FALSE(poster);
            // A search rather than a full comparison, since the reason may have other words around
            // the server's text.
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
}

TEST(NntpPosting, LoginAndThePasswordNeverShown) {
    const std::string pass = "s3cret-Pw";
    const struct {
        const char* name;
        Mode mode;
        const char* onUser;  // "": default 381
        const char* onPass;  // "": default 281
        const char* reason;  // "": open succeeds
        // Shows where the login goes: after MODE READER for posting, before CAPABILITIES for a
        // feed. When the user name alone brings 281, no password is sent. The rows with a refused
        // login leave the list empty because it is not compared for them.
        std::vector<std::string> commands;
    } cases[] = {
        {"user and password",
         Mode::kPost,
         "",
         "",
         "",
         {"MODE READER", "AUTHINFO USER gate", "AUTHINFO PASS s3cret-Pw", "POST"}},
        {"user alone enough",
         Mode::kStream,
         "281 ok",
         "",
         "",
         {"AUTHINFO USER gate", "CAPABILITIES", "MODE STREAM", "CHECK <1@gate.example.org>",
          "TAKETHIS <1@gate.example.org>"}},
        {"wrong password",
         Mode::kPost,
         "",
         "481 Authentication failed",
         "login refused: 481 Authentication failed",
         {}},
        {"password echoed",
         Mode::kPost,
         "",
         "481 bad password s3cret-Pw",
         "login refused: 481 bad password ***",
         {}},
        {"user refused",
         Mode::kIhave,
         "502 Authentication will fail",
         "",
         "login refused: 502 Authentication will fail",
         {}},
        {"encryption required",
         Mode::kPost,
         "483 Encryption required",
         "",
         "login refused: 483 Encryption required",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNntpServer server;
        std::string onUser = c.onUser, onPass = c.onPass;
        server.answer([=](const NntpExchange& x) -> std::optional<NntpAnswer> {
            if (x.command.rfind("AUTHINFO USER", 0) == 0 && !onUser.empty()) {
                return NntpAnswer{onUser};
            }
            if (x.command.rfind("AUTHINFO PASS", 0) == 0 && !onPass.empty()) {
                return NntpAnswer{onPass};
            }
            if (x.command.rfind("POST", 0) == 0 && x.article) {
                // The server repeats the password in its refusal of an article, after the login
                // has long succeeded, so masking must cover replies to articles as well as login
                // errors.
                return NntpAnswer{"441 refused " + pass};
            }
            return std::nullopt;
        });
        NntpSettings settings = settingsFor(server, c.mode);
        settings.user = "gate";
        settings.pass = pass;
        std::string reason;
        auto poster = NntpPoster::open(settings, reason);
        // Checked before the rows part ways, so it holds for a failed open and for a successful
        // one.
        EXPECT_EQ(reason.find(pass), std::string::npos) << reason;
        if (*c.reason != '\0') {
            EXPECT_FALSE(poster);
            EXPECT_EQ(reason, c.reason);
            // There is no poster to go on with.
            continue;
        }
        ASSERT_TRUE(poster) << reason;
        poster->submit(1, idFor(1), articleFor(1));
        for (const auto& r : poster->results(true)) {
            EXPECT_EQ(r.reply.find(pass), std::string::npos) << r.reply;
        }
        auto commands = server.commands();
        // Cuts the list to the expected length, so whatever the poster sends after these commands
        // does not matter. A list that is too short stays short and fails the comparison.
        commands.resize(std::min(commands.size(), c.commands.size()));
        EXPECT_EQ(commands, c.commands);
    }
}

TEST(NntpPosting, PasswordEchoedByTheServerIsHidden) {
    // In the first row each occurrence turns into three stars, so two in a row become six. In the
    // others the password consists of stars itself, and that mark would contain it.
    const struct {
        const char* pass;
        const char* reply;
        // nullptr leaves the exact wording open; the password must still be absent and the start
        // of the reason intact.
        const char* reason;
    } cases[] = {
        {"s3cret", "481 s3cret is wrong, s3crets3cret", "login refused: 481 *** is wrong, ******"},
        // Passwords that the mark would show again.
        {"*", "481 * is wrong", nullptr},
        {"**", "481 *** is wrong ****", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pass);
        ScriptedNntpServer server;
        std::string reply = c.reply;
        server.answer([=](const NntpExchange& x) -> std::optional<NntpAnswer> {
            if (x.command.rfind("AUTHINFO PASS", 0) == 0) return NntpAnswer{reply};
            return std::nullopt;
        });
        NntpSettings settings = settingsFor(server, Mode::kPost);
        settings.user = "gate";
        settings.pass = c.pass;
        std::string reason;
        EXPECT_FALSE(NntpPoster::open(settings, reason));
        EXPECT_EQ(reason.find(c.pass), std::string::npos) << reason;
        EXPECT_EQ(reason.rfind("login refused: 481 ", 0), 0u) << reason;
        // Streaming a null pointer into the comparison is avoided by checking it first.
        if (c.reason) {
            EXPECT_EQ(reason, c.reason);
        }
    }
}

TEST(NntpPosting, MessageIdThatWouldSplitACommandIsRefused) {
    ScriptedNntpServer server;
    std::string reason;
    auto poster = NntpPoster::open(settingsFor(server, Mode::kStream), reason);
    ASSERT_TRUE(poster) << reason;
    // A line break would start a command of its own, a blank would split the argument, an empty ID
    // names nothing, and the last one is 302 bytes long. All are refused before anything is sent.
    const std::string bad[] = {"<a\r\nQUIT@x>", "<a b@x>", "", "<" + std::string(300, 'a') + ">"};
    uint64_t token = 1;
    for (const std::string& id : bad) poster->submit(token++, id, articleFor(1));
    // Token 5 has a good ID and shows that the refusals have not touched the session.
    poster->submit(token, idFor(9), articleFor(9));
    auto results = poster->results(true);
    ASSERT_EQ(results.size(), 5u);
    // The four refusals come back first, in the order of submission.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(results[i].outcome, PostOutcome::kRefused) << i;
    EXPECT_EQ(results[4].outcome, PostOutcome::kAccepted);
    poster->close();
    for (const auto& command : server.commands()) {
        // Searched with the @, since the QUIT that close sends is legitimate and must not match.
        EXPECT_EQ(command.find("QUIT@"), std::string::npos);
        EXPECT_EQ(command.find("<a b@x>"), std::string::npos);
    }
}

TEST(NntpPosting, CloseDefersWhatIsInFlight) {
    ScriptedNntpServer server;
    server.answer([](const NntpExchange& x) -> std::optional<NntpAnswer> {
        // Article 2 is sure to be in flight at the close, because its CHECK is never answered.
        if (x.command == "CHECK " + idFor(2)) return NntpAnswer{""};
        return std::nullopt;
    });
    std::string reason;
    auto poster = NntpPoster::open(settingsFor(server, Mode::kStream), reason);
    ASSERT_TRUE(poster) << reason;
    poster->submit(1, idFor(1), articleFor(1));
    poster->submit(2, idFor(2), articleFor(2));
    poster->close();
    EXPECT_FALSE(poster->usable());
    std::map<uint64_t, PostOutcome> outcomes;
    // Results can still be fetched after close, which is how the caller learns which articles to
    // keep.
    for (const auto& r : poster->results(false)) outcomes[r.token] = r.outcome;
    ASSERT_EQ(outcomes.count(2), 1u);
    EXPECT_EQ(outcomes[2], PostOutcome::kDeferred);
    // Article 1 may have been answered before the close, or not: never lost.
    ASSERT_EQ(outcomes.count(1), 1u);
    // What close has deferred no longer counts as in flight.
    EXPECT_EQ(poster->inFlight(), 0u);
}

TEST(NntpPosting, SignalGivesUpTheSession) {
    // Without the handlers, SIGTERM would end the test process.
    installSignalHandlers();
    // Two servers, so that the second session is untouched by the break of the first and fails
    // through the signal alone.
    ScriptedNntpServer server, second;
    server.answer([](const NntpExchange& x) -> std::optional<NntpAnswer> {
        if (x.article) return NntpAnswer{"", 0, "", false, true};
        return std::nullopt;
    });
    std::string reason;
    // A limit of 60 seconds keeps the timeout out of play: a quick return can come only from the
    // signal.
    auto poster = NntpPoster::open(settingsFor(server, Mode::kPost, 60), reason);
    ASSERT_TRUE(poster) << reason;
    auto other = NntpPoster::open(settingsFor(second, Mode::kPost, 60), reason);
    ASSERT_TRUE(other) << reason;
    // The signal comes to this thread while the poster waits for the
    // answer to the article.
    pthread_t self = pthread_self();
    // pthread_kill aims at this one thread; a signal to the process could be delivered to another.
    // The 200 ms give the poster time to start waiting.
    std::thread signaller([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(self, SIGTERM);
    });
    poster->submit(1, idFor(1), articleFor(1));
    // After the join the signal has been sent for certain, even if submit returned before it.
    signaller.join();
    auto results = poster->results(true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, PostOutcome::kDeferred);
    EXPECT_EQ(results[0].reply, "interrupted");
    EXPECT_FALSE(poster->usable());
    // A signal that came before a wait ends it as surely.
    other->submit(2, idFor(2), articleFor(2));
    // This server would accept the article, but the signal is still marked as pending, so the wait
    // ends at once with the same reply.
    EXPECT_EQ(other->results(true).at(0).reply, "interrupted");
    EXPECT_FALSE(other->usable());
    // The mark outlives the test and would interrupt later ones in the same process.
    clearPendingSignal();
}

TEST(NntpPosting, ServerClosingAnIdleConnectionShowsBeforeTheNextArticle) {
    ScriptedNntpServer server;
    server.answer([](const NntpExchange& x) -> std::optional<NntpAnswer> {
        // The fourth member closes the connection after the line has gone out, so the article is
        // accepted first.
        if (x.article) return NntpAnswer{"240 ok, and goodbye", 0, "", true};
        return std::nullopt;
    });
    std::string reason;
    auto poster = NntpPoster::open(settingsFor(server, Mode::kPost), reason);
    ASSERT_TRUE(poster) << reason;
    poster->submit(1, idFor(1), articleFor(1));
    // The closing must not turn an answer already received into a deferral.
    EXPECT_EQ(poster->results(true).at(0).outcome, PostOutcome::kAccepted);
    // The server closes right after its answer; the poster sees it without
    // an article being spent on finding out.
    for (int i = 0; i < 500 && poster->usable(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(poster->usable());
    EXPECT_EQ(poster->inFlight(), 0u);
    // Noticing the end of an idle connection must not produce a result, since no article belongs
    // to it.
    EXPECT_TRUE(poster->results(false).empty());
}

TEST(NntpPosting, TricklingServerDoesNotHoldTheRun) {
    // The answer to the article comes a byte every 200 ms and never ends:
    // each byte is something, but no answer comes within the time limit.
    int fds[2];
    // A socket pair gives the test full control of the bytes and their timing.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The answers to connecting, MODE READER and POST are written ahead and wait in the socket, so
    // the poster gets as far as sending the article with no server behind it.
    const std::string opening = "200 hi\r\n200 reader\r\n340 send it\r\n";
    ASSERT_EQ(write(fds[1], opening.data(), opening.size()), static_cast<ssize_t>(opening.size()));
    std::thread trickle([fd = fds[1]] {
        // Together the bytes last 5 seconds, against a limit of 1. A limit that began anew with
        // each byte would not run out while they keep coming every 200 ms.
        for (int i = 0; i < 25; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // MSG_NOSIGNAL turns the write to a closed connection into an error; otherwise SIGPIPE
            // would end the process. The error also stops the loop early.
            if (send(fd, "2", 1, MSG_NOSIGNAL) != 1) break;
        }
    });
    NntpSettings settings;
    settings.timeoutSeconds = 1;
    std::string reason;
    auto poster = NntpPoster::openOn(fds[0], settings, reason);
    ASSERT_TRUE(poster) << reason;
    poster->submit(1, idFor(1), articleFor(1));
    auto results = poster->results(true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, PostOutcome::kDeferred);
    EXPECT_EQ(results[0].reply, "no answer within 1 seconds");
    // The poster goes before the join, so the thread finds its peer gone and need not send all its
    // bytes. The test's own end is closed last, as the thread uses it until then.
    poster.reset();
    trickle.join();
    close(fds[1]);
}

TEST(NntpPosting, NoServerListening) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is 0 in the zeroed address, so the system picks a free one, and getsockname then
    // tells which.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);  // the port is free now and nothing listens on it
    NntpSettings settings;
    settings.host = "127.0.0.1";
    settings.port = ntohs(address.sin_port);
    settings.timeoutSeconds = 2;
    std::string reason;
    EXPECT_FALSE(NntpPoster::open(settings, reason));
    EXPECT_EQ(reason, "cannot connect to 127.0.0.1:" + std::to_string(settings.port) +
                          ": Connection refused");
    // The top-level name invalid is reserved and never resolves, so this fails at the lookup and
    // not at connecting.
    settings.host = "no-such-host.invalid";
    EXPECT_FALSE(NntpPoster::open(settings, reason));
    // Just the start is compared, because the rest comes from the resolver and differs between
    // systems.
    EXPECT_EQ(reason.rfind("cannot find the address of no-such-host.invalid: ", 0), 0u) << reason;
}

}  // namespace
}  // namespace tanvik

#include "scan/nntp_posting.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <utility>

#include "support/tcp_connection.h"

namespace tanvik {

namespace {

// Streaming keeps at most this many articles, or this many bytes of them,
// in flight (whichever is reached first; one article always goes).
constexpr size_t kWindowArticles = 100;
constexpr size_t kWindowBytes = 4u << 20;
// How much of an answer line a result keeps.
constexpr size_t kShownReply = 256;
// How long close() waits for the answer to QUIT.
constexpr int kQuitWaitMs = 1000;
// A capability list longer than this is not an answer but a flood.
constexpr size_t kMaxCapabilityLines = 1000;
// RFC 5536's limit for a Message-ID.
constexpr size_t kMaxMessageId = 250;

// The code of an answer line: three digits followed by a space or the end,
// the first 1 to 5. -1 for anything else.
int answerCode(std::string_view line) {
    if (line.size() < 3 || (line.size() > 3 && line[3] != ' ')) return -1;
    if (line[0] < '1' || line[0] > '5') return -1;
    if (!std::isdigit(static_cast<unsigned char>(line[1])) ||
        !std::isdigit(static_cast<unsigned char>(line[2]))) {
        return -1;
    }
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// The word after the code (a streaming answer's Message-ID), or empty.
std::string_view secondWord(std::string_view line) {
    if (line.size() <= 4) return {};
    std::string_view rest = line.substr(4);
    size_t end = rest.find(' ');
    return end == std::string_view::npos ? rest : rest.substr(0, end);
}

bool sameWordIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// A Message-ID goes into a command line: a byte that ends or splits the
// line would turn the rest into a command of its own.
bool fitsCommandLine(std::string_view id) {
    if (id.empty() || id.size() > kMaxMessageId) return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f;
    });
}

bool hasControlBytes(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A reply a server relays inside its own, as INN's nnrpd does with innd's
// answer to a post ("441 435 Duplicate"): that inner code, or -1.
int relayedCode(std::string_view line) {
    if (line.size() < 7) return -1;
    return answerCode(line.substr(4));
}

enum class Stage {
    kPostCommand,   // POST sent, waiting for 340
    kPostArticle,   // article sent, waiting for 240
    kIhaveCommand,  // IHAVE sent, waiting for 335
    kIhaveArticle,  // article sent, waiting for 235
    kCheck,         // CHECK sent, waiting for 238
    kTakethis,      // TAKETHIS and article sent, waiting for 239
};

struct Pending {
    uint64_t token = 0;
    std::string id;
    Stage stage = Stage::kPostCommand;
    std::string wire;  // the article as it goes out, until it has been queued
    size_t bytes = 0;  // its size, counted in the streaming window
};

class NntpSession final : public NntpPoster {
  public:
    NntpSession(std::unique_ptr<TcpConnection> connection, const NntpSettings& settings)
        : connection_(std::move(connection)), settings_(settings) {}
    ~NntpSession() override { close(); }

    bool start(std::string& reason);

    void submit(uint64_t token, std::string_view messageId, std::string_view article) override;
    std::vector<PostResult> results(bool waitForAll) override;
    bool usable() const override;
    size_t inFlight() const override { return waiting_.size() + done_.size(); }
    void close() override;

  private:
    std::string shown(std::string_view line) const;
    bool nextLine(std::string& line);
    bool readAnswer(std::string& line);
    bool pumpUntil(const std::function<bool()>& done);
    void finish(const Pending& entry, PostOutcome outcome, std::string reply);
    void finishOnly(PostOutcome outcome, std::string reply);
    void lose(const std::string& reason);
    void giveUp(const std::string& reason);
    void quit();
    bool logIn(std::string& reason);
    bool setUpReader(int greeting, const std::string& greetingLine, std::string& reason);
    bool setUpFeed(std::string& reason);
    void postOne(uint64_t token, std::string_view messageId, std::string_view article);
    void offerOne(uint64_t token, std::string_view messageId, std::string_view article);
    void stream(uint64_t token, std::string_view messageId, std::string_view article);
    void answerArticle(const std::string& line);
    void handleStreamAnswer(const std::string& line);
    std::deque<Pending>::iterator findWaiting(std::string_view id, Stage stage);

    std::unique_ptr<TcpConnection> connection_;
    NntpSettings settings_;
    // A connection found closed while idle is given up in usable().
    mutable bool usable_ = true;
    bool streaming_ = false;
    int timeoutMs_ = 0;
    mutable std::string lostReason_;
    std::deque<Pending> waiting_;
    size_t windowBytes_ = 0;
    std::vector<PostResult> done_;
};

bool NntpSession::usable() const {
    // With nothing on its way, anything from the server (most often the
    // end of a connection it found idle too long) means the session is over.
    if (usable_ && waiting_.empty() && !connection_->quietAndOpen()) {
        usable_ = false;
        lostReason_ = "connection closed by the server";
        connection_->close();
    }
    return usable_;
}

std::string NntpSession::shown(std::string_view line) const {
    std::string text(line);
    // A server that echoes the password must not carry it into a log.
    if (settings_.pass && !settings_.pass->empty()) {
        const std::string& pass = *settings_.pass;
        const std::string hidden = "***";
        for (size_t at = text.find(pass); at != std::string::npos;
             at = text.find(pass, at + hidden.size())) {
            text.replace(at, pass.size(), hidden);
        }
        // A password that the mark itself holds ("*") is taken out instead.
        for (size_t at = text.find(pass); at != std::string::npos; at = text.find(pass)) {
            text.erase(at, pass.size());
        }
    }
    if (text.size() > kShownReply) text.resize(kShownReply);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    return text;
}

void NntpSession::finish(const Pending& entry, PostOutcome outcome, std::string reply) {
    done_.push_back({entry.token, outcome, std::move(reply)});
}

// Finishes the oldest article in flight (the one a POST or IHAVE waits for).
void NntpSession::finishOnly(PostOutcome outcome, std::string reply) {
    if (waiting_.empty()) return;
    finish(waiting_.front(), outcome, std::move(reply));
    windowBytes_ -= waiting_.front().bytes;
    waiting_.pop_front();
}

// The connection is gone or can no longer be trusted: every article in
// flight is deferred with `reason`.
void NntpSession::lose(const std::string& reason) {
    for (const Pending& entry : waiting_) finish(entry, PostOutcome::kDeferred, reason);
    waiting_.clear();
    windowBytes_ = 0;
    if (usable_) lostReason_ = reason;
    usable_ = false;
    connection_->close();
}

// The server answers in order but will not take articles now (no posting
// permitted, a login needed): what is in flight is deferred, and the
// session ends politely.
void NntpSession::giveUp(const std::string& reason) {
    for (const Pending& entry : waiting_) finish(entry, PostOutcome::kDeferred, reason);
    waiting_.clear();
    windowBytes_ = 0;
    if (usable_) lostReason_ = reason;
    quit();
}

void NntpSession::quit() {
    if (usable_) {
        usable_ = false;
        connection_->send("QUIT\r\n");
        std::string line;
        // The answer (205) matters little: wait a moment for it, so that the
        // server sees an orderly end, and close whatever comes.
        for (int round = 0; round < 10 && !connection_->takeLine(line); ++round) {
            IoStatus status = connection_->exchange(kQuitWaitMs / 10);
            if (status != IoStatus::kReady && status != IoStatus::kIdle) break;
        }
    }
    connection_->close();
}

// Waits for the next line from the server; false once the connection is
// lost (lose() has deferred what was in flight). The time limit runs from
// the start of the wait and starts again whenever a line comes or output
// moves: a server that trickles a line a byte at a time does not hold the
// run.
bool NntpSession::nextLine(std::string& line) {
    using Clock = std::chrono::steady_clock;
    const auto limit = std::chrono::milliseconds(timeoutMs_);
    auto deadline = Clock::now() + limit;
    while (usable_) {
        if (connection_->takeLine(line)) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            lose("no answer within " + std::to_string(timeoutMs_ / 1000) + " seconds");
            break;
        }
        uint64_t before = connection_->written();
        IoStatus status = connection_->exchange(static_cast<int>(left.count()));
        if (status == IoStatus::kReady) {
            if (connection_->written() != before) deadline = Clock::now() + limit;
        } else if (status != IoStatus::kIdle) {
            lose(connection_->reason());
        }
    }
    return false;
}

// Waits until `done` holds, handling streaming answers as they come. False
// once the connection is lost.
bool NntpSession::pumpUntil(const std::function<bool()>& done) {
    std::string line;
    while (usable_ && !done()) {
        if (nextLine(line)) handleStreamAnswer(line);
    }
    return usable_;
}

// Reads one answer line of a well-formed shape; false once the connection
// is lost (what was in flight is then deferred).
bool NntpSession::readAnswer(std::string& line) {
    if (!nextLine(line)) return false;
    if (answerCode(line) < 0) {
        lose(shown("garbled answer: " + line));
        return false;
    }
    if (answerCode(line) == 400) {
        lose(shown(line));
        return false;
    }
    return true;
}

bool NntpSession::logIn(std::string& reason) {
    const std::string& user = *settings_.user;
    std::string pass = settings_.pass.value_or("");
    if (user.empty() || hasControlBytes(user) || user.find(' ') != std::string::npos) {
        reason = "the user name for AUTHINFO is empty or holds a blank or control byte";
        return false;
    }
    if (hasControlBytes(pass)) {
        reason = "the password for AUTHINFO holds a control byte";
        return false;
    }
    std::string line;
    connection_->send("AUTHINFO USER " + user + "\r\n");
    if (!readAnswer(line)) return false;
    if (answerCode(line) == 381) {
        connection_->send("AUTHINFO PASS " + pass + "\r\n");
        if (!readAnswer(line)) return false;
    }
    if (answerCode(line) != 281) {
        reason = shown("login refused: " + line);
        return false;
    }
    return true;
}

bool NntpSession::setUpReader(int greeting, const std::string& greetingLine, std::string& reason) {
    // A server that is also a feed's peer (INN) hands the connection to its
    // reader part only on MODE READER; one that does not know the command
    // keeps the greeting's word on posting.
    bool posting = greeting == 200;
    std::string line;
    std::string said = greetingLine;
    connection_->send("MODE READER\r\n");
    if (!readAnswer(line)) return false;
    int code = answerCode(line);
    if (code == 200 || code == 201) {
        posting = code == 200;
        said = line;
    } else if (code / 100 != 5) {
        reason = shown(line);
        return false;
    }
    bool loggedIn = false;
    if (settings_.user) {
        if (!logIn(reason)) return false;
        loggedIn = true;
    }
    // A login may grant posting that the greeting denied; POST then tells.
    if (!posting && !loggedIn) {
        reason = shown("the server does not allow posting: " + said);
        return false;
    }
    return true;
}

bool NntpSession::setUpFeed(std::string& reason) {
    if (settings_.user && !logIn(reason)) return false;
    std::string line;
    connection_->send("CAPABILITIES\r\n");
    if (!readAnswer(line)) return false;
    int code = answerCode(line);
    bool tryStream = code / 100 == 5;  // CAPABILITIES unknown: ask anyway
    if (code == 101) {
        for (size_t count = 0;; ++count) {
            if (count > kMaxCapabilityLines) {
                lose("garbled answer: a capability list without end");
                return false;
            }
            if (!nextLine(line)) return false;
            if (line == ".") break;
            size_t end = line.find(' ');
            if (sameWordIgnoringCase(line.substr(0, end), "STREAMING")) tryStream = true;
        }
    } else if (code / 100 != 5) {
        reason = shown(line);
        return false;
    }
    if (tryStream) {
        connection_->send("MODE STREAM\r\n");
        if (!readAnswer(line)) return false;
        streaming_ = answerCode(line) == 203;
    }
    return true;
}

bool NntpSession::start(std::string& reason) {
    timeoutMs_ = std::max(1, settings_.timeoutSeconds) * 1000;
    std::string greeting;
    bool ok = readAnswer(greeting);
    if (ok) {
        int code = answerCode(greeting);
        if (code != 200 && code != 201) {
            reason = shown(greeting);
            ok = false;
        } else {
            ok = settings_.ihave ? setUpFeed(reason) : setUpReader(code, greeting, reason);
        }
    }
    if (!ok) {
        if (usable_) {
            quit();
        } else {
            reason = lostReason_;
        }
    }
    return ok;
}

// POST: the command, 340, the article, 240 or 441. The check of the
// article is the server's; nnrpd of INN relays innd's verdict inside its
// 441 ("441 435 Duplicate", "441 437 Unwanted newsgroup"), from which a
// duplicate and a try-later are told apart from a refusal.
void NntpSession::postOne(uint64_t token, std::string_view messageId, std::string_view article) {
    waiting_.push_back({token, std::string(messageId), Stage::kPostCommand, {}, 0});
    connection_->send("POST\r\n");
    std::string line;
    if (!readAnswer(line)) return;
    int code = answerCode(line);
    if (code == 440 || code == 480 || code == 502) {
        // Posting is not allowed on this connection: no article can go.
        giveUp(shown("posting not allowed: " + line));
        return;
    }
    if (code != 340) {
        giveUp(shown("unexpected answer to POST: " + line));
        return;
    }
    waiting_.front().stage = Stage::kPostArticle;
    connection_->send(stuffedArticle(article));
    if (!readAnswer(line)) return;
    answerArticle(line);
}

// IHAVE: the command, 335 (or 435 / 436 / 437 at once), the article, 235,
// 436 or 437.
void NntpSession::offerOne(uint64_t token, std::string_view messageId, std::string_view article) {
    waiting_.push_back({token, std::string(messageId), Stage::kIhaveCommand, {}, 0});
    connection_->send("IHAVE " + std::string(messageId) + "\r\n");
    std::string line;
    if (!readAnswer(line)) return;
    int code = answerCode(line);
    if (code == 335) {
        waiting_.front().stage = Stage::kIhaveArticle;
        connection_->send(stuffedArticle(article));
        if (!readAnswer(line)) return;
        answerArticle(line);
    } else if (code == 435) {
        finishOnly(PostOutcome::kDuplicate, shown(line));
    } else if (code == 436) {
        finishOnly(PostOutcome::kDeferred, shown(line));
    } else if (code == 437) {
        finishOnly(PostOutcome::kRefused, shown(line));
    } else if (code == 480 || code == 502) {
        giveUp(shown("offering articles not allowed: " + line));
    } else {
        giveUp(shown("unexpected answer to IHAVE: " + line));
    }
}

// The answer to an article that went out whole (POST or IHAVE).
void NntpSession::answerArticle(const std::string& line) {
    int code = answerCode(line);
    Stage stage = waiting_.front().stage;
    if ((stage == Stage::kPostArticle && code == 240) ||
        (stage == Stage::kIhaveArticle && code == 235)) {
        finishOnly(PostOutcome::kAccepted, shown(line));
        return;
    }
    if (code / 100 != 4 && code / 100 != 5) {
        lose(shown("unexpected answer to an article: " + line));
        return;
    }
    int relayed = stage == Stage::kPostArticle && code == 441 ? relayedCode(line) : -1;
    if (relayed == 435) {
        finishOnly(PostOutcome::kDuplicate, shown(line));
    } else if (code == 436 || relayed == 436 || relayed == 400) {
        finishOnly(PostOutcome::kDeferred, shown(line));
    } else {
        finishOnly(PostOutcome::kRefused, shown(line));
    }
}

std::deque<Pending>::iterator NntpSession::findWaiting(std::string_view id, Stage stage) {
    return std::find_if(waiting_.begin(), waiting_.end(), [&](const Pending& entry) {
        return entry.stage == stage && entry.id == id;
    });
}

// An answer in a stream: it names its article, so it is matched by the
// Message-ID (the oldest article waiting in the stage the code belongs to).
void NntpSession::handleStreamAnswer(const std::string& line) {
    int code = answerCode(line);
    if (code < 0) {
        lose(shown("garbled answer: " + line));
        return;
    }
    if (code == 400) {
        lose(shown(line));
        return;
    }
    if (code == 480 || code == 502) {
        giveUp(shown("offering articles not allowed: " + line));
        return;
    }
    std::string_view id = secondWord(line);
    auto checked = findWaiting(id, Stage::kCheck);
    auto taken = findWaiting(id, Stage::kTakethis);
    auto entry = waiting_.end();
    PostOutcome outcome = PostOutcome::kRefused;
    if (code == 238 && checked != waiting_.end()) {
        checked->stage = Stage::kTakethis;
        connection_->send("TAKETHIS " + checked->id + "\r\n");
        connection_->send(checked->wire);
        checked->wire = std::string();
        return;
    }
    if (code == 438 && checked != waiting_.end()) {
        entry = checked;
        outcome = PostOutcome::kDuplicate;
    } else if (code == 239 && taken != waiting_.end()) {
        entry = taken;
        outcome = PostOutcome::kAccepted;
    } else if (code / 100 == 4 || code / 100 == 5) {
        entry = checked != waiting_.end() ? checked : taken;
        outcome = code == 431 || code == 436 ? PostOutcome::kDeferred : PostOutcome::kRefused;
    }
    if (entry == waiting_.end()) {
        lose(shown((code / 100 == 4 || code / 100 == 5 ? "answer for no article in flight: "
                                                       : "unexpected answer: ") +
                   line));
        return;
    }
    finish(*entry, outcome, shown(line));
    windowBytes_ -= entry->bytes;
    waiting_.erase(entry);
}

void NntpSession::stream(uint64_t token, std::string_view messageId, std::string_view article) {
    if (!pumpUntil([&] {
            return waiting_.size() < kWindowArticles &&
                   (waiting_.empty() || windowBytes_ + article.size() <= kWindowBytes);
        })) {
        done_.push_back({token, PostOutcome::kDeferred, lostReason_});
        return;
    }
    Pending entry{token, std::string(messageId), Stage::kCheck, stuffedArticle(article), 0};
    entry.bytes = entry.wire.size();
    windowBytes_ += entry.bytes;
    waiting_.push_back(std::move(entry));
    connection_->send("CHECK " + std::string(messageId) + "\r\n");
    // Move what can move now without waiting: answers that have come are
    // handled, output goes out as the server takes it.
    std::string line;
    while (usable_) {
        if (connection_->takeLine(line)) {
            handleStreamAnswer(line);
            continue;
        }
        IoStatus status = connection_->exchange(0);
        if (status == IoStatus::kIdle) break;
        if (status != IoStatus::kReady) lose(connection_->reason());
    }
}

void NntpSession::submit(uint64_t token, std::string_view messageId, std::string_view article) {
    if (!usable_) {
        done_.push_back({token, PostOutcome::kDeferred,
                         lostReason_.empty() ? "connection closed" : lostReason_});
        return;
    }
    if (settings_.ihave && !fitsCommandLine(messageId)) {
        done_.push_back(
            {token, PostOutcome::kRefused,
             shown("Message-ID not fit for an NNTP command line: " + std::string(messageId))});
        return;
    }
    if (!settings_.ihave) {
        postOne(token, messageId, article);
    } else if (streaming_) {
        stream(token, messageId, article);
    } else {
        offerOne(token, messageId, article);
    }
}

std::vector<PostResult> NntpSession::results(bool waitForAll) {
    if (waitForAll) pumpUntil([&] { return waiting_.empty(); });
    std::vector<PostResult> out = std::move(done_);
    done_.clear();
    return out;
}

void NntpSession::close() {
    for (const Pending& entry : waiting_) {
        finish(entry, PostOutcome::kDeferred, "connection closed before the server answered");
    }
    waiting_.clear();
    windowBytes_ = 0;
    quit();
}

}  // namespace

std::string stuffedArticle(std::string_view article) {
    std::string out;
    out.reserve(article.size() + article.size() / 32 + 8);
    size_t pos = 0;
    while (pos < article.size()) {
        size_t end = article.find('\n', pos);
        if (end == std::string_view::npos) end = article.size();
        if (article[pos] == '.') out += '.';
        out.append(article.substr(pos, end - pos));
        out += "\r\n";
        pos = end + 1;
    }
    out += ".\r\n";
    return out;
}

std::unique_ptr<NntpPoster> NntpPoster::open(const NntpSettings& settings, std::string& reason) {
    auto connection = TcpConnection::connectTo(settings.host, settings.port,
                                               std::max(1, settings.timeoutSeconds), reason);
    if (!connection) return nullptr;
    auto session = std::make_unique<NntpSession>(std::move(connection), settings);
    if (!session->start(reason)) return nullptr;
    return session;
}

std::unique_ptr<NntpPoster> NntpPoster::openOn(int fd, const NntpSettings& settings,
                                               std::string& reason) {
    auto session = std::make_unique<NntpSession>(std::make_unique<TcpConnection>(fd), settings);
    if (!session->start(reason)) return nullptr;
    return session;
}

}  // namespace tanvik

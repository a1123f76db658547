#include "scan/news_posting.h"

#include <string>

#include "log/log.h"

namespace tanvik {

namespace {

// Catalogue numbers.
constexpr int kMsgCannotPost = 139;       // server, reason
constexpr int kMsgArticleRefused = 140;   // Message-ID, area, number, answer
constexpr int kMsgArticleDeferred = 141;  // Message-ID, area, number, answer
constexpr int kMsgArticleOnServer = 142;  // Message-ID, area, number

std::string serverName(const GatewayConfig& config) {
    std::string host = *config.nntpServer;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(config.nntpPort);
}

HandOver handOverOf(PostOutcome outcome) {
    switch (outcome) {
        case PostOutcome::kAccepted:
        case PostOutcome::kDuplicate:
            return HandOver::kSent;
        case PostOutcome::kRefused:
            return HandOver::kRefused;
        case PostOutcome::kDeferred:
            break;
    }
    return HandOver::kDeferred;
}

}  // namespace

NewsPosting::NewsPosting(RunContext& ctx) : ctx_(ctx) {}

NewsPosting::~NewsPosting() {
    if (poster_) poster_->close();
}

bool NewsPosting::startSession() {
    // A connection that the server closed while nothing was on its way
    // (an idle timeout while a long area was read) is opened again; one
    // that broke under an article has deferred it, and the scan stops.
    if (poster_ && !poster_->usable() && poster_->inFlight() == 0) {
        poster_->close();
        poster_.reset();
    }
    if (poster_) return true;
    if (sessionFailed_) return false;
    const GatewayConfig& config = ctx_.config;
    NntpSettings settings;
    settings.host = *config.nntpServer;
    settings.port = static_cast<uint16_t>(config.nntpPort);
    settings.user = config.nntpUser;
    settings.pass = config.nntpPass;
    settings.ihave = config.nntpMode == kNntpIhave;
    settings.timeoutSeconds = config.nntpTimeout;
    std::string reason;
    poster_ = NntpPoster::open(settings, reason);
    if (!poster_) {
        sessionFailed_ = true;
        logMessage(kMsgCannotPost, serverName(config).c_str(), reason.c_str());
        return false;
    }
    return true;
}

std::optional<HandOver> NewsPosting::post(const std::string& tag, uint32_t number,
                                          MsgHeader& header, const std::string& text,
                                          const std::string& control) {
    std::optional<OutgoingArticle> article = echomailToArticle(ctx_, tag, header, text, control);
    if (!article) return HandOver::kNotSent;
    InFlight& entry = inFlight_.emplace_back(
        InFlight{nextToken_++, tag, number, std::move(*article), std::nullopt});

    if (!ctx_.config.nntpServer) {
        settle(entry, runInews(ctx_, entry.article.article));
    } else if (!startSession()) {
        // Why is logged once, when the session failed to start.
        settle(entry, HandOver::kDeferred);
    } else {
        poster_->submit(entry.token, entry.article.messageId, entry.article.article);
        // The article bytes are not needed once they are on their way.
        entry.article.article = std::string();
        collect(false);
    }
    std::optional<HandOver> outcome;
    for (const InFlight& e : inFlight_) {
        if (e.token == nextToken_ - 1) outcome = e.outcome;
    }
    dropSettled();
    return outcome;
}

void NewsPosting::collect(bool waitForAll) {
    if (!poster_) return;
    for (const PostResult& result : poster_->results(waitForAll)) takeResult(result);
    dropSettled();
}

void NewsPosting::takeResult(const PostResult& result) {
    for (InFlight& entry : inFlight_) {
        if (entry.token != result.token || entry.outcome) continue;
        const char* id = entry.article.messageId.c_str();
        const int number = static_cast<int>(entry.number);
        switch (result.outcome) {
            case PostOutcome::kAccepted:
                break;
            case PostOutcome::kDuplicate:
                logMessage(kMsgArticleOnServer, id, entry.tag.c_str(), number);
                break;
            case PostOutcome::kRefused:
                logMessage(kMsgArticleRefused, id, entry.tag.c_str(), number, result.reply.c_str());
                break;
            case PostOutcome::kDeferred:
                logMessage(kMsgArticleDeferred, id, entry.tag.c_str(), number,
                           result.reply.c_str());
                break;
        }
        settle(entry, handOverOf(result.outcome));
        return;
    }
}

void NewsPosting::settle(InFlight& entry, HandOver outcome) {
    entry.outcome = outcome;
    ScanCounters& counts = ctx_.scan;
    switch (outcome) {
        case HandOver::kSent:
            ++counts.messagesSent;
            break;
        case HandOver::kRefused:
            ++counts.messagesRefused;
            break;
        case HandOver::kDeferred:
            ++counts.messagesDeferred;
            stopped_ = true;
            if (firstDeferred_ == 0 || entry.number < firstDeferred_) firstDeferred_ = entry.number;
            break;
        case HandOver::kNotSent:
            return;
    }
    // An id goes into the store only behind the ids of articles still
    // waiting for their answer: a run that dies now must not keep an id
    // whose article the server may not have.
    settleArticleId(ctx_, entry.article, outcome == HandOver::kSent, openRecordedIds());
}

size_t NewsPosting::openRecordedIds() const {
    // The ids recorded from the oldest article without an answer on; the
    // store takes ids in the order they were recorded.
    size_t count = 0;
    bool open = false;
    for (const InFlight& entry : inFlight_) {
        if (!entry.outcome) open = true;
        if (open && entry.article.recorded && entry.outcome != HandOver::kRefused &&
            entry.outcome != HandOver::kDeferred)
            ++count;
    }
    return count;
}

void NewsPosting::dropSettled() {
    while (!inFlight_.empty() && inFlight_.front().outcome) inFlight_.pop_front();
}

uint32_t NewsPosting::takeFirstDeferred() {
    uint32_t first = firstDeferred_;
    firstDeferred_ = 0;
    return first;
}

void NewsPosting::finish() {
    if (!poster_) return;
    collect(true);
    poster_->close();
    for (const PostResult& result : poster_->results(false)) takeResult(result);
    dropSettled();
    poster_.reset();
}

}  // namespace tanvik

// Where the news scan's articles go, and what each answer does: INEWS, one
// program run per article, or a news server over NNTP (NNTPSERVER), one
// connection per run that is opened when the first article is ready.
//
// Every article ends in one of four ways. Sent (the server or INEWS took
// it, or the server had it already): its Message-ID goes into the
// dupe-check store. Refused for good: the reason is logged, the id is taken
// back so that the article can be posted again once the cause is fixed, and
// the scan moves on. Deferred (try later, no connection, no answer): the id
// is taken back and the news scan stops; the area's position stays before
// the article, so the next run posts it and the rest. Not sent (no USER
// entry, a dupe): as before.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/run_context.h"
#include "msgbase/msg_header.h"
#include "scan/echomail_article.h"
#include "scan/nntp_posting.h"

namespace tanvik {

class NewsPosting {
  public:
    explicit NewsPosting(RunContext& ctx);
    ~NewsPosting();
    NewsPosting(const NewsPosting&) = delete;
    NewsPosting& operator=(const NewsPosting&) = delete;

    // Converts message `number` of area `tag` (let through by the gate
    // check) and posts it. The outcome, when it is known before this
    // returns; none while the server's answer is still to come (streaming).
    std::optional<HandOver> post(const std::string& tag, uint32_t number, MsgHeader& header,
                                 const std::string& text, const std::string& control);

    // Takes in the answers that came; with `waitForAll`, every article in
    // flight is answered (or given up) first.
    void collect(bool waitForAll);

    // True once an article was deferred: the news scan stops.
    bool stopped() const { return stopped_; }

    // The lowest message number deferred since the last call (0: none), so
    // that the area's position stays before it. Call after collect(true).
    uint32_t takeFirstDeferred();

    // Ends the NNTP session, if one is open (QUIT).
    void finish();

  private:
    struct InFlight {
        uint64_t token;
        std::string tag;
        uint32_t number;
        OutgoingArticle article;
        std::optional<HandOver> outcome;  // set once answered
    };

    bool startSession();
    void settle(InFlight& entry, HandOver outcome);
    void takeResult(const PostResult& result);
    void dropSettled();
    size_t openRecordedIds() const;

    RunContext& ctx_;
    std::unique_ptr<NntpPoster> poster_;
    bool sessionFailed_ = false;
    std::deque<InFlight> inFlight_;  // submission order
    uint64_t nextToken_ = 1;
    bool stopped_ = false;
    uint32_t firstDeferred_ = 0;
};

}  // namespace tanvik

// Posting articles to a news server over NNTP (RFC 3977, RFC 4643, RFC
// 4644): one connection per SCAN run, as a reader (POST) or as a feed
// (IHAVE, streamed with CHECK/TAKETHIS when the server offers MODE STREAM).
//
// Every article gets exactly one outcome, decided by what the server
// answered and nothing else: an article is accepted only when the server
// said so. A connection that breaks, a garbled answer or no answer within
// the timeout leaves every unanswered article deferred.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvik {

struct NntpSettings {
    std::string host;
    uint16_t port = 119;
    std::optional<std::string> user;  // AUTHINFO USER, when given
    std::optional<std::string> pass;  // AUTHINFO PASS: never in a reason or log text
    bool ihave = false;               // feed (IHAVE, streaming) instead of reader (POST)
    int timeoutSeconds = 60;          // for the connection and for each answer
};

enum class PostOutcome {
    kAccepted,   // 240, 235, 239
    kDuplicate,  // the server has it already (435, 438, or INN's POST duplicate answer)
    kDeferred,   // try later: 400, 431, 436, a lost connection, no answer in time, garbage
    kRefused,    // refused for good: 437, 439, 441 and other 4xx/5xx answers to the article
};

struct PostResult {
    uint64_t token = 0;  // the caller's tag for the article, as given to submit
    PostOutcome outcome = PostOutcome::kDeferred;
    // The server's answer line (CR LF taken off, bytes below 0x20 shown as
    // '?', at most 256 bytes), or a local reason such as "connection
    // closed by the server" or "no answer within 60 seconds".
    std::string reply;
};

// An article as it goes over the wire: each line ended by CR LF (a last
// line without LF gets one), a line starting with "." given another ".",
// and the "." line that ends it.
std::string stuffedArticle(std::string_view article);

class NntpPoster {
  public:
    // Connects, reads the greeting and sets the session up: MODE READER for
    // POST, AUTHINFO when a user is given, MODE STREAM for IHAVE. Null with
    // `reason` set when posting cannot start: no connection, a greeting of
    // 400 or 502, 201 (no posting) for POST, a refused login, garbage.
    static std::unique_ptr<NntpPoster> open(const NntpSettings& settings, std::string& reason);

    // The same over a stream socket that is already connected (for tests:
    // one end of a socketpair); `host` and `port` of the settings are not
    // used. The poster owns `fd` from here on, also when it fails.
    static std::unique_ptr<NntpPoster> openOn(int fd, const NntpSettings& settings,
                                              std::string& reason);

    virtual ~NntpPoster() = default;

    // Hands over one article for `messageId` (with its angle brackets).
    // `article` is as built: header and body lines ended by LF; the poster
    // sends it with CR LF and dot-stuffing. POST and plain IHAVE wait for
    // the answer before returning; streaming keeps a window of articles in
    // flight and returns once the article is queued. Once the connection is
    // gone, the article comes back deferred at once.
    virtual void submit(uint64_t token, std::string_view messageId, std::string_view article) = 0;

    // The outcomes that came in since the last call, in the order they were
    // answered. With `waitForAll` it first waits until every article in
    // flight is answered or given up (deferred).
    virtual std::vector<PostResult> results(bool waitForAll) = 0;

    // False once the connection is lost (closed, broken, garbled or timed
    // out): every later submit comes back deferred.
    virtual bool usable() const = 0;

    // Number of articles submitted and not yet returned by results().
    virtual size_t inFlight() const = 0;

    // Says QUIT and closes; articles still in flight come back deferred.
    virtual void close() = 0;
};

}  // namespace tanvik

/*
 * Turns a batch stream into articles, one per call of next(). Each call takes a header line from
 * the buffer, has parseBatchHeaderLine judge it, then copies the announced bytes out. Header and
 * article share one buffer, and bytes past the current article stay there for the next call. The
 * descriptor is therefore usually read ahead of the entries returned, and one reader must serve
 * the whole stream.
 */
#include "toss/rnews_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/signals.h"

namespace tanvik {

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
constexpr std::string_view kRnews = "rnews";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

void skipBlanks(std::string_view& s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
}

}  // namespace

int32_t parseBatchHeaderLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.substr(0, 2) != "#!") return 0;
    line.remove_prefix(2);
    skipBlanks(line);
    if (line.substr(0, kRnews.size()) != kRnews) return 0;
    line.remove_prefix(kRnews.size());
    skipBlanks(line);
    int64_t count = 0;
    size_t digits = 0;
    while (!line.empty() && line.front() >= '0' && line.front() <= '9') {
        count = count * 10 + (line.front() - '0');
        // Checked after each digit, so the 64-bit count cannot overflow however many digits
        // follow: 2147483647 passes, 2147483648 gives 0.
        if (count > INT32_MAX) return 0;
        line.remove_prefix(1);
        ++digits;
    }
    if (digits == 0) return 0;
    skipBlanks(line);
    if (!line.empty()) return 0;
    return static_cast<int32_t>(count);
}

BatchReader::BatchReader(int fd) : fd_(fd), buffer_(kReadBuffer, '\0') {}

// Overwrites the buffer from its start, so call it only when begin_ has reached end_; unread bytes
// would be lost.
long BatchReader::fill() {
    begin_ = 0;
    end_ = 0;
    for (;;) {
        // An extractor that stops writing must not keep a signalled run.
        ssize_t n = readUnlessSignalled(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
            // An interrupted read is retried unless a signal is pending; then EINTR is reported as
            // a read error.
            if (errno == EINTR && pendingSignal() == 0) continue;
            errorCode_ = errno;
            return -1;
        }
        end_ = static_cast<size_t>(n);
        return n;
    }
}

BatchReader::Status BatchReader::next(std::string& article) {
    article.clear();

    // The header line: up to and including an LF, at most kBatchLineMax bytes.
    char line[kBatchLineMax];
    size_t lineLength = 0;
    while (lineLength < kBatchLineMax) {
        if (begin_ == end_) {
            long n = fill();
            if (n < 0) return Status::ReadError;
            // A last line without LF is still parsed: "#! rnews 5" at the end of the stream passes
            // as a header, and the article then comes back Truncated.
            if (n == 0) break;
        }
        char c = buffer_[begin_++];
        line[lineLength++] = c;
        if (c == '\n') break;
    }
    if (lineLength == 0) return Status::End;
    int32_t count = parseBatchHeaderLine(std::string_view(line, lineLength));
    if (count <= 0) return Status::InvalidHeader;

    // Exactly `count` bytes of article.
    size_t wanted = static_cast<size_t>(count);
    while (article.size() < wanted) {
        if (begin_ == end_) {
            long n = fill();
            if (n < 0) return Status::ReadError;
            if (n == 0) return Status::Truncated;
        }
        // With 100 bytes wanted and 40 buffered, this takes 40, refills, then takes at most 60,
        // leaving the next header unread.
        size_t take = std::min(end_ - begin_, wanted - article.size());
        article.append(buffer_.data() + begin_, take);
        begin_ += take;
    }
    return Status::Article;
}

}  // namespace tanvik

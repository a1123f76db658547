// Reading an rnews batch stream: "#! rnews <count>" lines, each followed by
// exactly that many bytes of article.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tanvik {

// A batch header line is read up to and including its LF, never beyond this
// many bytes; what follows a longer line belongs to the article.
constexpr size_t kBatchLineMax = 30;

// The byte count of a batch header line: "#!", "rnews", a decimal count of
// at least 1, with optional blanks between the pieces and at the end (CR
// counts as a blank). Returns 0 for anything else, including a count beyond
// the 32-bit signed range.
int32_t parseBatchHeaderLine(std::string_view line);

// Reads the entries of one batch from a descriptor, through a buffer: the
// results are the same as reading the header line byte by byte and the
// article with repeated exact reads, without a system call per byte.
// The reader does not own the descriptor.
class BatchReader {
  public:
    enum class Status {
        Article,        // `article` holds the next entry's bytes
        End,            // the stream ended where a header line would begin
        InvalidHeader,  // not a header line, or a count of 0
        Truncated,      // the stream ended inside an article
        ReadError,      // a read failed; errorCode() has the system's code
    };

    explicit BatchReader(int fd);
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    // Reads the next entry. After any status but Article the batch is over.
    // The article buffer grows only as bytes arrive, so a count larger than
    // the data that follows costs no more memory than the data itself.
    Status next(std::string& article);
    int errorCode() const { return errorCode_; }

  private:
    // Refills the buffer; returns the number of bytes now available, 0 at
    // the end of the stream, -1 on a read error.
    long fill();

    int fd_;
    int errorCode_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    std::string buffer_;
};

}  // namespace tanvik

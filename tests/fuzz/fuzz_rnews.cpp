// The rnews batch reader on a fuzzed stream, read twice: from a memfd (whole
// reads of up to 64 KB) and from a packet socket that hands over a few bytes
// per read. Both must give the same entries and the same final status.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "toss/rnews_reader.h"

namespace {

using tanvik::BatchReader;

struct Outcome {
    std::vector<std::string> articles;
    BatchReader::Status last = BatchReader::Status::End;
    bool operator==(const Outcome&) const = default;
};

Outcome readBatch(int fd, size_t inputSize) {
    Outcome out;
    BatchReader reader(fd);
    std::string article;
    size_t total = 0;
    for (;;) {
        BatchReader::Status status = reader.next(article);
        if (status != BatchReader::Status::Article) {
            out.last = status;
            break;
        }
        if (article.empty()) tanvik::fuzz::fuzzFailure("empty article");
        total += article.size();
        // Every entry costs a header line of at least 10 bytes besides its
        // article: more would mean bytes read twice or made up.
        if (total > inputSize) tanvik::fuzz::fuzzFailure("more article bytes than input");
        out.articles.push_back(article);
    }
    return out;
}

Outcome readWhole(const uint8_t* data, size_t size) {
    int fd = memfd_create("batch", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET))
        tanvik::fuzz::fuzzFailure("memfd");
    Outcome out = readBatch(fd, size);
    close(fd);
    return out;
}

// A read returns at most one packet: every byte is a packet of its own for
// short inputs; longer ones go in packets of 1 to 13 bytes in turn.
Outcome readInPieces(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        tanvik::fuzz::fuzzFailure("socketpair");
    std::thread writer([&] {
        size_t piece = 1;
        for (size_t i = 0; i < size; i += piece) {
            if (size > 512) piece = piece % 13 + 1;
            piece = std::min(piece, size - i);
            // A failed send means the reader has gone.
            if (send(pair[1], data + i, piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece)) break;
        }
        shutdown(pair[1], SHUT_WR);
    });
    Outcome out = readBatch(pair[0], size);
    close(pair[0]);  // the writer stops if the reader ended early
    writer.join();
    close(pair[1]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tanvik::fuzz::fuzzSetUp();
    Outcome whole = readWhole(data, size);
    if (!(readInPieces(data, size) == whole))
        tanvik::fuzz::fuzzFailure("reading in pieces differs from whole reading");
    std::string line(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64));
    int32_t count = tanvik::parseBatchHeaderLine(line);
    if (count < 0) tanvik::fuzz::fuzzFailure("negative batch count");
    return 0;
}

// The rnews batch reader, on byte strings and pipes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "toss/rnews_reader.h"

namespace tanvik {
namespace {

// A result of 0 stands for a rejected line as well as for a count of zero, so a caller needs one
// test for both. The largest count is 2147483647, the top of int32_t. One more gives 0 and does
// not wrap to a negative number.
TEST(BatchHeaderLine, AcceptsAndRejects) {
    struct Case {
        const char* line;
        int32_t count;
    } cases[] = {
        {"#! rnews 123\n", 123},
        {"#!rnews123\n", 123},
        {"#!   rnews\t  42  \n", 42},
        {"#! rnews 7\r\n", 7},
        {"#! rnews 7", 7},  // a line cut at its length limit has no LF
        {"#! rnews 2147483647\n", 2147483647},
        {"#! rnews 2147483648\n", 0},
        {"#! rnews 0\n", 0},
        {"#! rnews\n", 0},
        {"#! rnews -5\n", 0},
        {"#! rnews 12 extra\n", 0},
        {" #! rnews 12\n", 0},
        {"# ! rnews 12\n", 0},
        {"#! gunbatch\n", 0},
        {"#! RNEWS 12\n", 0},
        {"\n", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseBatchHeaderLine(c.line), c.count) << c.line;
    }
}

struct Entry {
    BatchReader::Status status;
    std::string article;
};

// Reads every entry of `bytes` from a file, up to the first that is not an article.
std::vector<Entry> readAll(const std::string& bytes) {
    // The directory and the batch file in it live until the function returns, so they outlast the
    // reads through the descriptor.
    test::ScratchDir dir;
    std::string path = dir / "batch";
    test::writeFile(path, bytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    BatchReader reader(fd);
    std::vector<Entry> out;
    for (;;) {
        // A fresh Entry for each round keeps text of the previous article out of the next result.
        // The entry that ends the loop is stored too, so a batch of n articles gives n + 1
        // entries.
        Entry e;
        e.status = reader.next(e.article);
        out.push_back(e);
        if (e.status != BatchReader::Status::Article) break;
    }
    ::close(fd);
    return out;
}

using S = BatchReader::Status;

// The byte count alone decides where an article ends. The second article is 37 bytes long and
// holds a line that looks like a batch header. A reader that searched for header lines would cut
// it there.
TEST(BatchReader, ReadsEntriesExactly) {
    std::string a = "Subject: a\n\nbody a\n";
    std::string b = "Subject: b\n\n#! rnews 99\nnot a header\n";
    auto entries = readAll("#! rnews " + std::to_string(a.size()) + "\n" + a + "#!rnews" +
                           std::to_string(b.size()) + "\n" + b);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].status, S::Article);
    EXPECT_EQ(entries[0].article, a);
    EXPECT_EQ(entries[1].status, S::Article);
    EXPECT_EQ(entries[1].article, b);
    EXPECT_EQ(entries[2].status, S::End);
}

// The rows separate a batch that stops early from one with a bad header. In the third row the
// second header promises 10 bytes and 3 follow, which is Truncated. "#! rnews 3" without an LF
// still parses as a count of 3, so the missing bytes make it Truncated, while "#! rn" never
// becomes a header.
TEST(BatchReader, EndsOfBatch) {
    struct Case {
        std::string bytes;
        size_t articles;
        S last;
    } cases[] = {
        {"", 0, S::End},
        {"#! rnews 3\nabc", 1, S::End},
        {"#! rnews 3\nabc#! rnews 10\nabc", 1, S::Truncated},
        {"#! rnews 3\nab", 0, S::Truncated},
        {"#! rnews 3\nabcgarbage\n", 1, S::InvalidHeader},
        {"#! rnews 0\n", 0, S::InvalidHeader},
        {"#! rnews 3\nabc\n", 1, S::InvalidHeader},  // a stray LF is not a header line
        {"#! rn", 0, S::InvalidHeader},
        {"#! rnews 3", 0, S::Truncated},  // the stream ends after the count
    };
    for (const Case& c : cases) {
        auto entries = readAll(c.bytes);
        ASSERT_EQ(entries.size(), c.articles + 1) << c.bytes;
        EXPECT_EQ(entries.back().status, c.last) << c.bytes;
    }
}

TEST(BatchReader, LongHeaderLineIsCutAtThirtyBytes) {
    // 30 bytes of header line; the rest of the line starts the article.
    std::string line = "#!" + std::string(18, ' ') + "rnews    10";
    ASSERT_EQ(line.size(), 31u);
    // The first 30 bytes end in "rnews    1": a count of 1.
    auto entries = readAll(line + "\nrest");
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].status, S::Article);
    EXPECT_EQ(entries[0].article, "0");
    // The LF that followed is then not a header line.
    EXPECT_EQ(entries[1].status, S::InvalidHeader);
}

TEST(BatchReader, LargeArticleAcrossManyReads) {
    std::string big(300000, 'x');
    // The line feeds make a pattern that shows lost, repeated or shifted blocks. A block of 4096
    // bytes, for example, is no multiple of 77, so a slip by one block would move the pattern. The
    // short second article then shows that the reader stands exactly behind the big one.
    for (size_t i = 0; i < big.size(); i += 77) big[i] = '\n';
    std::string small = "y\n";
    auto entries = readAll("#! rnews 300000\n" + big + "#! rnews 2\n" + small);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].article, big);
    EXPECT_EQ(entries[1].article, small);
    EXPECT_EQ(entries[2].status, S::End);
}

TEST(BatchReader, PipeDeliveringInSmallPieces) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string article = "Subject: x\n\nbody\n";
    std::string bytes = "#! rnews " + std::to_string(article.size()) + "\n" + article;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // Single bytes with pauses make reads return less than was asked for, in the header line
        // as well as in the body. The reader has to go on collecting until the count is reached.
        for (char c : bytes) {
            if (::write(fds[1], &c, 1) != 1) _exit(1);
            usleep(100);
        }
        // Leaving with _exit closes the child's write end without running the test program's exit
        // handlers a second time.
        _exit(0);
    }
    ::close(fds[1]);
    BatchReader reader(fds[0]);
    std::string got;
    EXPECT_EQ(reader.next(got), S::Article);
    EXPECT_EQ(got, article);
    // End of file shows on a pipe once no write end is open, so this needs both the parent's close
    // above and the child's exit.
    EXPECT_EQ(reader.next(got), S::End);
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST(BatchReader, ReadErrorIsReported) {
    test::ScratchDir dir;
    // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
    // read error without any special device.
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    BatchReader reader(fd);
    std::string got;
    EXPECT_EQ(reader.next(got), S::ReadError);
    EXPECT_EQ(reader.errorCode(), EISDIR);
    ::close(fd);
}

}  // namespace
}  // namespace tanvik

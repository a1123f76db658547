/*
 * Runs TcpConnection against real sockets: a local socketpair for cutting the stream into lines,
 * for the length limit and for traffic in both directions at once, and loopback listeners for
 * connecting by name and by address. The tests drive the connection by hand: takeLine empties what
 * has already arrived, then exchange moves more bytes and tells through its IoStatus whether to go
 * on. Where the peer has to act at the same time, a thread borrows the raw descriptor from Pair
 * and is joined before Pair goes out of scope.
 */
#include "support/tcp_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace tanvik {
namespace {

// A connection over a socketpair, with the other end for the test.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        connection = std::make_unique<TcpConnection>(fds[0]);
        peer = fds[1];
    }
    // A test may close the peer itself to end the stream; it must then set peer to -1, or this
    // would close the same number again, which may by then belong to another descriptor.
    ~Pair() {
        if (peer >= 0) close(peer);
    }
    void say(const std::string& bytes) const {
        // A blocking write with nobody reading meanwhile, so the bytes must fit in the socket's
        // buffer; the tests with megabytes to send use a thread instead. A failed ASSERT leaves
        // say() but not the calling test.
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::unique_ptr<TcpConnection> connection;
    int peer = -1;
};

// Reads lines until the connection ends; the status that ended it.
IoStatus readAll(TcpConnection& c, std::vector<std::string>& lines) {
    for (;;) {
        // Lines are taken before each exchange, so those that came with the previous read are kept
        // even when the next exchange reports the end.
        std::string line;
        while (c.takeLine(line)) lines.push_back(line);
        IoStatus status = c.exchange(2000);
        if (status != IoStatus::kReady) return status;
    }
}

TEST(TcpConnection, LinesWholeAndOneByteAtATime) {
    const std::string longest(kMaxAnswerLine - 2, 'x');  // with CR LF: just the limit
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
        IoStatus end;
    } cases[] = {
        {"CR LF and bare LF",
         "200 hello\r\n201 x\n\r\n",
         {"200 hello", "201 x", ""},
         IoStatus::kClosed},
        {"a line cut off by the close is not taken", "200 a\r\n24", {"200 a"}, IoStatus::kClosed},
        {"a line at the limit", longest + "\r\n", {longest}, IoStatus::kClosed},
        {"a line one past the limit",
         "200 a\r\n" + longest + "x\r\n",
         {"200 a"},
         IoStatus::kTooLong},
        {"no line end at all", std::string(kMaxAnswerLine + 1, 'y'), {}, IoStatus::kTooLong},
    };
    for (const auto& c : cases) {
        // The same bytes must give the same lines and the same end however they arrive, so each
        // case runs once in one write and once with an exchange after each byte.
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ", whole"));
            Pair pair;
            std::vector<std::string> lines;
            std::string line;
            IoStatus status = IoStatus::kReady;
            if (bytewise) {
                for (char byte : c.input) {
                    pair.say(std::string(1, byte));
                    status = pair.connection->exchange(2000);
                    // The connection has ended here; the rest of the input is not sent, and
                    // readAll is skipped below so that this status is the one compared.
                    if (status != IoStatus::kReady) break;
                    while (pair.connection->takeLine(line)) lines.push_back(line);
                }
            } else {
                pair.say(c.input);
            }
            // What was written stays readable after the close; the reader gets it first and then
            // the end of the stream, without which readAll would have nothing to stop it in the
            // cases that expect kClosed.
            close(pair.peer);
            pair.peer = -1;
            if (status == IoStatus::kReady) status = readAll(*pair.connection, lines);
            EXPECT_EQ(lines, c.lines);
            EXPECT_EQ(status, c.end) << pair.connection->reason();
        }
    }
}

TEST(TcpConnection, EndlessLineStopsAtTheLimit) {
    Pair pair;
    // The peer would send 10 MB; the reader stops long before.
    std::thread flood([fd = pair.peer] {
        const std::string chunk(65536, 'z');
        for (int i = 0; i < 160; ++i) {
            // Without MSG_NOSIGNAL a send after the reader has closed would raise SIGPIPE and end
            // the whole test program.
            if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        }
        shutdown(fd, SHUT_WR);
    });
    std::vector<std::string> lines;
    EXPECT_EQ(readAll(*pair.connection, lines), IoStatus::kTooLong);
    EXPECT_EQ(pair.connection->reason(), "answer line longer than 8192 bytes");
    // Has to come before the join: the thread may be blocked in send on a full buffer, and with
    // nobody reading it would stay there for good.
    pair.connection->close();  // the flood's sends fail from here on
    flood.join();
    EXPECT_TRUE(lines.empty());
}

TEST(TcpConnection, WritingAndReadingAtOnceNeverStall) {
    // The peer answers 2 MB before it reads anything, as a server that
    // answers each command of a long pipeline does; the connection has
    // 8 MB to send meanwhile. Neither side's buffers hold that much.
    Pair pair;
    const size_t toSend = 8u << 20;
    const std::string answer = "239 <some-id@example.org>\r\n";
    // Rounded down to whole answers: 2097152 / 27 bytes gives 77672 of them, 2097144 bytes in all.
    const size_t answers = (2u << 20) / answer.size();
    // Written by the peer thread without a lock; it is read here after the join, which makes that
    // safe.
    size_t peerGot = 0;
    std::thread peer([&, fd = pair.peer] {
        std::string all;
        for (size_t i = 0; i < answers; ++i) all += answer;
        size_t done = 0;
        while (done < all.size()) {
            ssize_t n = send(fd, all.data() + done, all.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
        char buf[65536];
        while (peerGot < toSend) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            peerGot += static_cast<size_t>(n);
        }
    });
    pair.connection->send(std::string(toSend, 'a'));
    size_t lines = 0;
    std::string line;
    // Both conditions are needed: leaving after the last answer would keep unsent bytes back, and
    // the peer, still waiting for the rest of its 8 MB, would never let the join return.
    while (lines < answers || pair.connection->unsent() > 0) {
        while (pair.connection->takeLine(line)) ++lines;
        IoStatus status = pair.connection->exchange(5000);
        if (status != IoStatus::kReady) {
            ADD_FAILURE() << "stalled: " << pair.connection->reason();
            break;
        }
    }
    peer.join();
    EXPECT_EQ(lines, answers);
    EXPECT_EQ(peerGot, toSend);
}

TEST(TcpConnection, ConnectsOverIpv4AndIpv6) {
    const struct {
        int family;
        const char* host;
    } cases[] = {
        {AF_INET, "127.0.0.1"}, {AF_INET, "localhost"}, {AF_INET6, "[::1]"}, {AF_INET6, "::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        int listener = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so bind picks a free one and tests running side by side do not
        // collide; getsockname below tells which.
        sockaddr_storage address = {};
        socklen_t length;
        if (c.family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        }
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            if (listener >= 0) close(listener);
            if (c.family == AF_INET6) continue;  // no IPv6 on this machine
            FAIL() << "cannot listen";
        }
        // From here the kernel completes connections by itself, which lets this single thread
        // connect first and accept afterwards.
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        uint16_t port =
            ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        std::string reason;
        auto connection = TcpConnection::connectTo(c.host, port, 2, reason);
        ASSERT_TRUE(connection) << reason;
        int accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        ASSERT_EQ(write(accepted, "200 hi\r\n", 8), 8);
        std::string line;
        // The 8 bytes may not be there yet, or may come in pieces, so exchange is repeated until a
        // whole line can be taken.
        while (!connection->takeLine(line)) {
            ASSERT_EQ(connection->exchange(2000), IoStatus::kReady);
        }
        EXPECT_EQ(line, "200 hi");
        close(accepted);
        close(listener);
    }
}

}  // namespace
}  // namespace tanvik

// A TCP connection to a server that answers in lines (NNTP): connecting
// with a time limit, output queued and written as the peer takes it, answer
// lines read with a length limit. Both directions move in one poll loop, so
// a peer that answers while a long stretch of output is still going out
// never stalls the exchange.
//
// Nothing here logs: failures come back as a status and a reason text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tanvik {

// The longest answer line taken (its line end included). A longer one ends
// the connection: nothing past this is buffered.
constexpr size_t kMaxAnswerLine = 8192;

enum class IoStatus {
    kReady,        // something moved, or a complete line is waiting
    kIdle,         // nothing moved within the wait
    kClosed,       // the peer closed the connection
    kBroken,       // a reset or another socket error
    kTooLong,      // an answer line longer than kMaxAnswerLine
    kInterrupted,  // a signal of the run arrived
};

class TcpConnection {
  public:
    // Connects to `host` (a name or an IPv4 or IPv6 address, brackets
    // allowed) on `port`, trying each address the resolver gives for at
    // most `timeoutSeconds`. Null with `reason` set when none answers.
    static std::unique_ptr<TcpConnection> connectTo(const std::string& host, uint16_t port,
                                                    int timeoutSeconds, std::string& reason);

    // Takes over a connected stream socket (for tests: one end of a
    // socketpair); it is made non-blocking and not inherited by children.
    explicit TcpConnection(int fd);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Queues bytes to be written by the next exchanges.
    void send(std::string_view bytes);
    // Bytes queued and not yet written.
    size_t unsent() const { return output_.size() - outputDone_; }

    // Takes the next complete line (its LF and a CR before it taken off)
    // from what has been read; false when there is none yet.
    bool takeLine(std::string& line);

    // One round of the loop: waits at most `waitMs` (0: not at all) until
    // queued output can be written or input has come, and moves what it
    // can. kReady when a line is waiting or bytes moved; kIdle when the
    // wait ended with nothing; the rest end the connection for good (every
    // later call gives the same status) with reason() telling why. Lines
    // that came before a failure can still be taken.
    IoStatus exchange(int waitMs);

    // True while nothing has come that was not asked for: no unread input,
    // the peer has not closed, no error. A server that drops an idle
    // connection shows here before anything is written into it.
    bool quietAndOpen() const;

    // Why the connection ended ("connection closed by the server", ...).
    const std::string& reason() const { return reason_; }

    // Closes the socket; later exchanges report kClosed.
    void close();

  private:
    IoStatus fail(IoStatus status, std::string reason);
    bool writeSome();
    bool readSome();
    bool hasLine() const;

    int fd_ = -1;
    std::string output_;
    size_t outputDone_ = 0;
    std::string input_;
    size_t inputDone_ = 0;
    bool peerClosed_ = false;
    IoStatus failed_ = IoStatus::kReady;
    std::string reason_;
};

}  // namespace tanvik

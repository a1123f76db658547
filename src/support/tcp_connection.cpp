/*
 * Carries a line-based exchange over one non-blocking TCP socket. send() only queues bytes;
 * exchange() waits once, then writes what the socket takes and reads one chunk, and takeLine()
 * hands out the whole lines received. The first failure is kept in failed_ with its reason and
 * makes later sends do nothing, yet lines that arrived before it are normally still delivered.
 * Waits hold the run's signals back until ppoll starts, so a signal ends a connect or an exchange
 * instead of being missed.
 */
#include "support/tcp_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

#include "support/signals.h"

namespace tanvik {

namespace {

// One read takes at most this much; the lines in it are handled before the
// next read, so the input held stays near one chunk and one answer line.
constexpr size_t kReadChunk = 16384;
// Written prefixes of the output are dropped once they pass this.
constexpr size_t kOutputCompact = 1 << 20;

// Waits for `events` on `fd` for at most `waitMs` (negative: no limit).
// Returns what ppoll returns; a signal of the run gives -1 with EINTR,
// also when it arrived before the wait.
int waitFor(int fd, short events, int waitMs, short& revents) {
    // Held before the check: a signal landing between pendingSignal() and ppoll stays blocked
    // until ppoll swaps in the previous mask, and then ends the wait.
    HeldSignals held;
    if (pendingSignal() != 0) {
        errno = EINTR;
        return -1;
    }
    // 1500 ms becomes 1 s and 500000000 ns. For a negative waitMs this value is meaningless, and
    // ppoll gets a null pointer instead.
    struct timespec limit = {waitMs / 1000, (waitMs % 1000) * 1000000L};
    struct pollfd p = {fd, events, 0};
    int ready = ::ppoll(&p, 1, waitMs < 0 ? nullptr : &limit, &held.previous);
    revents = p.revents;
    return ready;
}

std::string systemError(int error) {
    return std::strerror(error);
}

std::string hostAndPort(const std::string& host, uint16_t port) {
    // Only an IPv6 literal contains a colon; brackets keep its colons apart from the port's, as in
    // "[::1]:119".
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Connects one socket to `address`: the descriptor, or -1 with `reason` set.
int connectOne(const struct addrinfo& address, int timeoutSeconds, const std::string& where,
               std::string& reason) {
    // Non-blocking from the start, so connect returns at once with EINPROGRESS and the wait below
    // can be bounded and interrupted.
    int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      address.ai_protocol);
    if (fd < 0) {
        reason = "cannot connect to " + where + ": " + systemError(errno);
        return -1;
    }
    int error = 0;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            short revents = 0;
            int ready = waitFor(fd, POLLOUT, timeoutSeconds * 1000, revents);
            if (ready == 0) {
                reason = "no connection to " + where + " within " + std::to_string(timeoutSeconds) +
                         " seconds";
                ::close(fd);
                return -1;
            }
            if (ready < 0) {
                error = errno;
            } else {
                // Writable only means that the attempt has ended. SO_ERROR tells how, replacing
                // EINPROGRESS with 0 on success or with the real cause.
                socklen_t length = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            }
        }
    }
    if (error != 0) {
        // connectTo compares this exact text to stop trying further addresses, so both places must
        // change together.
        reason = error == EINTR && pendingSignal() != 0
                     ? "interrupted"
                     : "cannot connect to " + where + ": " + systemError(error);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<TcpConnection> TcpConnection::connectTo(const std::string& host, uint16_t port,
                                                        int timeoutSeconds, std::string& reason) {
    std::string name = host;
    // getaddrinfo wants the bare address, so "[::1]" becomes "::1"; hostAndPort puts the brackets
    // back for messages.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    std::string where = hostAndPort(name, port);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int resolved = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        reason = "cannot find the address of " + name + ": " +
                 (resolved == EAI_SYSTEM ? systemError(errno) : ::gai_strerror(resolved));
        return nullptr;
    }
    int fd = -1;
    // Each address gets the full timeout: three silent ones at 30 seconds take 90. The reason left
    // is that of the last failed attempt, and it stays set even if a later address connects, so
    // success shows only in the returned pointer.
    for (struct addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = connectOne(*a, timeoutSeconds, where, reason);
        if (fd < 0 && reason == "interrupted") break;
    }
    ::freeaddrinfo(found);
    if (fd < 0) return nullptr;
    // Commands and articles go out as soon as they are whole; waiting to
    // fill a segment would only add a delayed acknowledgement per answer.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return std::make_unique<TcpConnection>(fd);
}

// Takes over the descriptor, which the destructor closes. Non-blocking mode is set here for a
// descriptor from any source, because writeSome relies on EAGAIN to leave its loop.
TcpConnection::TcpConnection(int fd) : fd_(fd) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
}

TcpConnection::~TcpConnection() {
    close();
}

// May be called repeatedly. An earlier failure keeps its status and reason, and received lines can
// still be taken.
void TcpConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (failed_ == IoStatus::kReady) {
        failed_ = IoStatus::kClosed;
        reason_ = "connection closed";
    }
}

void TcpConnection::send(std::string_view bytes) {
    if (failed_ != IoStatus::kReady) return;
    // Erasing moves the unsent rest, so it waits until the sent part is the larger one: with 1.5
    // MiB sent of 2 MiB, 0.5 MiB moves; with 1.5 of 4, nothing is erased yet.
    if (outputDone_ > kOutputCompact && outputDone_ * 2 > output_.size()) {
        output_.erase(0, outputDone_);
        outputDone_ = 0;
    }
    output_.append(bytes);
}

bool TcpConnection::hasLine() const {
    return std::memchr(input_.data() + inputDone_, '\n', input_.size() - inputDone_) != nullptr;
}

bool TcpConnection::takeLine(std::string& line) {
    const char* start = input_.data() + inputDone_;
    size_t left = input_.size() - inputDone_;
    const char* end = static_cast<const char*>(std::memchr(start, '\n', left));
    if (end == nullptr) return false;
    size_t length = static_cast<size_t>(end - start) + 1;
    // The limit counts the line end too. An overlong line empties the whole input, so takeLine can
    // return false right after hasLine returned true.
    if (length > kMaxAnswerLine) {
        fail(IoStatus::kTooLong,
             "answer line longer than " + std::to_string(kMaxAnswerLine) + " bytes");
        input_.clear();
        inputDone_ = 0;
        return false;
    }
    // "200 ok\r\n" has length 8; dropping the line feed leaves 7, and the carriage return 6. A
    // bare line feed gives an empty line and still returns true.
    size_t keep = length - 1;
    if (keep > 0 && start[keep - 1] == '\r') --keep;
    line.assign(start, keep);
    inputDone_ += length;
    if (inputDone_ == input_.size()) {
        input_.clear();
        inputDone_ = 0;
    }
    return true;
}

// The first failure wins: the status returned is the stored one, which may differ from the
// argument. Input is left alone so that its lines can still be taken.
IoStatus TcpConnection::fail(IoStatus status, std::string reason) {
    if (failed_ == IoStatus::kReady) {
        failed_ = status;
        reason_ = std::move(reason);
        output_.clear();
        outputDone_ = 0;
    }
    return failed_;
}

bool TcpConnection::writeSome() {
    while (unsent() > 0) {
        ssize_t n = ::send(fd_, output_.data() + outputDone_, unsent(), MSG_NOSIGNAL);
        if (n > 0) {
            outputDone_ += static_cast<size_t>(n);
            written_ += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        // Saved first, since readSome overwrites errno. If that read fails itself, its reason is
        // the one kept.
        int error = errno;
        // The server may have said why before it went: read what is there,
        // so that its last answer can still be taken.
        readSome();
        if (peerClosed_) return fail(IoStatus::kClosed, "connection closed by the server"), false;
        fail(IoStatus::kBroken, "connection lost: " + systemError(error));
        return false;
    }
    if (unsent() == 0) {
        output_.clear();
        outputDone_ = 0;
    }
    return true;
}

// True means that the connection has not failed, not that bytes came. End of stream only sets
// peerClosed_, so exchange can deliver the remaining lines before reporting it.
bool TcpConnection::readSome() {
    if (peerClosed_) return true;
    if (inputDone_ > 0) {
        input_.erase(0, inputDone_);
        inputDone_ = 0;
    }
    size_t old = input_.size();
    input_.resize(old + kReadChunk);
    ssize_t n = ::recv(fd_, input_.data() + old, kReadChunk, 0);
    input_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n == 0) {
        peerClosed_ = true;
        return true;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        fail(IoStatus::kBroken, "connection lost: " + systemError(errno));
        return false;
    }
    // The part after the last line end is an answer still coming: it may
    // not grow past the limit.
    const void* last = ::memrchr(input_.data(), '\n', input_.size());
    // For "215 a\r\n22", 9 bytes with the line feed at index 6, the partial line is 9 - 6 - 1 = 2
    // bytes.
    size_t partial = last == nullptr
                         ? input_.size()
                         : input_.size() - (static_cast<const char*>(last) - input_.data()) - 1;
    if (partial > kMaxAnswerLine) {
        // Cuts off only the unfinished line; the whole lines before it remain to be taken.
        input_.resize(input_.size() - partial);
        fail(IoStatus::kTooLong,
             "answer line longer than " + std::to_string(kMaxAnswerLine) + " bytes");
        return false;
    }
    return true;
}

bool TcpConnection::quietAndOpen() const {
    if (fd_ < 0 || failed_ != IoStatus::kReady || peerClosed_ || inputDone_ < input_.size()) {
        return false;
    }
    struct pollfd p = {fd_, POLLIN, 0};
    // Zero means nothing is waiting. Unread data, a hang-up or a failed poll all give another
    // value and so count as not quiet.
    return ::poll(&p, 1, 0) == 0;
}

// Performs one step at most, so kReady does not promise a line: the caller tries takeLine and
// calls again. Buffered lines come before any stored failure.
IoStatus TcpConnection::exchange(int waitMs) {
    if (hasLine()) return IoStatus::kReady;
    if (failed_ != IoStatus::kReady) return failed_;
    if (peerClosed_) return fail(IoStatus::kClosed, "connection closed by the server");
    // POLLOUT is asked for only with output pending; an idle socket is nearly always writable and
    // would end each wait at once.
    short events = POLLIN | (unsent() > 0 ? POLLOUT : 0);
    short revents = 0;
    int ready = waitFor(fd_, events, waitMs, revents);
    if (ready == 0) return IoStatus::kIdle;
    if (ready < 0) {
        if (errno != EINTR)
            return fail(IoStatus::kBroken, "connection lost: " + systemError(errno));
        if (pendingSignal() != 0) return fail(IoStatus::kInterrupted, "interrupted");
        return IoStatus::kReady;  // another signal: the caller simply goes on
    }
    // Errors and hang-ups are reported unasked and lead into the write or read, whose own result
    // gives the cause. A failed write has already tried reading, so the second read is skipped.
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) && unsent() > 0) writeSome();
    if (failed_ == IoStatus::kReady && (revents & (POLLIN | POLLERR | POLLHUP))) readSome();
    if (hasLine()) return IoStatus::kReady;
    if (failed_ != IoStatus::kReady) return failed_;
    // Checked after hasLine, so whole lines go out first; a last piece without a line end is never
    // delivered.
    if (peerClosed_) return fail(IoStatus::kClosed, "connection closed by the server");
    return IoStatus::kReady;
}

}  // namespace tanvik

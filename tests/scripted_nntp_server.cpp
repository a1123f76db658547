/*
 * Runs the whole server on one background thread: it accepts a connection, serves it to its end
 * and only then takes the next. For each command line the handler is asked first and the default
 * answer fills in, with a second round for an article that POST or IHAVE invited. The test's own
 * thread shares the recorded lists, the greeting and the handler with it, all under one mutex. A
 * pipe sits in each poll beside the socket, so that the destructor can end a wait that has no time
 * limit.
 */
#include "scripted_nntp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tanvik::test {

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Matches whole words without regard to case: "post" and "POST x" are POST, "POSTING" is not,
// because the byte after the word must be a blank or the end.
bool commandIs(const std::string& line, const char* word) {
    size_t n = std::strlen(word);
    if (line.size() < n) return false;
    if (line.size() > n && line[n] != ' ') return false;
    return strncasecmp(line.c_str(), word, n) == 0;
}

std::string secondWord(const std::string& line) {
    size_t start = line.find(' ');
    if (start == std::string::npos) return "";
    size_t end = line.find(' ', start + 1);
    return line.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

}  // namespace

ScriptedNntpServer::ScriptedNntpServer() : greeting_{"200 scripted server ready"} {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one, for port().
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int pipeFds[2];
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("scripted NNTP server: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // Started last, since run() uses the listening socket and the pipe at once.
    thread_ = std::thread([this] { run(); });
}

ScriptedNntpServer::~ScriptedNntpServer() {
    // Set before the byte is written, so that the woken thread finds it. The byte is not read by
    // anyone: the pipe stays readable and later polls return at once too.
    stop_ = true;
    char byte = 0;
    (void)!::write(wakeWrite_, &byte, 1);
    // The thread must be gone before the descriptors are closed, or it could poll a number that
    // already belongs to something else.
    thread_.join();
    ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void ScriptedNntpServer::greeting(NntpAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    greeting_ = std::move(answer);
}

void ScriptedNntpServer::answer(NntpHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<std::string> ScriptedNntpServer::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<std::string> ScriptedNntpServer::articles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return articles_;
}

std::string ScriptedNntpServer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

int ScriptedNntpServer::connectionsEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionsEnded_;
}

int ScriptedNntpServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// Waits until `fd` is readable (true), the server stops or `ms` passes
// (false; a negative `ms` waits without limit).
bool ScriptedNntpServer::waitReadable(int fd, int ms) {
    struct pollfd p[2] = {{wakeRead_, POLLIN, 0}, {fd, POLLIN, 0}};
    // Without a descriptor only the pipe is watched, which makes this a sleep that can be
    // interrupted. The result is then false for both the end of the time and a stop, so the caller
    // has to look at stop_.
    int count = fd < 0 ? 1 : 2;
    for (;;) {
        int ready = ::poll(p, count, ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || stop_ || (p[0].revents != 0)) return false;
        // A hang-up or an error counts as readable too; the recv that follows reports it.
        return count == 2 && p[1].revents != 0;
    }
}

bool ScriptedNntpServer::sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE could end the
        // whole test program.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // The socket does not block, so a client that reads slowly gives EAGAIN. The wait watches
        // the pipe as well, so such a client cannot hold up the destructor.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd p[2] = {{wakeRead_, POLLIN, 0}, {fd, POLLOUT, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
            if (stop_ || p[0].revents != 0) return false;
            continue;
        }
        return false;  // the client went away
    }
    return true;
}

// Reads one line ended by LF into `line` (CR LF or LF taken off); false
// when the client closed or the server stops.
bool ScriptedNntpServer::readLine(int fd, std::string& buffer, std::string& line) {
    for (;;) {
        // One recv may bring several lines. What follows the first LF stays in `buffer` for the
        // next call: "CHECK <a>\r\nCHECK <b>\r\n" serves two calls without a second read.
        size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            line = buffer.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            buffer.erase(0, end + 1);
            return true;
        }
        if (!waitReadable(fd, -1)) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(chunk, static_cast<size_t>(n));
    }
}

NntpAnswer ScriptedNntpServer::defaultAnswer(const NntpExchange& x, bool& wantArticle) const {
    const std::string& c = x.command;
    wantArticle = false;
    if (commandIs(c, "MODE READER")) return {"200 reader mode, posting allowed"};
    if (commandIs(c, "MODE STREAM")) return {"203 streaming permitted"};
    if (startsWith(c, "AUTHINFO USER")) return {"381 password please"};
    if (startsWith(c, "AUTHINFO PASS")) return {"281 welcome"};
    if (commandIs(c, "CAPABILITIES")) {
        // Sending adds CR LF to the first part only, so the raw part carries its own line ends and
        // the closing "." line.
        return {"101 capability list:", 0, "VERSION 2\r\nIHAVE\r\nPOST\r\nSTREAMING\r\n.\r\n"};
    }
    if (commandIs(c, "QUIT")) return {"205 bye", 0, "", true};
    if (commandIs(c, "POST")) {
        // The exchange itself tells the two rounds apart: no article yet means invite it, an
        // article means confirm it.
        wantArticle = x.article == nullptr;
        return {x.article ? "240 article received" : "340 send it"};
    }
    if (commandIs(c, "IHAVE")) {
        wantArticle = x.article == nullptr;
        return {x.article ? "235 article transferred" : "335 send it"};
    }
    if (commandIs(c, "CHECK")) return {"238 " + secondWord(c)};
    if (commandIs(c, "TAKETHIS")) return {"239 " + secondWord(c)};
    return {"500 what?"};
}

void ScriptedNntpServer::run() {
    int number = 0;
    while (!stop_) {
        if (!waitReadable(listenFd_, -1)) break;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            number = ++connections_;
        }
        serve(fd, number);
        ::close(fd);
        // Counted after the close, so a test that sees the number rise knows that the socket is
        // closed.
        std::lock_guard<std::mutex> lock(mutex_);
        ++connectionsEnded_;
    }
}

void ScriptedNntpServer::serve(int fd, int number) {
    std::string buffer;
    // Sends an answer; false when the connection is to end.
    auto give = [&](const NntpAnswer& a) {
        if (a.delayMs > 0 && (waitReadable(-1, a.delayMs) || stop_)) return false;
        if (a.silent) {
            // Nothing more: drain until the client goes.
            std::string ignored;
            // The bytes still go into received(), and the loop ends when the client closes or the
            // server stops.
            while (readLine(fd, buffer, ignored)) {
            }
            return false;
        }
        std::string bytes = a.line.empty() ? "" : a.line + "\r\n";
        bytes += a.raw;
        if (!sendAll(fd, bytes)) return false;
        return !a.close;
    };
    // Reads an article up to its "." line, un-stuffed, lines ended by LF.
    auto readArticle = [&](std::string& article) {
        std::string line;
        article.clear();
        for (;;) {
            if (!readLine(fd, buffer, line)) return false;
            if (line == ".") break;
            // A line starting with a dot travels with a second one: "..sig" is stored as ".sig".
            if (startsWith(line, "..")) line.erase(0, 1);
            article += line;
            article += '\n';
        }
        // Locked only now, because readLine takes the same mutex and would block for ever. An
        // article cut off before its "." line has returned above and is not recorded.
        std::lock_guard<std::mutex> lock(mutex_);
        articles_.push_back(article);
        ++articleCount_;
        return true;
    };
    auto ask = [&](const NntpExchange& x, bool& wantArticle) {
        NntpHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Copied so that it runs without the lock: a handler that calls articles() or
            // commands() would otherwise wait for its own thread.
            handler = handler_;
        }
        NntpAnswer fallback = defaultAnswer(x, wantArticle);
        std::optional<NntpAnswer> chosen;
        if (handler) chosen = handler(x);
        if (!chosen) return fallback;
        // The handler's answer replaces the default's decision. If it refuses POST with 440, no
        // article follows and the next line must be read as a command; with 340 the article is
        // read.
        wantArticle = x.article == nullptr &&
                      ((commandIs(x.command, "POST") && startsWith(chosen->line, "340")) ||
                       (commandIs(x.command, "IHAVE") && startsWith(chosen->line, "335")));
        return *chosen;
    };

    NntpAnswer hello;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hello = greeting_;
    }
    if (!give(hello)) return;
    std::string line;
    while (readLine(fd, buffer, line)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(line);
        }
        NntpExchange x;
        x.connection = number;
        x.command = line;
        std::string article;
        // The client sends this article without waiting for an answer, so it is read first; its
        // lines would otherwise be taken for commands.
        if (commandIs(line, "TAKETHIS")) {
            if (!readArticle(article)) return;
            x.article = &article;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            x.articleNumber = articleCount_;
        }
        bool wantArticle = false;
        NntpAnswer a = ask(x, wantArticle);
        if (!give(a)) return;
        if (!wantArticle) continue;
        if (!readArticle(article)) return;
        x.article = &article;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            x.articleNumber = articleCount_;
        }
        if (!give(ask(x, wantArticle))) return;
    }
}

}  // namespace tanvik::test

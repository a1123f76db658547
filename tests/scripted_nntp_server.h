// A scripted NNTP server for tests: a thread listening on 127.0.0.1 (a
// free port), serving one connection after the other, answering each
// command as the test says and recording what it got.
//
//   ScriptedNntpServer server;                    // answers like a willing server
//   server.answer([](const NntpExchange& x) -> std::optional<NntpAnswer> {
//       if (x.article && x.article->find("Subject: bad") != std::string::npos)
//           return NntpAnswer{"441 refused"};
//       return std::nullopt;                        // the default answer
//   });
//   ... NNTPSERVER 127.0.0.1:<server.port()> ...
//   server.articles();                             // what came, un-stuffed
//
// The default answers: greeting 200; MODE READER 200; AUTHINFO USER 381,
// AUTHINFO PASS 281; CAPABILITIES 101 with IHAVE and STREAMING (and POST);
// MODE STREAM 203; POST 340 then 240; IHAVE 335 then 235; CHECK 238 <id>;
// TAKETHIS 239 <id>; QUIT 205 and the end of the connection; anything else
// 500. After a POST or IHAVE answered with 340 or 335 the server reads the
// article (up to the "." line) and asks the handler again with the article
// set; TAKETHIS is asked once, with its article.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tanvik::test {

// One thing the server answers.
struct NntpAnswer {
    NntpAnswer() = default;
    NntpAnswer(std::string line, int delayMs = 0, std::string raw = "", bool close = false,
               bool silent = false)
        : line(std::move(line)),
          delayMs(delayMs),
          raw(std::move(raw)),
          close(close),
          silent(silent) {}

    std::string line;     // sent with CR LF added; empty: no line
    int delayMs = 0;      // waited before sending anything
    std::string raw;      // sent after `line` as it stands (garbage, half a line, ...)
    bool close = false;   // the connection is closed after sending
    bool silent = false;  // nothing is sent; the server waits until the client goes
};

// What the handler is asked about.
struct NntpExchange {
    int connection = 0;                    // 1 for the first connection, and so on
    std::string command;                   // the command line, CR LF taken off
    const std::string* article = nullptr;  // with the article: un-stuffed, lines ended by LF
    int articleNumber = 0;  // articles received so far on all connections, this one included
};

using NntpHandler = std::function<std::optional<NntpAnswer>(const NntpExchange&)>;

class ScriptedNntpServer {
  public:
    ScriptedNntpServer();
    // Closes the connection in service and the listening socket, and waits
    // for the thread.
    ~ScriptedNntpServer();
    ScriptedNntpServer(const ScriptedNntpServer&) = delete;
    ScriptedNntpServer& operator=(const ScriptedNntpServer&) = delete;

    int port() const { return port_; }

    // Set before a client connects: the greeting of every connection (the
    // default is NntpAnswer{"200 scripted server ready"}).
    void greeting(NntpAnswer answer);
    // Set before a client connects: the answers that differ from the
    // default (the handler runs on the server's thread).
    void answer(NntpHandler handler);

    // What came in, in order, over all connections.
    std::vector<std::string> commands() const;  // command lines (article lines not included)
    std::vector<std::string> articles() const;  // un-stuffed, lines ended by LF
    std::string received() const;               // every byte, as it came
    int connections() const;                    // accepted so far
    int connectionsEnded() const;               // served to their end (either side closed)

  private:
    void run();
    void serve(int fd, int number);
    bool waitReadable(int fd, int ms);
    bool sendAll(int fd, const std::string& bytes);
    bool readLine(int fd, std::string& buffer, std::string& line);
    NntpAnswer defaultAnswer(const NntpExchange& exchange, bool& wantArticle) const;

    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    NntpAnswer greeting_;
    NntpHandler handler_;
    std::vector<std::string> commands_;
    std::vector<std::string> articles_;
    std::string received_;
    int connections_ = 0;
    int connectionsEnded_ = 0;
    int articleCount_ = 0;
    std::thread thread_;
};

}  // namespace tanvik::test

// A private INN news server for one test: its own inn.conf, history,
// spool, logs and outgoing feed under a directory of the test's scratch
// directory, listening on a free port of 127.0.0.1, run as the news user
// like a system INN. No system-wide INN file is changed and no system
// service is touched; the programs are the installed ones.
//
// While the server lives, INNCONF (and HOME, where inews leaves
// dead.article) point into the instance in the test process's
// environment, so every INN program the test starts, directly or through
// tanvik, works on this instance.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "peer_support.h"

namespace tanvik::test {

class PrivateInn {
  public:
    // The outgoing UUCP-style feed that every accepted article goes to.
    static constexpr const char* kFeed = "uucp";

    // Why INN cannot run here, "" when it can.
    static std::string unavailable();

    // Lays out the instance under `dir` (created; its parents must let the
    // news user pass) with the newsgroups `groups`, starts innd and waits
    // until it answers. Throws when it does not start; nothing is left
    // running then.
    PrivateInn(const std::string& dir, const std::vector<std::string>& groups);
    // Shuts innd down and waits for it to end.
    ~PrivateInn();
    PrivateInn(const PrivateInn&) = delete;
    PrivateInn& operator=(const PrivateInn&) = delete;

    int port() const { return port_; }
    const std::string& configFile() const { return configFile_; }

    // An INEWS command line that posts to this server.
    std::string inewsCommand() const;

    // The storage token of the article with this Message-ID, "" when the
    // server has none (asked of the history with grephistory).
    std::string tokenOf(const std::string& messageId) const;
    // The article as the server stored it (sm), "" when it has none.
    std::string storedArticle(const std::string& messageId) const;

    // Flushes the outgoing feed and makes one rnews batch of everything
    // queued on it with batcher, as send-uucp does.
    std::string takeFeedBatch() const;

    // The server's error log and the output of innd, for failure messages.
    std::string diagnostics() const;

  private:
    void layOut(const std::vector<std::string>& groups);
    void writeInnConf() const;
    bool start(std::string& why);
    void stop();

    std::string dir_;
    std::string configFile_;
    std::string pathHost_;  // this instance's own name, in its greeting
    int port_ = 0;
    pid_t pid_ = -1;
    EnvOverride innconf_;
    EnvOverride home_;
};

}  // namespace tanvik::test

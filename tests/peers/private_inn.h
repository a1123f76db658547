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

    // innd's own states, as the sysop (or INN's nightly expire) sets them
    // with ctlinnd: throttled (new connections get "400 REASON"), paused
    // (feed commands get "436 REASON"), and running again. Each throws when
    // ctlinnd fails.
    void throttle(const std::string& reason) const;
    void pause(const std::string& reason) const;
    void go(const std::string& reason) const;

    // Shuts innd down (nothing listens on the port then) and starts it
    // again on the same port, spool and history. Reader sessions that nnrpd
    // holds live on through the stop: what they take is spooled.
    void stopServer();
    void startServer();
    bool running() const { return pid_ > 0; }

    // Creates the newsgroup `group` (ctlinnd newgroup).
    void addGroup(const std::string& group) const;
    // From now on nnrpd lets a reader post only after AUTHINFO USER `user`
    // PASS `pass` (ckpasswd with a password file of the instance's).
    void requireLogin(const std::string& user, const std::string& pass) const;

    // Feeds the articles that nnrpd spooled while innd did not take them
    // (rnews -U, as INN's news.daily does); throws when rnews fails.
    void injectSpooled() const;
    // The number of articles nnrpd spooled and nothing has fed in yet.
    int spooledCount() const;

    // The storage token of the article with this Message-ID, "" when the
    // server has none (asked of the history with grephistory). A Message-ID
    // that innd refused is remembered with the token "/dev/null".
    std::string tokenOf(const std::string& messageId) const;
    // Whether the server stored an article under this Message-ID.
    bool holds(const std::string& messageId) const;
    // How many lines of the history file are for this Message-ID.
    int historyEntries(const std::string& messageId) const;
    // Every article stored in `group`, as the spool holds it but with LF
    // line ends.
    std::vector<std::string> articlesIn(const std::string& group) const;
    // The article as the server stored it (sm), "" when it has none.
    std::string storedArticle(const std::string& messageId) const;

    // Flushes the outgoing feed and makes one rnews batch of everything
    // queued on it with batcher, as send-uucp does.
    std::string takeFeedBatch() const;

    // The server's error log and the output of innd, for failure messages.
    std::string diagnostics() const;

  private:
    void layOut(const std::vector<std::string>& groups);
    void ctlinnd(const std::vector<std::string>& args) const;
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

// Helpers of the tests against the real news server and mail transport:
// environment settings for the life of a server, system accounts, running a
// program as another user, and a free local port.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace tanvik::test {

// Sets an environment variable for its lifetime and puts the old value back.
class EnvOverride {
  public:
    EnvOverride(const std::string& name, const std::string& value);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

struct Account {
    uid_t uid;
    gid_t gid;
};

std::optional<Account> findAccount(const std::string& name);

// Hands a directory and everything below it to `account`.
void chownTree(const std::string& path, const Account& account);

bool isExecutable(const std::string& path);

// Why the peer tests cannot run here ("" when they can): a missing program,
// or not being root (the servers run under their own system accounts).
std::string missingPeer(const std::vector<std::string>& programs,
                        const std::vector<std::string>& accounts);

// Runs a program as the system user `user` (its own group and groups).
RunResult runAs(const std::string& user, const std::vector<std::string>& argv,
                const std::string& cwd, const std::string& input = "");

// A TCP port on 127.0.0.1 that nothing listens on at the moment of asking.
int freeLocalPort();

// The first line of what a server on 127.0.0.1:`port` says on connecting,
// or "" when nothing accepts the connection.
std::string greeting(int port);

// An article or mail as a peer stored it: the header fields by name (the
// last of a repeated name, continuation lines unfolded) and the body.
struct RfcMessage {
    std::map<std::string, std::string> headers;
    std::string body;
};

RfcMessage parseRfcMessage(const std::string& message);

}  // namespace tanvik::test

/*
 * These helpers let a test start a real peer under its own system account, talk to it over
 * loopback and read back what it stored. A test first asks missingPeer whether it can run at all,
 * which depends on findAccount and isExecutable. It can then hand directories over with chownTree,
 * start programs through runAs and use greeting to see whether a server answers on a port. Both
 * socket functions build their address with localAddress, so neither leaves the loopback
 * interface.
 */
#include "peer_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tanvik::test {

EnvOverride::EnvOverride(const std::string& name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable leaves old_ empty, and the destructor then unsets it instead of setting it to
    // "". Overrides of the same name must end in reverse order of creation to restore the first
    // value.
    if (const char* old = getenv(name.c_str())) old_ = old;
    setenv(name.c_str(), value.c_str(), 1);
}

EnvOverride::~EnvOverride() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::optional<Account> findAccount(const std::string& name) {
    const passwd* pw = getpwnam(name.c_str());
    if (pw == nullptr) return std::nullopt;
    return Account{pw->pw_uid, pw->pw_gid};
}

void chownTree(const std::string& path, const Account& account) {
    // The iterator below does not yield the starting directory itself, so it is changed here.
    // lchown changes a symbolic link rather than its target, which keeps files outside the tree
    // untouched.
    if (lchown(path.c_str(), account.uid, account.gid) != 0)
        throw std::runtime_error("cannot chown " + path);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (lchown(entry.path().c_str(), account.uid, account.gid) != 0)
            throw std::runtime_error("cannot chown " + entry.path().string());
    }
}

bool isExecutable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

std::string missingPeer(const std::vector<std::string>& programs,
                        const std::vector<std::string>& accounts) {
    for (const std::string& program : programs) {
        if (!isExecutable(program)) return program + " is not installed";
    }
    for (const std::string& account : accounts) {
        if (!findAccount(account)) return "no system account " + account;
    }
    if (!isExecutable("/usr/bin/setpriv")) return "/usr/bin/setpriv is not installed";
    // Root is needed because chownTree gives files away and setpriv switches to another user.
    if (geteuid() != 0) return "the private servers run under system accounts: needs root";
    return "";
}

RunResult runAs(const std::string& user, const std::vector<std::string>& argv,
                const std::string& cwd, const std::string& input) {
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user,
                                     "--init-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return runProgram(full, cwd, input);
}

namespace {

sockaddr_in localAddress(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

int freeLocalPort() {
    // Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one.
    // The socket is closed before returning so that a server can bind the number; nothing reserves
    // it after that.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr = localAddress(0);
    socklen_t length = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

std::string greeting(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in addr = localAddress(port);
    std::string line;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char c;
        pollfd p{fd, POLLIN, 0};
        // A server that accepted the connection greets at once; five seconds
        // is only the bound for one that hangs.
        while (line.size() < 512 && poll(&p, 1, 5000) == 1 && read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        // The array's closing NUL is left out of the write, and its result is ignored since the
        // greeting is already in hand.
        const char quit[] = "QUIT\r\n";
        (void)!write(fd, quit, sizeof quit - 1);
    }
    close(fd);
    return line;
}

RfcMessage parseRfcMessage(const std::string& message) {
    RfcMessage m;
    size_t split = message.find("\n\n");
    // The head keeps the newline of its last field and the body starts after the blank line. With
    // "A: x\n b\n\nhi", split is 7, the head is the first 8 bytes and the body is "hi"; the result
    // has "x b" under "A". Without a blank line everything is head.
    std::string head = message.substr(0, split == std::string::npos ? message.size() : split + 1);
    m.body = split == std::string::npos ? "" : message.substr(split + 2);
    std::string last;
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            m.headers[last] += line;
            continue;
        }
        size_t colon = line.find(':');
        // A line without a colon becomes a name with an empty value.
        last = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        // One blank after the colon separates; further ones belong to the value.
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        m.headers[last] = value;
    }
    return m;
}

}  // namespace tanvik::test

#include "private_inn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tanvik::test {
namespace {

const std::string kBin = "/usr/lib/news/bin/";
const std::string kUser = "news";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Reaps `pid` if it has ended.
bool hasEnded(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Waits up to `limit` for `pid` to end. The limit bounds a hung server; a
// healthy one ends as soon as it has closed its files.
bool waitForEnd(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (hasEnded(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

std::string PrivateInn::unavailable() {
    return missingPeer({kBin + "innd", kBin + "inews", kBin + "ctlinnd", kBin + "makedbz",
                        kBin + "grephistory", kBin + "sm", kBin + "batcher"},
                       {kUser});
}

PrivateInn::PrivateInn(const std::string& dir, const std::vector<std::string>& groups)
    : dir_(dir),
      configFile_(dir + "/etc/inn.conf"),
      innconf_("INNCONF", dir + "/etc/inn.conf"),
      home_("HOME", dir) {
    static int instances = 0;
    pathHost_ =
        "news-" + std::to_string(getpid()) + "-" + std::to_string(++instances) + ".example.org";
    port_ = freeLocalPort();
    layOut(groups);
    std::string why;
    // The port was free when it was picked; another program may take it
    // before innd binds it, so a server that ends at once gets another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            port_ = freeLocalPort();
            writeInnConf();
        }
        if (start(why)) return;
    }
    throw std::runtime_error("innd did not start: " + why + "\n" + diagnostics());
}

PrivateInn::~PrivateInn() {
    stop();
}

void PrivateInn::layOut(const std::vector<std::string>& groups) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_);
    fs::copy("/etc/news", dir_ + "/etc", fs::copy_options::recursive);
    // The copied inn.conf is the system's: replace it before any INN
    // program reads it, or that program would work on the system's files.
    writeInnConf();
    for (const char* sub :
         {"db", "run", "log", "tmp", "http", "spool/articles", "spool/overview",
          "spool/incoming/tmp", "spool/incoming/bad", "spool/outgoing", "spool/archive"}) {
        fs::create_directories(dir_ + "/" + sub);
    }

    writeFile(dir_ + "/etc/newsfeeds", "ME:*::\n" + std::string(kFeed) + ":*:Tf,Wnb:\n");
    writeFile(dir_ + "/etc/incoming.conf",
              "peer ME {\n  hostname: \"localhost, 127.0.0.1, ::1\"\n}\n");
    writeFile(dir_ + "/etc/readers.conf",
              "auth \"local\" {\n  hosts: \"localhost, 127.0.0.1, ::1, stdin\"\n"
              "  default: \"<local>\"\n}\n"
              "access \"local\" {\n  users: \"<local>\"\n  newsgroups: \"*\"\n"
              "  access: RPA\n}\n");
    writeFile(dir_ + "/etc/storage.conf", "method tradspool {\n  newsgroups: *\n  class: 0\n}\n");

    std::string active =
        "control 0000000000 0000000001 n\n"
        "control.cancel 0000000000 0000000001 n\n"
        "junk 0000000000 0000000001 n\n";
    std::string newsgroups;
    for (const std::string& g : groups) {
        active += g + " 0000000000 0000000001 y\n";
        newsgroups += g + "\tTest group " + g + ".\n";
    }
    writeFile(dir_ + "/db/active", active);
    writeFile(dir_ + "/db/newsgroups", newsgroups);
    writeFile(dir_ + "/db/history", "");

    chownTree(dir_, *findAccount(kUser));
    RunResult dbz = runAs(kUser, {kBin + "makedbz", "-i", "-o"}, dir_ + "/db");
    if (dbz.exitCode != 0) throw std::runtime_error("makedbz failed: " + dbz.out + dbz.err);
}

void PrivateInn::writeInnConf() const {
    const std::string& d = dir_;
    std::string conf =
        "organization: \"TANVIK test server\"\n"
        "pathhost: " +
        pathHost_ +
        "\n"
        "domain: example.org\n"
        "server: 127.0.0.1\n"
        "port: " +
        std::to_string(port_) +
        "\n"
        "bindaddress: 127.0.0.1\n"
        "mta: \"/bin/false %s\"\n"
        "ovmethod: tradindexed\n"
        "hismethod: hisv6\n"
        "status: 0\n"
        "timer: 0\n"
        // nnrpd drops every reader (and inews) above a load average of 16
        // by default: a busy build machine must not fail the tests.
        "nnrpdloadlimit: 0\n"
        "pathnews: /usr/lib/news\n"
        "pathbin: /usr/lib/news/bin\n"
        "pathcontrol: /usr/lib/news/bin/control\n"
        "pathfilter: " +
        d + "/etc/filter\npathetc: " + d + "/etc\npathdb: " + d + "/db\npathrun: " + d +
        "/run\npathlog: " + d + "/log\npathtmp: " + d + "/tmp\npathhttp: " + d +
        "/http\npathspool: " + d + "/spool\npatharticles: " + d +
        "/spool/articles\npathoverview: " + d + "/spool/overview\npathincoming: " + d +
        "/spool/incoming\npathoutgoing: " + d + "/spool/outgoing\npatharchive: " + d +
        "/spool/archive\n";
    writeFile(configFile_, conf);
}

bool PrivateInn::start(std::string& why) {
    std::string out = dir_ + "/log/innd.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    // innd stays in the foreground as our child; should the test process
    // die, the parent-death signal ends it too.
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--reuid=" + kUser,
                                     "--regid=" + kUser,
                                     "--init-groups",
                                     "--pdeathsig=TERM",
                                     kBin + "innd",
                                     "-f"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        why = "cannot start innd";
        return false;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (hasEnded(pid_)) {
            pid_ = -1;
            why = "innd ended at once";
            return false;
        }
        // Another test's server may hold the port for a moment: only our
        // own path host in the greeting shows that ours is answering.
        std::string hello = greeting(port_);
        if (hello.rfind("200 " + pathHost_ + " ", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "innd does not answer on port " + std::to_string(port_);
    stop();
    return false;
}

void PrivateInn::stop() {
    if (pid_ <= 0) return;
    runProgram({kBin + "ctlinnd", "-s", "shutdown", "test over"}, dir_);
    if (!waitForEnd(pid_, std::chrono::seconds(30))) {
        kill(pid_, SIGKILL);
        waitForEnd(pid_, std::chrono::seconds(30));
    }
    pid_ = -1;
}

void PrivateInn::ctlinnd(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kBin + "ctlinnd", "-s"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = runProgram(argv, dir_);
    if (r.exitCode != 0) {
        throw std::runtime_error("ctlinnd " + args.front() + " failed: " + r.out + r.err);
    }
}

void PrivateInn::throttle(const std::string& reason) const {
    ctlinnd({"throttle", reason});
}

void PrivateInn::pause(const std::string& reason) const {
    ctlinnd({"pause", reason});
}

void PrivateInn::go(const std::string& reason) const {
    ctlinnd({"go", reason});
}

void PrivateInn::stopServer() {
    stop();
}

void PrivateInn::startServer() {
    if (pid_ > 0) return;
    std::string why;
    // The same port as before: a gateway configured for it must find the
    // server there again.
    if (!start(why))
        throw std::runtime_error("innd did not start again: " + why + "\n" + diagnostics());
}

void PrivateInn::addGroup(const std::string& group) const {
    ctlinnd({"newgroup", group, "y"});
}

void PrivateInn::requireLogin(const std::string& user, const std::string& pass) const {
    RunResult hash = runProgram({"openssl", "passwd", "-6", "-stdin"}, dir_, pass + "\n");
    if (hash.exitCode != 0) throw std::runtime_error("openssl passwd failed: " + hash.err);
    std::string file = dir_ + "/etc/nntp.passwd";
    writeFile(file, user + ":" + trimmed(hash.out) + "\n");
    // nnrpd reads readers.conf afresh for every connection.
    writeFile(dir_ + "/etc/readers.conf",
              "auth \"login\" {\n  hosts: \"localhost, 127.0.0.1, ::1\"\n  auth: \"ckpasswd -f " +
                  file + "\"\n}\naccess \"login\" {\n  users: \"" + user +
                  "\"\n  newsgroups: \"*\"\n  access: RPA\n}\n");
    chownTree(dir_ + "/etc", *findAccount(kUser));
}

void PrivateInn::injectSpooled() const {
    RunResult r = runAs(kUser, {kBin + "rnews", "-U"}, dir_);
    if (r.exitCode != 0) throw std::runtime_error("rnews -U failed: " + r.out + r.err);
}

int PrivateInn::spooledCount() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/spool/incoming")) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') ++n;
    }
    return n;
}

std::string PrivateInn::inewsCommand() const {
    // -h: the input is a whole article; -S: no .signature; -O: no
    // Organization of the server's for an article that names none.
    return kBin + "inews -h -S -O -p " + std::to_string(port_);
}

std::string PrivateInn::tokenOf(const std::string& messageId) const {
    RunResult r = runProgram({kBin + "grephistory", messageId}, dir_);
    return r.exitCode == 0 ? trimmed(r.out) : "";
}

bool PrivateInn::holds(const std::string& messageId) const {
    std::string token = tokenOf(messageId);
    return !token.empty() && token != "/dev/null";
}

int PrivateInn::historyEntries(const std::string& messageId) const {
    // grephistory -v names the hash that the history file keys its lines
    // by: "TOKEN (hash is HEX)".
    RunResult r = runProgram({kBin + "grephistory", "-v", messageId}, dir_);
    if (r.exitCode != 0) return 0;
    size_t at = r.out.find("(hash is ");
    if (at == std::string::npos) throw std::runtime_error("grephistory -v: " + r.out);
    std::string key = "[" + r.out.substr(at + 9, r.out.find(')', at) - at - 9) + "]";
    std::string history = readFile(dir_ + "/db/history");
    int n = 0;
    size_t line = 0;
    while (line < history.size()) {
        if (history.compare(line, key.size(), key) == 0) ++n;
        size_t end = history.find('\n', line);
        if (end == std::string::npos) break;
        line = end + 1;
    }
    return n;
}

std::vector<std::string> PrivateInn::articlesIn(const std::string& group) const {
    std::string path = group;
    std::replace(path.begin(), path.end(), '.', '/');
    path = dir_ + "/spool/articles/" + path;
    std::vector<std::string> articles;
    if (!std::filesystem::is_directory(path)) return articles;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.find_first_not_of("0123456789") == std::string::npos) {
            // The spool keeps articles in wire format, lines ended by CR LF.
            std::string article = readFile(entry.path().string());
            std::string lf;
            for (size_t i = 0; i < article.size(); ++i) {
                if (!(article[i] == '\r' && i + 1 < article.size() && article[i + 1] == '\n')) {
                    lf += article[i];
                }
            }
            articles.push_back(lf);
        }
    }
    return articles;
}

std::string PrivateInn::storedArticle(const std::string& messageId) const {
    std::string token = tokenOf(messageId);
    if (token.empty()) return "";
    RunResult r = runProgram({kBin + "sm", token}, dir_);
    return r.exitCode == 0 ? r.out : "";
}

std::string PrivateInn::takeFeedBatch() const {
    // As send-uucp does: the feed's file is moved aside before the flush,
    // so that innd writes what it holds into it and starts a new one.
    // Batching the file innd still writes to would lose what innd writes
    // after batcher deleted it.
    const std::string queued = std::string(kFeed) + ".work";
    std::filesystem::path outgoing = dir_ + "/spool/outgoing/";
    if (!std::filesystem::exists(outgoing / queued) && std::filesystem::exists(outgoing / kFeed)) {
        std::filesystem::rename(outgoing / kFeed, outgoing / queued);
    }
    RunResult flush = runProgram({kBin + "ctlinnd", "-s", "flush", kFeed}, dir_);
    if (flush.exitCode != 0) throw std::runtime_error("ctlinnd flush failed: " + flush.err);
    // Without a size limit one batch holds every queued article.
    RunResult batch =
        runAs(kUser, {kBin + "batcher", "-r", "-N", "1", "-b", "0", kFeed, queued}, dir_);
    if (batch.exitCode != 0) throw std::runtime_error("batcher failed: " + batch.err);
    return batch.out;
}

std::string PrivateInn::diagnostics() const {
    return readFile(dir_ + "/log/innd.out") + readFile(dir_ + "/log/errlog");
}

}  // namespace tanvik::test

#include "private_exim.h"

#include <filesystem>

#include "peer_support.h"
#include "test_support.h"

namespace tanvik::test {
namespace {

const std::string kExim = "/usr/sbin/exim4";
const std::string kUser = "Debian-exim";

}  // namespace

std::string PrivateExim::unavailable() {
    std::string why = missingPeer({kExim}, {kUser});
    if (why.empty() || isExecutable(kExim)) return why;
    // Debian installs one mail transport agent at a time: the test command
    // leaves exim out rather than remove the host's own.
    if (fileExists("/usr/sbin/sendmail"))
        return why +
               ": this host has another mail transport agent (/usr/sbin/sendmail), which "
               "installing exim4-daemon-light would remove";
    return why + ": scripts/install-deps.sh exim4-daemon-light installs it";
}

PrivateExim::PrivateExim(const std::string& dir, const std::vector<std::string>& mailboxes,
                         Format format)
    : dir_(dir) {
    namespace fs = std::filesystem;
    for (const char* sub : {"spool", "log", "mail"}) fs::create_directories(dir_ + "/" + sub);

    std::string names;
    for (const std::string& m : mailboxes) names += (names.empty() ? "" : " : ") + m;
    // exim will not put a recipient's own text into a file name (it is
    // tainted); matching the local part against the list gives the
    // untainted list item as $local_part_data instead.
    std::string mailbox =
        "  driver = appendfile\n"
        "  user = " +
        kUser + "\n  group = " + kUser +
        "\n  mode = 0600\n"
        "  lock_retries = 1\n  lock_interval = 1s\n";
    if (format == Format::kMmdf) {
        mailbox +=
            "  message_prefix = \"\\1\\1\\1\\1\\n\"\n"
            "  message_suffix = \"\\1\\1\\1\\1\\n\"\n"
            "  check_string = \"\\1\\1\\1\\1\\n\"\n"
            "  escape_string = \"\\1\\1\\1\\1 \\n\"\n";
    }
    writeFile(dir_ + "/exim.conf",
              "keep_environment =\n"
              "primary_hostname = gate.example.org\n"
              "spool_directory = " +
                  dir_ + "/spool\nlog_file_path = " + dir_ +
                  "/log/%slog\n"
                  "exim_user = " +
                  kUser + "\nexim_group = " + kUser +
                  "\n"
                  "begin routers\n"
                  "listed:\n  driver = accept\n  local_parts = " +
                  names +
                  "\n  transport = listed\n"
                  "unlisted:\n  driver = accept\n  transport = unlisted\n"
                  "begin transports\n"
                  "listed:\n" +
                  mailbox + "  file = " + dir_ +
                  "/mail/$local_part_data\n"
                  "unlisted:\n" +
                  mailbox + "  file = " + dir_ + "/mail/" + kUnlisted +
                  "\n"
                  // Deferred deliveries stay queued instead of bouncing.
                  "begin retry\n"
                  "* * F,1d,1m\n");
    for (const char* sub : {"spool", "log", "mail"})
        chownTree(dir_ + "/" + sub, *findAccount(kUser));
}

std::string PrivateExim::sendmailCommand() const {
    return kExim + " -C " + dir_ + "/exim.conf -odi -t -i";
}

RunResult PrivateExim::send(const std::string& message) const {
    return runProgram({kExim, "-C", dir_ + "/exim.conf", "-odi", "-t", "-i"}, dir_, message);
}

RunResult PrivateExim::runQueue() const {
    return runProgram({kExim, "-C", dir_ + "/exim.conf", "-qff"}, dir_);
}

std::string PrivateExim::mailbox(const std::string& name) const {
    return readFile(dir_ + "/mail/" + name);
}

std::string PrivateExim::diagnostics() const {
    return readFile(dir_ + "/log/mainlog") + readFile(dir_ + "/log/paniclog");
}

std::vector<std::string> mboxMessages(const std::string& mbox) {
    std::vector<std::string> messages;
    size_t start = 0;
    while (start < mbox.size()) {
        size_t end = start;
        std::string message;
        bool first = true;
        // Lines of the body that begin with "From " were quoted as ">From ",
        // so a line beginning with "From " starts the next message.
        while (end < mbox.size()) {
            size_t next = mbox.find('\n', end);
            next = next == std::string::npos ? mbox.size() : next + 1;
            std::string line = mbox.substr(end, next - end);
            if (!first && line.rfind("From ", 0) == 0) break;
            if (!first) message += line;
            first = false;
            end = next;
        }
        // appendfile ends each message with an empty line.
        if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\n\n") == 0)
            message.pop_back();
        messages.push_back(message);
        start = end;
    }
    return messages;
}

}  // namespace tanvik::test

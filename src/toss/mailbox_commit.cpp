#include "toss/mailbox_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "msgbase/msgapi.h"
#include "support/file_io.h"

namespace tanvik {

namespace {

constexpr const char* kNoteTitle = "TANVIK commit note";
// How far back from the newest message of an area a noted mail is looked
// for: other programs may have added messages after it.
constexpr uint32_t kSearchDepth = 10000;

// The fields that tell one mail from another, as hex: names, subject,
// addresses and both dates.
std::string fingerprint(const MsgHeader& written) {
    MsgHeader h;
    std::memcpy(h.fromName, written.fromName, sizeof h.fromName);
    std::memcpy(h.toName, written.toName, sizeof h.toName);
    std::memcpy(h.subject, written.subject, sizeof h.subject);
    h.origAddress = written.origAddress;
    h.destAddress = written.destAddress;
    h.dateWritten = written.dateWritten;
    h.dateArrived = written.dateArrived;
    uint8_t bytes[kMsgHeaderSize];
    encodeMsgHeader(h, bytes);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * kMsgHeaderSize);
    for (uint8_t b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

std::string identityLine(const struct stat& s) {
    char line[160];
    snprintf(line, sizeof line, "mailbox %ju %ju %jd %jd %ld", static_cast<uintmax_t>(s.st_dev),
             static_cast<uintmax_t>(s.st_ino), static_cast<intmax_t>(s.st_size),
             static_cast<intmax_t>(s.st_mtim.tv_sec), static_cast<long>(s.st_mtim.tv_nsec));
    return line;
}

// Whether a message with this fingerprint is among the newest of the area.
bool inArea(RunContext& ctx, const std::string& path, const std::string& print) {
    AreaEntry* area = nullptr;
    for (AreaEntry& entry : ctx.state.areas) {
        if (entry.path == path) area = &entry;
    }
    if (area == nullptr || openAreaOnDemand(ctx.state.areas, *area, kOpenExisting) != 1)
        return false;
    const uint32_t highest = highestMessage(area->handle);
    if (highest == kUnreadable) return false;
    const uint32_t lowest = highest > kSearchDepth ? highest - kSearchDepth : 0;
    for (uint32_t n = highest; n > lowest; --n) {
        MessageHandle msg = OpenMessage(area->handle, kMsgRead, n);
        if (msg == nullptr) continue;
        MsgHeader header;
        bool read = ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr) >= 0;
        CloseMessage(msg);
        if (read && fingerprint(header) == print) return true;
    }
    return false;
}

}  // namespace

std::string commitNotePath(const std::string& mailbox) {
    return mailbox + ".tanvik";
}

bool writeCommitNote(const RunContext& ctx, const std::string& mailbox,
                     const struct stat& identity) {
    std::string text = std::string(kNoteTitle) + "\n" + identityLine(identity) + "\n";
    const std::vector<NewMessage>& written = ctx.toss.newMessages;
    // The newest mail of each area: the areas take their mails in order.
    for (size_t i = 0; i < written.size(); ++i) {
        bool newest = true;
        for (size_t k = i + 1; k < written.size(); ++k)
            newest = newest && written[k].area != written[i].area;
        if (newest)
            text += "area " + fingerprint(written[i].header) + " " + written[i].area->path + "\n";
    }
    const std::string path = commitNotePath(mailbox);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = writeAll(fd, text.data(), text.size(), done) && syncFile(fd) == 0;
    int error = errno;
    ::close(fd);
    if (ok && syncDirectoryOf(path) == 0) return true;
    removeFile(path);
    errno = error;
    return false;
}

bool tossedBeforeByNote(RunContext& ctx, const std::string& mailbox, const struct stat& identity) {
    std::ifstream in(commitNotePath(mailbox));
    std::string line;
    if (!in || !std::getline(in, line) || line != kNoteTitle) return false;
    if (!std::getline(in, line) || line != identityLine(identity)) return false;
    bool any = false;
    while (std::getline(in, line)) {
        // "area FINGERPRINT PATH"
        if (line.compare(0, 5, "area ") != 0 || line.size() < 5 + 2 * kMsgHeaderSize + 2)
            return false;
        std::string print = line.substr(5, 2 * kMsgHeaderSize);
        std::string path = line.substr(5 + 2 * kMsgHeaderSize + 1);
        if (!inArea(ctx, path, print)) return false;
        any = true;
    }
    return any;
}

void removeCommitNote(const std::string& mailbox) {
    std::string path = commitNotePath(mailbox);
    if (::access(path.c_str(), F_OK) == 0) removeFile(path);
}

}  // namespace tanvik

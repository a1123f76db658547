#include "toss/mailbox_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "log/log.h"
#include "msgbase/msgapi.h"
#include "support/file_io.h"
#include "support/safe_open.h"
#include "toss/toss_messages.h"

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

AreaEntry* areaAt(RunContext& ctx, const std::string& path) {
    for (AreaEntry& entry : ctx.state.areas) {
        if (entry.path == path) return &entry;
    }
    return nullptr;
}

// Looks for the noted mails among the newest messages of `area`, each
// message standing for one mail at most.
void findInArea(RunContext& ctx, AreaEntry& area, const std::vector<std::string>& noted,
                NoteFindings& findings) {
    std::unordered_multiset<std::string> prints(noted.begin(), noted.end());
    if (openAreaOnDemand(ctx.state.areas, area, kOpenExisting) != 1) return;
    const uint32_t highest = highestMessage(area.handle);
    if (highest == kUnreadable) return;
    const uint32_t depth = kSearchDepth + static_cast<uint32_t>(prints.size());
    const uint32_t lowest = highest > depth ? highest - depth : 0;
    for (uint32_t n = highest; n > lowest && !prints.empty(); --n) {
        MessageHandle msg = OpenMessage(area.handle, kMsgRead, n);
        if (msg == nullptr) continue;
        MsgHeader header;
        bool read = ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr) >= 0;
        CloseMessage(msg);
        if (!read) continue;
        auto match = prints.find(fingerprint(header));
        if (match == prints.end()) continue;
        prints.erase(match);
        findings.found.emplace_back(&area, n);
    }
}

// The note's lines, read from the descriptor that was checked.
class NoteLines {
  public:
    explicit NoteLines(int fd) : file_(fd >= 0 ? ::fdopen(fd, "r") : nullptr, &std::fclose) {
        if (fd >= 0 && !file_) ::close(fd);
    }
    explicit operator bool() const { return file_ != nullptr; }
    // The next line without its LF; false at the end.
    bool next(std::string& line) {
        char* text = nullptr;
        size_t capacity = 0;
        ssize_t n = ::getline(&text, &capacity, file_.get());
        if (n > 0 && text[n - 1] == '\n') --n;
        if (n >= 0) line.assign(text, static_cast<size_t>(n));
        std::free(text);
        return n >= 0;
    }

  private:
    std::unique_ptr<FILE, int (*)(FILE*)> file_;
};

}  // namespace

std::string commitNotePath(const std::string& mailbox) {
    return mailbox + ".tanvik";
}

bool writeCommitNote(const RunContext& ctx, const std::string& mailbox,
                     const struct stat& identity) {
    std::string text = std::string(kNoteTitle) + "\n" + identityLine(identity) + "\n";
    for (const NewMessage& m : ctx.toss.newMessages)
        text += "mail " + fingerprint(m.header) + " " + m.area->path + "\n";
    const std::string path = commitNotePath(mailbox);
    // The note sits beside the mailbox, where others may have put a link or
    // a FIFO in its place: it is written only as a regular file of its own.
    int fd = openRegularFile(path, O_WRONLY | O_CREAT, 0600);
    if (fd < 0) {
        int error = errno;
        if (isRefusedFile(error)) logRefusedFile(path);
        errno = error;
        return false;
    }
    size_t done = 0;
    bool ok = ::ftruncate(fd, 0) == 0 && writeAll(fd, text.data(), text.size(), done) &&
              syncFile(fd) == 0;
    int error = errno;
    ::close(fd);
    if (ok && syncDirectoryOf(path) == 0) return true;
    error = ok ? errno : error;
    removeFile(path);
    errno = error;
    return false;
}

NoteFindings readCommitNote(RunContext& ctx, const std::string& mailbox,
                            const struct stat& identity) {
    NoteFindings findings;
    const std::string path = commitNotePath(mailbox);
    int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0 && isRefusedFile(errno)) logRefusedFile(path);
    NoteLines in(fd);
    std::string line;
    if (!in || !in.next(line) || line != kNoteTitle) return findings;
    if (!in.next(line) || line != identityLine(identity)) return findings;
    // "mail FINGERPRINT AREA-PATH", per area in the order written.
    std::vector<std::pair<std::string, std::vector<std::string>>> areas;
    const size_t width = 2 * kMsgHeaderSize;
    while (in.next(line)) {
        if (line.compare(0, 5, "mail ") != 0 || line.size() < 5 + width + 2) return findings;
        std::string path = line.substr(5 + width + 1);
        auto area = std::find_if(areas.begin(), areas.end(),
                                 [&](const auto& a) { return a.first == path; });
        if (area == areas.end()) area = areas.insert(areas.end(), {path, {}});
        area->second.push_back(line.substr(5, width));
        ++findings.mails;
    }
    findings.noted = true;
    for (auto& [path, prints] : areas) {
        if (AreaEntry* area = areaAt(ctx, path)) findInArea(ctx, *area, prints, findings);
    }
    return findings;
}

bool takeBackFound(const NoteFindings& findings) {
    std::vector<std::pair<AreaEntry*, uint32_t>> found = findings.found;
    // Highest numbers first, so that the others keep theirs.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [area, number] : found) {
        if (KillMessage(area->handle, number) != 0) {
            logMessage(kMsgCannotDeleteMessage, static_cast<int>(number), area->path.c_str());
            logReason(LastErrorText());
            return false;
        }
    }
    return true;
}

void removeCommitNote(const std::string& mailbox) {
    // Only a note: a link or FIFO put there by someone else stays.
    std::string path = commitNotePath(mailbox);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) removeFile(path);
}

}  // namespace tanvik

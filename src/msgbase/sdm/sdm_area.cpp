// *.MSG areas: a directory of N.msg files. Message numbers are positions in
// file-number order; a message's uid is its file number. In echo areas 1.msg
// holds the high-water mark and is never given to a new message.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>
#include <unordered_map>

#include "msgbase/area_engine.h"
#include "msgbase/file_io.h"
#include "msgbase/kludge.h"
#include "msgbase/sdm/sdm_format.h"

namespace tanvik {

namespace {

using namespace sdm;

constexpr uint32_t kMaxFileNumber = 65535;  // what other *.MSG software can address
constexpr off_t kMaxFileSize = 64 << 20;    // larger files are refused, not loaded
constexpr int kCreateAttempts = 1000;
constexpr size_t kFirstRead = 16 << 10;

class SdmArea;

using DirectoryKey = std::tuple<dev_t, ino_t, bool>;
std::map<DirectoryKey, SdmArea*>& openDirectories() {
    static std::map<DirectoryKey, SdmArea*> directories;
    return directories;
}

class SdmMessage : public Message {
  public:
    SdmMessage(Area* area, int mode) : Message(area), mode_(mode) {}
    ~SdmMessage() override {
        if (fd_ >= 0) ::close(fd_);
    }

    int32_t textLength() override;
    int32_t controlLength() override;
    int32_t read(MsgHeader* header, uint32_t textOffset, uint32_t textBytes, char* text,
                 uint32_t controlBytes, char* control) override;
    int write(int append, const MsgHeader* header, const char* text, uint32_t textLength,
              uint32_t totalTextLength, uint32_t controlLength, const char* control) override;
    int close() override;

    SdmArea* sd() const;
    bool writeNul();

    int mode_;
    uint32_t fileNumber_ = 0;
    std::string fileName_;
    std::vector<uint8_t> file_;  // the whole file, for messages opened to read
    SplitBody body_;
    bool hasBody_ = false;
    // A new message once its file exists.
    int fd_ = -1;
    uint64_t writePos_ = 0;
    bool lastWasNul_ = false;
    bool finished_ = false;
    uint32_t textTotal_ = 0;
    uint32_t textWritten_ = 0;
};

class SdmArea : public Area {
  public:
    SdmArea(std::string path, bool echo) : Area(std::move(path), echo) {}
    ~SdmArea() override {
        if (registered_) openDirectories().erase(key_);
    }

    bool openDirectory(int mode);
    bool scan();
    std::string fileName(uint32_t fileNumber) const;
    bool loadHighWater();
    bool writeHighWaterFile();

    int lock() override { return 0; }
    int setLimits(uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t count() override { return static_cast<uint32_t>(numbers_.size()); }
    uint32_t highest() override { return static_cast<uint32_t>(numbers_.size()); }
    uint32_t nextUid() override {
        uint32_t next = numbers_.empty() ? 1 : numbers_.back() + 1;
        return echo_ && next < 2 ? 2 : next;
    }
    uint32_t highWater() override;
    int setHighWater(uint32_t number) override;
    uint32_t numberToUid(uint32_t number) override;
    uint32_t uidToNumber(uint32_t uid, int rounding) override;
    Message* openMessage(int mode, uint32_t number) override;
    int flush() override;
    int kill(uint32_t number) override;
    int close() override;

    bool createFile(SdmMessage& msg);
    void ioError(const char* what, const std::string& name) {
        apiErrorf(kErrFile, "%s: cannot %s (%s)", name.c_str(), what, strerror(errno));
    }

    DirectoryKey key_{};
    bool registered_ = false;
    std::vector<uint32_t> numbers_;                       // file numbers, ascending
    std::unordered_map<uint32_t, std::string> oddNames_;  // names other than "N.msg"
    bool highWaterLoaded_ = false;
    bool highWaterDirty_ = false;
    bool highWaterFileOk_ = true;  // 1.msg absent or holding the mark
    uint32_t highWaterUid_ = 0;
};

SdmArea* SdmMessage::sd() const {
    return static_cast<SdmArea*>(area_);
}

// The file number of a message file name, or 0 when it is none.
uint32_t fileNumberOf(const char* name) {
    if (name[0] < '0' || name[0] > '9') return 0;
    uint64_t n = 0;
    const char* p = name;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > 0xFFFFFFFFull) return 0;
        ++p;
    }
    if (strcasecmp(p, ".msg") != 0) return 0;
    return static_cast<uint32_t>(n);
}

bool SdmArea::openDirectory(int mode) {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT || mode != kOpenCreate) {
            if (errno == ENOENT)
                apiErrorf(kErrFile, "%s: no such *.MSG area", path_.c_str());
            else
                ioError("open the area directory", path_);
            return false;
        }
        if (!makeDirectories(path_)) {
            ioError("create the area directory", path_);
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        apiErrorf(kErrFile, "%s: not a *.MSG area directory", path_.c_str());
        return false;
    }
    return scan();
}

bool SdmArea::scan() {
    DIR* dir = opendir(path_.c_str());
    if (dir == nullptr) {
        ioError("read the area directory", path_);
        return false;
    }
    numbers_.clear();
    oddNames_.clear();
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
        uint32_t n = fileNumberOf(e->d_name);
        if (n == 0) continue;
        char canonical[24];
        snprintf(canonical, sizeof canonical, "%u.msg", n);
        if (strcmp(e->d_name, canonical) != 0) {
            auto it = oddNames_.find(n);
            // The canonical name wins over other spellings of the same number.
            if (it == oddNames_.end()) oddNames_[n] = e->d_name;
        } else {
            oddNames_.erase(n);
            oddNames_[n] = "";
        }
        numbers_.push_back(n);
    }
    int err = errno;
    closedir(dir);
    if (err != 0) {
        errno = err;
        ioError("read the area directory", path_);
        return false;
    }
    for (auto it = oddNames_.begin(); it != oddNames_.end();) {
        if (it->second.empty())
            it = oddNames_.erase(it);
        else
            ++it;
    }
    std::sort(numbers_.begin(), numbers_.end());
    numbers_.erase(std::unique(numbers_.begin(), numbers_.end()), numbers_.end());
    return true;
}

std::string SdmArea::fileName(uint32_t fileNumber) const {
    auto it = oddNames_.find(fileNumber);
    if (it != oddNames_.end()) return path_ + "/" + it->second;
    return path_ + "/" + std::to_string(fileNumber) + ".msg";
}

bool SdmArea::loadHighWater() {
    if (highWaterLoaded_) return true;
    highWaterLoaded_ = true;
    highWaterUid_ = 0;
    highWaterFileOk_ = true;
    if (!echo_ || numbers_.empty() || numbers_[0] != 1) return true;
    std::string name = fileName(1);
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    uint8_t raw[kFileHeaderSize];
    ssize_t n = preadAll(fd, raw, sizeof raw, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof raw) ||
        strncmp(reinterpret_cast<char*>(raw), kHighWaterName, 36) != 0) {
        highWaterFileOk_ = false;  // an ordinary message: never overwritten
        return true;
    }
    highWaterUid_ = raw[184] | (raw[185] << 8);
    return true;
}

uint32_t SdmArea::highWater() {
    loadHighWater();
    if (highWaterUid_ == 0) return 0;
    return uidToNumber(highWaterUid_, kRoundPrevious);
}

int SdmArea::setHighWater(uint32_t number) {
    loadHighWater();
    if (number > numbers_.size()) {
        apiErrorf(kErrNoSuchMessage, "%s: no message %u", path_.c_str(), number);
        return -1;
    }
    if (echo_ && !highWaterFileOk_) {
        apiErrorf(kErrFile, "%s: 1.msg is an ordinary message, the mark has no place",
                  path_.c_str());
        return -1;
    }
    uint32_t uid = number == 0 ? 0 : numbers_[number - 1];
    if (uid > 0xFFFF) {
        apiErrorf(kErrFull, "%s: file number %u does not fit the mark", path_.c_str(), uid);
        return -1;
    }
    if (uid != highWaterUid_) {
        highWaterUid_ = uid;
        highWaterDirty_ = true;
    }
    return 0;
}

bool SdmArea::writeHighWaterFile() {
    // Written to a hidden name first and renamed, so 1.msg is never half there.
    MsgHeader h;
    setHeaderText(h.fromName, kHighWaterName);
    setHeaderText(h.toName, kHighWaterName);
    setHeaderText(h.subject, "High wadda' mark");
    time_t now = time(nullptr);
    h.dateWritten = h.dateArrived = makeDosStamp(now);
    h.attributes = 0x010D;
    setReservedWord32(h, kResReplyTo, highWaterUid_);
    uint8_t raw[kFileHeaderSize];
    encodeFileHeader(h, raw);
    static const char kBody[] =
        "NOECHO\r\rPlease ignore.  This message only holds the high-water mark of this "
        "echo area.\r";
    std::string bytes(reinterpret_cast<char*>(raw), sizeof raw);
    bytes.append(kBody, sizeof kBody);  // with its NUL
    std::string tmp = path_ + "/.1.msg.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        ioError("write the high-water mark", tmp);
        return false;
    }
    bool ok = pwriteAll(fd, bytes.data(), bytes.size(), 0);
    if (::close(fd) != 0) ok = false;
    std::string target = fileName(1);
    if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
        ioError("write the high-water mark", target);
        unlink(tmp.c_str());
        return false;
    }
    if (numbers_.empty() || numbers_[0] != 1) numbers_.insert(numbers_.begin(), 1);
    return true;
}

uint32_t SdmArea::numberToUid(uint32_t number) {
    if (number == 0 || number > numbers_.size()) {
        apiErrorf(kErrNoSuchMessage, "%s: no message %u", path_.c_str(), number);
        return 0;
    }
    return numbers_[number - 1];
}

uint32_t SdmArea::uidToNumber(uint32_t uid, int rounding) {
    return searchUid(static_cast<uint32_t>(numbers_.size()), uid, rounding,
                     [&](uint32_t n) { return numbers_[n - 1]; });
}

Message* SdmArea::openMessage(int mode, uint32_t number) {
    if (mode == kMsgCreate) {
        if (number != 0) {
            apiErrorf(kErrBadArgument, "%s: messages are only created at the end", path_.c_str());
            return nullptr;
        }
        return new SdmMessage(this, mode);
    }
    if (number == 0 || number > numbers_.size()) {
        apiErrorf(kErrNoSuchMessage, "%s: no message %u", path_.c_str(), number);
        return nullptr;
    }
    auto* msg = new SdmMessage(this, mode);
    msg->fileNumber_ = numbers_[number - 1];
    msg->fileName_ = fileName(msg->fileNumber_);
    int fd = ::open(msg->fileName_.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    if (!ok) {
        if (errno == ENOENT)
            apiErrorf(kErrNoSuchMessage, "%s: message file gone", msg->fileName_.c_str());
        else
            ioError("read the message", msg->fileName_);
    } else {
        // Most messages fit the first read; only larger ones ask for the size.
        msg->file_.resize(kFirstRead);
        ssize_t n;
        do {
            n = pread(fd, msg->file_.data(), kFirstRead, 0);
        } while (n < 0 && errno == EINTR);
        struct stat st;
        if (n == static_cast<ssize_t>(kFirstRead)) {
            if (fstat(fd, &st) != 0) {
                n = -1;
            } else if (st.st_size > kMaxFileSize) {
                apiErrorf(kErrCorrupt, "%s: message file too large", msg->fileName_.c_str());
                ok = false;
            } else if (st.st_size > static_cast<off_t>(kFirstRead)) {
                msg->file_.resize(static_cast<size_t>(st.st_size));
                ssize_t more = preadAll(fd, msg->file_.data() + kFirstRead,
                                        msg->file_.size() - kFirstRead, kFirstRead);
                n = more < 0 ? -1 : n + more;
            }
        }
        if (!ok) {
        } else if (n < 0) {
            ioError("read the message", msg->fileName_);
            ok = false;
        } else if (static_cast<size_t>(n) < kFileHeaderSize) {
            apiErrorf(kErrCorrupt, "%s: file shorter than a message header",
                      msg->fileName_.c_str());
            ok = false;
        } else {
            msg->file_.resize(static_cast<size_t>(n));
        }
    }
    if (fd >= 0) ::close(fd);
    if (!ok) {
        delete msg;
        return nullptr;
    }
    std::string_view body(reinterpret_cast<const char*>(msg->file_.data()) + kFileHeaderSize,
                          msg->file_.size() - kFileHeaderSize);
    msg->hasBody_ = !body.empty();
    if (msg->hasBody_) msg->body_ = splitBody(body);
    return msg;
}

bool SdmArea::createFile(SdmMessage& msg) {
    if (!highWaterLoaded_) loadHighWater();
    uint32_t next = numbers_.empty() ? 1 : numbers_.back() + 1;
    if (echo_ && next < 2) next = 2;
    mode_t perms = echo_ ? 0666 : 0660;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt, ++next) {
        if (next > kMaxFileNumber) {
            apiErrorf(kErrFull, "%s: no file number left (highest is %u)", path_.c_str(),
                      kMaxFileNumber);
            return false;
        }
        std::string name = path_ + "/" + std::to_string(next) + ".msg";
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms);
        if (fd >= 0) {
            msg.fd_ = fd;
            msg.fileNumber_ = next;
            msg.fileName_ = name;
            numbers_.push_back(next);
            oddNames_.erase(next);
            return true;
        }
        if (errno != EEXIST) {
            ioError("create a message file", name);
            return false;
        }
        // Another writer took the number: look again at what is there.
        if (!scan()) return false;
        if (!numbers_.empty() && numbers_.back() >= next) next = numbers_.back();
    }
    apiErrorf(kErrFile, "%s: cannot find a free file number", path_.c_str());
    return false;
}

int32_t SdmMessage::textLength() {
    if (mode_ == kMsgCreate) return static_cast<int32_t>(textTotal_);
    return hasBody_ ? static_cast<int32_t>(body_.textLength) : 0;
}

int32_t SdmMessage::controlLength() {
    if (mode_ == kMsgCreate) {
        apiErrorf(kErrBadArgument, "%s: message not open for reading", area_->path().c_str());
        return -1;
    }
    return hasBody_ ? static_cast<int32_t>(body_.control.size()) : 0;
}

int32_t SdmMessage::read(MsgHeader* header, uint32_t textOffset, uint32_t textBytes, char* text,
                         uint32_t controlBytes, char* control) {
    if (mode_ == kMsgCreate) {
        apiErrorf(kErrBadArgument, "%s: message not open for reading", area_->path().c_str());
        return -1;
    }
    if (header != nullptr) {
        std::string_view ctl = hasBody_ ? std::string_view(body_.control) : std::string_view();
        *header = decodeFileHeader(file_.data(), ctl, time(nullptr));
    }
    if (controlBytes > 0 && hasBody_) {
        size_t n = std::min<size_t>(controlBytes, body_.control.size());
        memcpy(control, body_.control.data(), n);
    }
    if (!hasBody_ || textOffset >= body_.textLength || textBytes == 0) return 0;
    size_t n = std::min<size_t>(textBytes, body_.textLength - textOffset);
    memcpy(text, file_.data() + kFileHeaderSize + body_.textStart + textOffset, n);
    return static_cast<int32_t>(n);
}

bool SdmMessage::writeNul() {
    if (finished_) return true;
    finished_ = true;
    if (lastWasNul_) return true;
    char nul = 0;
    if (!pwriteAll(fd_, &nul, 1, writePos_)) {
        sd()->ioError("write a message", fileName_);
        return false;
    }
    ++writePos_;
    return true;
}

int SdmMessage::write(int append, const MsgHeader* header, const char* text, uint32_t textLength,
                      uint32_t totalTextLength, uint32_t controlLength, const char* control) {
    SdmArea* a = sd();
    if (mode_ == kMsgRead) {
        apiErrorf(kErrBadArgument, "%s: message opened for reading only", a->path().c_str());
        return -1;
    }
    if (mode_ == kMsgCreate && fd_ < 0) {
        if (header == nullptr) {
            apiErrorf(kErrBadArgument, "%s: the first write needs the header", a->path().c_str());
            return -1;
        }
        if (!a->createFile(*this)) return -1;
        uint8_t raw[kFileHeaderSize];
        encodeFileHeader(*header, raw);
        std::string bytes(reinterpret_cast<char*>(raw), sizeof raw);
        bytes += bodyPrefix(*header, std::string_view(control, controlLength), a->echo());
        bytes.append(text, textLength);
        textTotal_ = std::max(totalTextLength, textLength);
        bool complete = textLength >= textTotal_;
        if (complete && (textLength == 0 || text[textLength - 1] != '\0')) bytes += '\0';
        if (!pwriteAll(fd_, bytes.data(), bytes.size(), 0)) {
            a->ioError("write a message", fileName_);
            return -1;
        }
        writePos_ = bytes.size();
        textWritten_ = textLength;
        finished_ = complete;
        return 0;
    }
    if (mode_ == kMsgCreate) {
        if (header != nullptr || controlLength != 0 || (append == 0 && textLength != 0)) {
            apiErrorf(kErrBadArgument, "%s: only text can follow the first write",
                      a->path().c_str());
            return -1;
        }
        if (textLength == 0) return 0;
        if (finished_) {
            apiErrorf(kErrBadArgument, "%s: text longer than announced (%u bytes)",
                      a->path().c_str(), textTotal_);
            return -1;
        }
        if (!pwriteAll(fd_, text, textLength, writePos_)) {
            a->ioError("write a message", fileName_);
            return -1;
        }
        writePos_ += textLength;
        textWritten_ += textLength;
        lastWasNul_ = text[textLength - 1] == '\0';
        if (textWritten_ >= textTotal_ && !writeNul()) return -1;
        return 0;
    }
    // An existing message: its 190-byte header is rewritten, the body stays.
    if (textLength != 0 || controlLength != 0) {
        apiErrorf(kErrBadArgument, "%s: only the header of a stored message can be rewritten",
                  a->path().c_str());
        return -1;
    }
    if (header == nullptr) return 0;
    uint8_t raw[kFileHeaderSize];
    encodeRewrittenHeader(*header, file_.data(), raw, time(nullptr));
    int fd = ::open(fileName_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            apiErrorf(kErrNoSuchMessage, "%s: message file gone", fileName_.c_str());
        else
            a->ioError("rewrite a message header", fileName_);
        return -1;
    }
    bool ok = pwriteAll(fd, raw, sizeof raw, 0);
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        a->ioError("rewrite a message header", fileName_);
        return -1;
    }
    memcpy(file_.data(), raw, sizeof raw);
    return 0;
}

int SdmMessage::close() {
    if (fd_ < 0) return 0;
    int rc = 0;
    if (!finished_) {
        // Closed before the announced text was complete: end the text here.
        if (!writeNul()) rc = -1;
    }
    if (::close(fd_) != 0) rc = -1;
    fd_ = -1;
    return rc;
}

int SdmArea::kill(uint32_t number) {
    if (number == 0 || number > numbers_.size()) {
        apiErrorf(kErrNoSuchMessage, "%s: no message %u", path_.c_str(), number);
        return -1;
    }
    uint32_t fileNumber = numbers_[number - 1];
    std::string name = fileName(fileNumber);
    if (unlink(name.c_str()) != 0 && errno != ENOENT) {
        ioError("delete a message", name);
        return -1;
    }
    numbers_.erase(numbers_.begin() + (number - 1));
    oddNames_.erase(fileNumber);
    if (fileNumber == 1) highWaterLoaded_ = false;
    return 0;
}

int SdmArea::flush() {
    // Every message is a file of its own: one sync of the file system puts
    // the new files and their directory entries on disk together.
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = syncfs(fd) == 0 ? 0 : -1;
    ::close(fd);
    return rc;
}

int SdmArea::close() {
    if (highWaterDirty_ && echo_) {
        highWaterDirty_ = false;
        if (!writeHighWaterFile()) return -1;
    }
    return 0;
}

}  // namespace

Area* openSdmArea(const std::string& path, int mode, bool echo) {
    auto* area = new SdmArea(path, echo);
    if (!area->openDirectory(mode)) {
        delete area;
        return nullptr;
    }
    // Handles naming the same directory the same way share one list of files.
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        auto key = std::make_tuple(st.st_dev, st.st_ino, echo);
        auto it = openDirectories().find(key);
        if (it != openDirectories().end()) {
            delete area;
            return it->second;
        }
        openDirectories()[key] = area;
        area->key_ = key;
        area->registered_ = true;
    }
    return area;
}

}  // namespace tanvik

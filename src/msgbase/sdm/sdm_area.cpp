// *.MSG areas: a directory of N.msg files. Message numbers are positions in
// file-number order; a message's uid is its file number. In echo areas 1.msg
// holds the high-water mark and is never given to a new message.

#include "msgbase/sdm/sdm_area.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "support/file_io.h"

namespace tanvik::sdm {

namespace {

constexpr uint32_t kMaxFileNumber = 65535;  // what other *.MSG software can address
constexpr int kCreateAttempts = 1000;
// Written messages kept unnamed at most; more are named at once.
constexpr size_t kMaxHeld = 64;

using DirectoryKey = std::tuple<dev_t, ino_t, bool>;
std::map<DirectoryKey, SdmArea*>& openDirectories() {
    static std::map<DirectoryKey, SdmArea*> directories;
    return directories;
}

// Whether a file opened with O_TMPFILE can be given a name here: the link
// goes through /proc.
bool canNameUnnamedFiles() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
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

// "N.msg" exactly as this program writes it: no leading zero, lower case.
bool isCanonicalName(const char* name) {
    if (name[0] == '0') return false;
    const char* p = name;
    while (*p >= '0' && *p <= '9') ++p;
    return strcmp(p, ".msg") == 0;
}

}  // namespace

SdmArea::~SdmArea() {
    if (registered_) openDirectories().erase(key_);
    for (UnnamedFile& file : held_) discard(file);
}

void SdmArea::ioError(const char* what, const std::string& name) {
    apiErrorf(kErrFile, "%s: cannot %s (%s)", name.c_str(), what, systemErrorText(errno).c_str());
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
    // Other spellings of a number are rare: they are set aside and checked
    // against the canonical names once the whole directory is read.
    std::vector<uint32_t> canonical;
    std::vector<std::pair<uint32_t, std::string>> odd;
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
        uint32_t n = fileNumberOf(e->d_name);
        if (n == 0) continue;
        if (isCanonicalName(e->d_name))
            canonical.push_back(n);
        else
            odd.emplace_back(n, e->d_name);
        numbers_.push_back(n);
    }
    int err = errno;
    closedir(dir);
    if (err != 0) {
        errno = err;
        ioError("read the area directory", path_);
        return false;
    }
    // The canonical name wins over other spellings of the same number; among
    // those, the first one read.
    std::sort(canonical.begin(), canonical.end());
    for (auto& [n, name] : odd) {
        if (!std::binary_search(canonical.begin(), canonical.end(), n))
            oddNames_.emplace(n, std::move(name));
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
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        ioError("write the high-water mark", tmp);
        return false;
    }
    bool ok = pwriteAll(fd, bytes.data(), bytes.size(), 0) && syncFileData(fd) == 0;
    int error = errno;
    ::close(fd);
    std::string target = fileName(1);
    if (ok && renameFile(tmp, target) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        errno = error;
        ioError("write the high-water mark", target);
        ::unlink(tmp.c_str());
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

int SdmArea::flush() {
    // Every message is a file of its own: one sync of the file system puts
    // the new files and their directory entries on disk together. An area
    // that was only read has nothing to put on disk.
    if (!unsynced_) return 0;
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ioError("sync the area", path_);
        return -1;
    }
    int rc = syncFileSystem(fd) == 0 ? 0 : -1;
    if (rc != 0) ioError("sync the area", path_);
    ::close(fd);
    if (rc == 0) unsynced_ = false;
    return rc;
}

bool SdmArea::createUnnamed(UnnamedFile& file) {
    mode_t perms = echo_ ? 0666 : 0660;
    if (canNameUnnamedFiles()) {
        file.fd = ::open(path_.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, perms);
        if (file.fd >= 0) return true;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            ioError("create a message file", path_);
            return false;
        }
    }
    // No files without a name here: a hidden name that no reader takes for
    // a message.
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        file.tempName = path_ + "/.tanvik." + std::to_string(getpid()) + "." +
                        std::to_string(++tempCounter_) + ".tmp";
        file.fd = ::open(file.tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms);
        if (file.fd >= 0) return true;
        if (errno != EEXIST) break;
    }
    ioError("create a message file", file.tempName);
    file.tempName.clear();
    return false;
}

bool SdmArea::nameFile(UnnamedFile& file, uint32_t& fileNumber) {
    if (!highWaterLoaded_) loadHighWater();
    uint32_t next = numbers_.empty() ? 1 : numbers_.back() + 1;
    if (echo_ && next < 2) next = 2;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt, ++next) {
        if (next > kMaxFileNumber) {
            apiErrorf(kErrFull, "%s: no file number left (highest is %u)", path_.c_str(),
                      kMaxFileNumber);
            return false;
        }
        std::string name = path_ + "/" + std::to_string(next) + ".msg";
        int rc =
            file.tempName.empty() ? linkOpenFile(file.fd, name) : linkFile(file.tempName, name);
        if (rc == 0) {
            unsynced_ = true;
            discard(file);
            numbers_.push_back(next);
            oddNames_.erase(next);
            added_.push_back(next);
            fileNumber = next;
            return true;
        }
        if (errno != EEXIST) {
            ioError("add a message file", name);
            return false;
        }
        // Another writer took the number: look again at what is there.
        if (!scan()) return false;
        if (!numbers_.empty() && numbers_.back() >= next) next = numbers_.back();
    }
    apiErrorf(kErrFile, "%s: cannot find a free file number", path_.c_str());
    return false;
}

void SdmArea::discard(UnnamedFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    if (!file.tempName.empty()) ::unlink(file.tempName.c_str());
    file.fd = -1;
    file.tempName.clear();
}

int SdmArea::commit() {
    int rc = 0;
    std::string failure;
    size_t named = 0;
    for (; named < held_.size(); ++named) {
        uint32_t number;
        if (!nameFile(held_[named], number)) {
            rc = -1;
            break;
        }
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(named));
    if (rc != 0) {
        // The rest are lost, like the held messages of a Squish area whose
        // commit failed; the error stays as nameFile set it.
        for (UnnamedFile& file : held_) discard(file);
        held_.clear();
    }
    return rc;
}

int SdmArea::dropNewest() {
    if (!held_.empty()) {
        discard(held_.back());
        held_.pop_back();
        return 0;
    }
    if (added_.empty()) {
        apiErrorf(kErrNoSuchMessage, "%s: no message of this program to take back", path_.c_str());
        return -1;
    }
    uint32_t fileNumber = added_.back();
    added_.pop_back();
    std::string name = fileName(fileNumber);
    unsynced_ = true;
    if (removeFile(name) != 0 && errno != ENOENT) {
        ioError("delete a message", name);
        return -1;
    }
    auto it = std::lower_bound(numbers_.begin(), numbers_.end(), fileNumber);
    if (it != numbers_.end() && *it == fileNumber) numbers_.erase(it);
    oddNames_.erase(fileNumber);
    return 0;
}

bool SdmArea::keepHeld(UnnamedFile& file) {
    held_.push_back(file);
    file = UnnamedFile{};
    // Each held message keeps a descriptor open: past a limit they are named.
    return held_.size() < kMaxHeld || commit() == 0;
}

int SdmArea::kill(uint32_t number) {
    if (number == 0 || number > numbers_.size()) {
        apiErrorf(kErrNoSuchMessage, "%s: no message %u", path_.c_str(), number);
        return -1;
    }
    uint32_t fileNumber = numbers_[number - 1];
    std::string name = fileName(fileNumber);
    unsynced_ = true;
    if (removeFile(name) != 0 && errno != ENOENT) {
        ioError("delete a message", name);
        return -1;
    }
    numbers_.erase(numbers_.begin() + (number - 1));
    oddNames_.erase(fileNumber);
    if (fileNumber == 1) highWaterLoaded_ = false;
    return 0;
}

int SdmArea::killUids(const std::vector<uint32_t>& uids) {
    // Each message is a file of its own: deleting one never harms another.
    int result = 0;
    for (uint32_t uid : uids) {
        uint32_t number = uidToNumber(uid, kRoundExact);
        if (number != 0 && kill(number) != 0) result = -1;
    }
    return result;
}

int SdmArea::close() {
    // Held messages that nobody committed do not become part of the area.
    for (UnnamedFile& file : held_) discard(file);
    held_.clear();
    if (highWaterDirty_ && echo_) {
        highWaterDirty_ = false;
        if (!writeHighWaterFile()) return -1;
    }
    return 0;
}

}  // namespace tanvik::sdm

namespace tanvik {

Area* openSdmArea(const std::string& path, int mode, bool echo) {
    using sdm::SdmArea;
    auto* area = new SdmArea(path, echo);
    if (!area->openDirectory(mode)) {
        delete area;
        return nullptr;
    }
    // Handles naming the same directory the same way share one list of files.
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        auto key = std::make_tuple(st.st_dev, st.st_ino, echo);
        auto it = sdm::openDirectories().find(key);
        if (it != sdm::openDirectories().end()) {
            delete area;
            return it->second;
        }
        sdm::openDirectories()[key] = area;
        area->key_ = key;
        area->registered_ = true;
    }
    return area;
}

}  // namespace tanvik

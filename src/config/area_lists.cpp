#include "config/area_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "config/line_reader.h"
#include "support/file_io.h"

namespace tanvik {

namespace {

// Reads every piece of the file through `accept`; false when the file cannot
// be opened or a read fails, with the system's code in `error` (0 otherwise).
template <typename Accept>
bool readPieces(const std::string& fileName, int& error, Accept accept) {
    LineReader reader;
    error = 0;
    if (!reader.open(fileName)) {
        error = reader.error();
        return false;
    }
    std::string piece;
    for (;;) {
        int r = reader.next(piece);
        if (r < 0) {
            error = reader.error();
            return false;
        }
        if (r == 0) return true;
        accept(piece);
    }
}

// The file that a rename has to replace: a symbolic link is followed, so the
// link stays and its target gets the new contents.
std::string replaceTarget(const std::string& fileName) {
    struct stat st;
    if (::lstat(fileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(fileName.c_str(), nullptr);
        if (resolved != nullptr) {
            std::string target(resolved);
            free(resolved);
            return target;
        }
    }
    return fileName;
}

// Replaces the file by `bytes` as one step: the new contents go into a fresh
// file beside it, which is then renamed over the old one. A failure leaves
// the old file as it was, with errno saying why. The old file's permission
// bits are kept.
bool replaceFile(const std::string& fileName, const std::string& bytes) {
    std::string target = replaceTarget(fileName);
    struct stat old;
    bool hadOld = ::stat(target.c_str(), &old) == 0;
    if (hadOld && !S_ISREG(old.st_mode)) {
        errno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    std::string tempName;
    int fd = -1;
    for (unsigned counter = 0; fd < 0 && counter < 1000; ++counter) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".%ld-%u.tmp", static_cast<long>(::getpid()), counter);
        tempName = target + suffix;
        do {
            fd = ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = true;
    size_t written = 0;
    if (hadOld && ::fchmod(fd, old.st_mode & 07777) != 0) ok = false;
    if (ok) ok = writeAll(fd, bytes.data(), bytes.size(), written);
    if (ok) ok = syncFile(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && renameFile(tempName, target) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(tempName.c_str());
        errno = error;
    }
    return ok;
}

}  // namespace

EchotossList readEchotoss(const std::string& fileName, int* error) {
    EchotossList list;
    int failure = 0;
    bool ok = readPieces(fileName, failure, [&](const std::string& piece) {
        std::string tag = trimBlanks(piece);
        if (!tag.empty()) list.push_back(std::move(tag));
    });
    if (!ok) list.clear();
    if (error != nullptr) *error = failure;
    return list;
}

LastScannedList readLastScanned(const std::string& fileName, int* error) {
    LastScannedList list;
    int failure = 0;
    bool ok = readPieces(fileName, failure, [&](const std::string& piece) {
        std::string_view rest = piece;
        std::string_view tag = takeWord(rest);
        std::string_view number = takeWord(rest);
        if (tag.empty() || !onlyWhiteSpace(rest)) return;
        uint32_t uid = 0;
        if (!number.empty() && !parseUnsigned32(number, uid)) return;
        list.push_back({uid, std::string(tag)});
    });
    if (!ok) list.clear();
    if (error != nullptr) *error = failure;
    return list;
}

int writeEchotoss(const std::string& fileName, const EchotossList& list) {
    if (list.empty()) return 1;
    std::string bytes;
    for (const std::string& tag : list) {
        bytes += tag;
        bytes += "\r\n";
    }
    return replaceFile(fileName, bytes) ? 1 : 0;
}

int writeLastScanned(const std::string& fileName, const LastScannedList& list) {
    if (list.empty()) return 1;
    std::string bytes;
    for (const LastScannedEntry& entry : list) {
        char uid[16];
        snprintf(uid, sizeof uid, " %u\r\n", static_cast<unsigned>(entry.uid));
        bytes += entry.tag;
        bytes += uid;
    }
    return replaceFile(fileName, bytes) ? 1 : 0;
}

uint32_t getLastScanned(LastScannedList& list, int32_t& dirty, std::string_view tag) {
    for (const LastScannedEntry& entry : list) {
        if (equalsIgnoreCase(entry.tag, tag)) return entry.uid;
    }
    list.insert(list.begin(), LastScannedEntry{0, std::string(tag)});
    dirty = 1;
    return 0;
}

void setLastScanned(LastScannedList& list, int32_t& dirty, std::string_view tag, uint32_t uid) {
    for (LastScannedEntry& entry : list) {
        if (equalsIgnoreCase(entry.tag, tag)) {
            if (entry.uid != uid) dirty = 1;
            entry.uid = uid;
            return;
        }
    }
    list.insert(list.begin(), LastScannedEntry{uid, std::string(tag)});
    dirty = 1;
}

}  // namespace tanvik

/*
 * Reads, writes, syncs, renames, links and removes files, carrying on after interrupted or partial
 * transfers. Apart from directory creation and the writeback hint, a changing call first asks
 * injected(), which numbers it in one process-wide counter and may fail it or kill the process at
 * a chosen number. setFileFault() and setFileKill() restart that counter, so they must run before
 * the calls they aim at. Failures are reported through errno, which is saved and restored wherever
 * another system call follows the failure.
 */
#include "support/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace tanvik {

namespace {

// Selects the default errno in injected() when the test named none. Size changes count as kWrite.
enum class Kind { kWrite, kSync, kRename, kRemove, kLink };

// Call numbers start at 1, so 0 in `failAt` or `killAt` matches no call and turns that fault off.
struct FaultState {
    uint64_t calls = 0;
    uint64_t failAt = 0;
    int error = 0;
    uint64_t killAt = 0;
};

FaultState& faults() {
    static FaultState state;
    return state;
}

// Counts a call; true when it is the one to fail (errno is then set).
bool injected(Kind kind) {
    FaultState& f = faults();
    // The count goes up before both comparisons. With `failAt` 3, calls 1 and 2 go through, call 3
    // fails and call 4 goes through again. The kill comes before the caller has touched the file.
    if (++f.calls == f.killAt) raise(SIGKILL);
    if (f.calls != f.failAt) return false;
    int error = f.error;
    if (error == 0) {
        switch (kind) {
            case Kind::kWrite:
            case Kind::kLink:
                error = ENOSPC;
                break;
            case Kind::kRename:
                error = EXDEV;
                break;
            case Kind::kSync:
            case Kind::kRemove:
                error = EIO;
                break;
        }
    }
    errno = error;
    return true;
}

// A failing write puts half of its bytes down first.
size_t halfOf(size_t size) {
    return size / 2;
}

}  // namespace

// A result shorter than `size` means the end of the file was reached; an error discards the count
// of bytes already read and gives -1.
ssize_t preadAll(int fd, void* buf, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, static_cast<char*>(buf) + done, size - done,
                          static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Counts as one call for the fault counter, however many times pwrite has to be repeated.
bool pwriteAll(int fd, const void* buf, size_t size, uint64_t offset) {
    if (injected(Kind::kWrite)) {
        int error = errno;
        // Half of a single byte is none, so a size of 1 leaves the file alone. This write may
        // change errno, hence the copy taken before it.
        if (size > 1) (void)!pwrite(fd, buf, halfOf(size), static_cast<off_t>(offset));
        errno = error;
        return false;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, static_cast<const char*>(buf) + done, size - done,
                           static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // No progress with bytes still to go would repeat forever, so it is reported as a full
        // disk.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Uses `iov` as its working state: after a partial write the entries themselves are changed, so
// the caller must not reuse the array as if it still described the whole data.
bool pwritevAll(int fd, struct iovec* iov, int count, uint64_t offset) {
    if (injected(Kind::kWrite)) {
        int error = errno;
        size_t total = 0;
        for (int i = 0; i < count; ++i) total += iov[i].iov_len;
        size_t half = halfOf(total);
        // Spreads the half over the entries in order: with lengths 10 and 20 the half is 15, so
        // all of the first and 5 bytes of the second are written.
        for (int i = 0; i < count && half > 0; ++i) {
            size_t n = std::min(half, iov[i].iov_len);
            (void)!pwrite(fd, iov[i].iov_base, n, static_cast<off_t>(offset));
            offset += n;
            half -= n;
        }
        errno = error;
        return false;
    }
    while (count > 0) {
        ssize_t n = pwritev(fd, iov, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        offset += static_cast<uint64_t>(n);
        size_t left = static_cast<size_t>(n);
        // Steps over the entries that are fully written, then trims the one cut in the middle.
        // With lengths 10 and 20 and 15 bytes written, the first is dropped and the second starts
        // 5 bytes further on with 15 left. Using >= also passes over empty entries.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

bool writeAll(int fd, const void* buf, size_t size, size_t& written) {
    const auto* p = static_cast<const char*>(buf);
    // Cleared before the fault check, so that a failure before the first byte reports 0.
    written = 0;
    if (injected(Kind::kWrite)) {
        int error = errno;
        if (size > 1) {
            ssize_t n = ::write(fd, p, halfOf(size));
            if (n > 0) written = static_cast<size_t>(n);
        }
        errno = error;
        return false;
    }
    while (written < size) {
        ssize_t n = ::write(fd, p + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

int syncFile(int fd) {
    if (injected(Kind::kSync)) return -1;
    return ::fsync(fd);
}

int syncFileData(int fd) {
    if (injected(Kind::kSync)) return -1;
    return ::fdatasync(fd);
}

int syncFileSystem(int fd) {
    if (injected(Kind::kSync)) return -1;
    return ::syncfs(fd);
}

// Does not go through injected(), so adding or dropping a hint leaves the call numbers of a test
// unchanged.
void startWriteback(int fd, uint64_t offset, uint64_t length) {
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

int syncDirectoryOf(const std::string& path) {
    std::string dir = parentDirectory(path);
    // An empty parent means a bare file name, whose directory is the current one. A failing open
    // returns before the fault counter is reached; the sync itself is counted by syncFile().
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = syncFile(fd);
    // close() may overwrite errno, and the caller needs the one from the sync.
    int error = errno;
    ::close(fd);
    errno = error;
    return rc;
}

int truncateFile(int fd, uint64_t size) {
    if (injected(Kind::kWrite)) return -1;
    int rc;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc;
}

int renameFile(const std::string& from, const std::string& to) {
    if (injected(Kind::kRename)) return -1;
    return ::rename(from.c_str(), to.c_str());
}

int removeFile(const std::string& path) {
    if (injected(Kind::kRemove)) return -1;
    return ::unlink(path.c_str());
}

int linkOpenFile(int fd, const std::string& path) {
    if (injected(Kind::kLink)) return -1;
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    // The /proc entry is a symbolic link to the open file. AT_SYMLINK_FOLLOW makes linkat name the
    // file behind it instead of the link itself; this needs /proc to be mounted.
    return ::linkat(AT_FDCWD, name, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
}

int linkFile(const std::string& from, const std::string& to) {
    if (injected(Kind::kLink)) return -1;
    return ::link(from.c_str(), to.c_str());
}

// Recurses from the full path up to the first parent that exists, then creates directories on the
// way back down. The empty parent of a relative path ends the recursion.
bool makeDirectories(const std::string& path) {
    if (path.empty()) return true;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (!makeDirectories(parentDirectory(path))) return false;
    // EEXIST counts as success: another process may have made the directory since the stat, and
    // for "a/" the parent step has already made "a".
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
    return false;
}

// "a/b" gives "a", "/x" gives "/" and "x" gives "".
std::string parentDirectory(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string systemErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, which need not be in the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

void setFileFault(uint64_t failAt, int error) {
    FaultState& f = faults();
    f.calls = 0;
    f.failAt = failAt;
    f.error = error;
    f.killAt = 0;
}

void setFileKill(uint64_t killAt) {
    // Resets the counter and any pending fault first. It also clears `killAt`, so the new value
    // has to be stored afterwards.
    setFileFault(0);
    faults().killAt = killAt;
}

uint64_t fileCallCount() {
    return faults().calls;
}

}  // namespace tanvik

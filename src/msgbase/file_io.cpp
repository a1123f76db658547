/*
 * Repeats positioned system calls until the whole buffer is moved, and creates directory paths
 * from the top down. Each transfer takes its own offset, so the descriptor's file position is
 * neither used nor moved.
 */
#include "msgbase/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tanvik {

ssize_t preadAll(int fd, void* buf, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, static_cast<char*>(buf) + done, size - done,
                          static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file: the caller sees it as a count smaller than size.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool pwriteAll(int fd, const void* buf, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, static_cast<const char*>(buf) + done, size - done,
                           static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A return of 0 sets no errno, so one is supplied here; trying again could loop
            // forever.
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool pwritevAll(int fd, struct iovec* iov, int count, uint64_t offset) {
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
        // Steps over the buffers written in full and trims the one cut short, which changes the
        // caller's array. With buffers of 10 and 20 bytes and 14 written, the first is dropped and
        // the second starts 4 bytes further on with 16 left.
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

bool makeDirectories(const std::string& path) {
    if (path.empty()) return true;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (!makeDirectories(parentDirectory(path))) return false;
    // EEXIST counts as done: another program may have made the directory since the stat, and for
    // "a/b/" the parent step has already made "a/b".
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
    return false;
}

std::string parentDirectory(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace tanvik

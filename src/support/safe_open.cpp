#include "support/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.h"

namespace tanvik {

namespace {

std::function<void(const std::string&)>& beforeOpenHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

}  // namespace

int openRegularFile(const std::string& path, int flags, mode_t mode) {
    if (beforeOpenHook()) beforeOpenHook()(path);
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A directory opened for writing, a FIFO without a reader opened for
        // writing, a device without its driver: all not regular files.
        if (errno == EISDIR || errno == ENXIO) errno = ENODEV;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = ENODEV;
        return -1;
    }
    // Reads and writes of a regular file do not heed O_NONBLOCK, but the
    // descriptor goes on to code (and to child processes) that expect the
    // usual blocking mode.
    if ((flags & O_NONBLOCK) == 0) {
        int status = ::fcntl(fd, F_GETFL);
        if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
            int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

bool isRefusedFile(int error) {
    return error == ELOOP || error == ENODEV;
}

void logRefusedFile(const std::string& path) {
    logMessage(kMsgNotRegularFile, path.c_str());
}

void setBeforeOpenHook(std::function<void(const std::string&)> hook) {
    beforeOpenHook() = std::move(hook);
}

}  // namespace tanvik

#include "toss/mailbox_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tanvik {

namespace {

// Creates NAME.lock exclusively; its text is the holder's process id, as
// the agents write it. Returns the lock file's name, or "" with errno set.
std::string createDotLock(const std::string& mailbox) {
    std::string path = mailbox + ".lock";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) errno = EWOULDBLOCK;
        return "";
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    ssize_t written = ::write(fd, pid.data(), pid.size());
    (void)written;  // the file's existence is the lock
    ::close(fd);
    return path;
}

// Opens the mailbox and takes shared flock and fcntl locks, which keep out
// agents that append under an exclusive one. Returns the descriptor, or -1
// with errno set.
int openLocked(const std::string& mailbox) {
    int fd = ::open(mailbox.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock range = {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 || ::fcntl(fd, F_OFD_SETLK, &range) != 0) {
        int code = errno == EAGAIN || errno == EACCES ? EWOULDBLOCK : errno;
        ::close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

}  // namespace

bool MailboxLock::take(const std::string& mailbox) {
    release();
    // A missing mailbox is the usual case and needs no lock.
    struct stat info;
    if (::stat(mailbox.c_str(), &info) != 0) return false;
    dotLock_ = createDotLock(mailbox);
    if (dotLock_.empty()) return false;
    fd_ = openLocked(mailbox);
    if (fd_ < 0) {
        int code = errno;
        release();
        errno = code;
        return false;
    }
    return true;
}

void MailboxLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!dotLock_.empty()) ::unlink(dotLock_.c_str());
    dotLock_.clear();
}

}  // namespace tanvik

#include "toss/mailbox_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "support/file_io.h"
#include "support/safe_open.h"

namespace tanvik {

namespace {

// A dot-lock file without a process id is taken as abandoned after this
// long, as the mail tools on Debian do.
constexpr time_t kEmptyLockAge = 300;

// The process id in a dot-lock's text, 0 when there is none.
pid_t holderOf(int fd) {
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    long pid = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        pid = pid * 10 + (text[i] - '0');
        if (pid > 0x3FFFFFFF) return 0;
    }
    return static_cast<pid_t>(pid);
}

// Writes our process id as the lock's whole text.
void writeHolder(int fd) {
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)written;  // the file's existence is the lock
    }
}

// Takes over a dot-lock that its holder left behind when it died: the
// process id it names is gone from this machine (or it names none and is
// older than kEmptyLockAge), and no TANVIK run holds its flock. The flock,
// held from then on, makes sure that two runs never both take it over.
// Returns the open lock file, or -1.
int takeOverAbandoned(const std::string& path) {
    int fd = openRegularFile(path, O_RDWR);
    if (fd < 0) return -1;
    struct stat held;
    struct stat named;
    bool abandoned = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
                     ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                     held.st_dev == named.st_dev && S_ISREG(held.st_mode);
    if (abandoned) {
        pid_t holder = holderOf(fd);
        if (holder > 0) {
            abandoned = ::kill(holder, 0) != 0 && errno == ESRCH;
        } else {
            abandoned = held.st_mtime + kEmptyLockAge < ::time(nullptr);
        }
    }
    if (!abandoned) {
        ::close(fd);
        return -1;
    }
    writeHolder(fd);
    return fd;
}

// Creates the dot-lock `path` whole: written and flocked as an unnamed file
// first, then given its name, so that a run killed meanwhile never leaves an
// empty one (which would look fresh for minutes). Where the file system has
// no unnamed files, it is created exclusively and filled; a run that looks
// at it before then finds it fresh, and then our living process id. Returns
// the open lock, or -1 with errno set (EEXIST: the name is taken).
int createDotLock(const std::string& path) {
    std::string directory = parentDirectory(path);
    int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::flock(fd, LOCK_EX | LOCK_NB);
        writeHolder(fd);
        char name[64];
        snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
        if (::linkat(AT_FDCWD, name, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
        int error = errno;
        ::close(fd);
        errno = error;
        if (error == EEXIST) return -1;
    }
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ::flock(fd, LOCK_EX | LOCK_NB);
    writeHolder(fd);
    return fd;
}

}  // namespace

// Creates NAME.lock exclusively, with an flock on it, and writes our
// process id into it, as the agents write theirs; or takes over one that
// was abandoned. Returns false with errno set.
bool MailboxLock::takeDotLock(const std::string& mailbox) {
    std::string path = mailbox + ".lock";
    int fd = createDotLock(path);
    if (fd < 0 && errno == EEXIST) {
        fd = takeOverAbandoned(path);
        if (fd < 0 && isRefusedFile(errno)) refused_ = path;
        if (fd < 0 && !isRefusedFile(errno)) errno = EWOULDBLOCK;
    }
    if (fd < 0) return false;
    dotLockFd_ = fd;
    dotLock_ = path;
    return true;
}

namespace {

// Opens the mailbox and takes shared flock and fcntl locks, which keep out
// agents that append under an exclusive one. Returns the descriptor, or -1
// with errno set.
int openLocked(const std::string& mailbox) {
    // Another user may have put a link to a file only the gateway can read,
    // or a FIFO, in place of the mailbox: neither is read.
    int fd = openRegularFile(mailbox, O_RDONLY);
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
    refused_.clear();
    // A missing mailbox is the usual case and needs no lock. A link is not
    // missing: it is refused below.
    struct stat info;
    if (::lstat(mailbox.c_str(), &info) != 0) return false;
    if (!takeDotLock(mailbox)) return false;
    fd_ = openLocked(mailbox);
    if (fd_ < 0) {
        int code = errno;
        if (isRefusedFile(code)) refused_ = mailbox;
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
    if (dotLockFd_ >= 0) ::close(dotLockFd_);
    dotLockFd_ = -1;
}

}  // namespace tanvik

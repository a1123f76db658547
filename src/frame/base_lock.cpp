#include "frame/base_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "log/console.h"
#include "log/log.h"
#include "support/safe_open.h"
#include "support/signals.h"

namespace tanvik {

namespace {

constexpr int kMsgCannotOpenSemaphore = 101;  // name, code
constexpr int kMsgSemaphoreNotRegular = 135;  // name

constexpr int kTextWaitingForSemaphore = 20;
constexpr int kTextClear = 21;

}  // namespace

int acquireBaseSemaphore(const std::string& name) {
    // The lock file often lives in a directory that others can write to: it
    // is never created or opened through a link, and a FIFO or device put
    // there would make the open or the lock wait for ever. Without the lock
    // the run must not go on.
    int fd = openRegularFile(name, O_RDWR | O_CREAT, 0644);
    if (fd < 0 && !isRefusedFile(errno)) fd = openRegularFile(name, O_RDONLY);
    if (fd < 0 && isRefusedFile(errno)) logMessage(kMsgSemaphoreNotRegular, name.c_str());
    if (fd < 0)
        logFailure(errno, kMsgCannotOpenSemaphore, name.c_str(), static_cast<unsigned>(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    printConsole(kTextWaitingForSemaphore, name.c_str());
    // As with the system semaphore, the result of the wait is not looked
    // at, except that a signal ends the run.
    if (waitForFileLock(fd, LOCK_EX) != 0 && pendingSignal() != 0) {
        ::close(fd);
        checkSignal();
    }
    printConsole(kTextClear);
    return fd;
}

void releaseBaseSemaphore(int handle) {
    if (handle < 0) return;
    ::flock(handle, LOCK_UN);
    ::close(handle);
}

}  // namespace tanvik

#include "frame/base_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "log/console.h"
#include "log/log.h"
#include "support/signals.h"

namespace tanvik {

int acquireBaseSemaphore(const std::string& name) {
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) logMessage(101, name.c_str(), static_cast<unsigned>(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    printConsole(20, name.c_str());
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) break;
        if (pendingSignal() != 0) {
            ::close(fd);
            checkSignal();
        }
    }
    printConsole(21);
    return fd;
}

void releaseBaseSemaphore(int handle) {
    if (handle < 0) return;
    ::flock(handle, LOCK_UN);
    ::close(handle);
}

}  // namespace tanvik

#include "toss/toss_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dupe/dupe_database.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "support/safe_open.h"
#include "toss/toss_messages.h"

namespace tanvik {

InputLock::InputLock(const std::string& path) {
    // Only a regular file is tossed: not one reached through a link, and
    // not a FIFO or device, which could make the run wait for ever.
    int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0) {
        error_ = errno;
        state_ = error_ == ENOENT ? State::kMissing : State::kFailed;
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error_ = errno;
        state_ = error_ == EWOULDBLOCK ? State::kBusy : State::kFailed;
        ::close(fd);
        return;
    }
    // The run that held the lock before may have removed or renamed the
    // file meanwhile: what is locked must be what the path names now.
    struct stat held, named;
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        error_ = ESTALE;
        state_ = State::kReplaced;
        ::close(fd);
        return;
    }
    fd_ = fd;
    state_ = State::kLocked;
}

InputLock::~InputLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool flushToss(RunContext& ctx) {
    bool ok = true;
    for (AreaEntry& area : ctx.state.areas) {
        if (area.handle != nullptr && FlushArea(area.handle) != 0) {
            logMessage(kMsgCannotWriteMessage, area.path.c_str());
            logReason(LastErrorText());
            ok = false;
        }
    }
    if (ctx.state.dupe && !syncDupeStore(*ctx.state.dupe)) ok = false;
    return ok;
}

}  // namespace tanvik

// The files a toss takes its input from: kept from other runs while they are
// read, and removed only once what came from them is on disk.
#pragma once

#include <string>

#include "config/run_context.h"

namespace tanvik {

// An exclusive lock on an input file (a news batch or a mailbox), held until
// the object goes, so that two runs never toss one file.
class InputLock {
  public:
    enum class State {
        kLocked,
        kMissing,   // no such file (another run may have removed it)
        kBusy,      // another process holds the lock
        kReplaced,  // the path names another file than the one locked
        kFailed,    // it cannot be opened: error() says why (ELOOP or ENODEV:
                    // a link or not a regular file, see openRegularFile)
    };
    explicit InputLock(const std::string& path);
    ~InputLock();
    InputLock(const InputLock&) = delete;
    InputLock& operator=(const InputLock&) = delete;

    State state() const { return state_; }
    // The locked descriptor (read-only), or -1.
    int fd() const { return fd_; }
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
    State state_ = State::kFailed;
};

// Puts every message written so far and the stored dupe-check ids on disk;
// false after logging what failed (message 69 or 111 and the reason).
bool flushToss(RunContext& ctx);

}  // namespace tanvik

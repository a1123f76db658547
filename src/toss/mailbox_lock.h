// The locks that mail delivery agents take on a mailbox, taken by TANVIK
// while it reads and removes one: the NAME.lock dot-lock file, and flock
// and fcntl locks on the file itself.
#pragma once

#include <string>

namespace tanvik {

class MailboxLock {
  public:
    MailboxLock() = default;
    ~MailboxLock() { release(); }
    MailboxLock(const MailboxLock&) = delete;
    MailboxLock& operator=(const MailboxLock&) = delete;

    // Takes the dot-lock, opens the mailbox for reading and locks it, so
    // that an agent delivering to it waits until it has been removed and
    // then starts a new one. False with errno set when the mailbox is not
    // there (ENOENT, no lock taken), when another program holds any of the
    // locks (EWOULDBLOCK), when the mailbox or its dot-lock is a symbolic
    // link or not a regular file (ELOOP or ENODEV, see refused()), or on
    // another failure; nothing is held then.
    //
    // A dot-lock left behind by a program that died (one naming a process
    // that is gone, or naming none and five minutes old) is taken over, so
    // that a killed run does not keep its mailbox locked for good.
    bool take(const std::string& mailbox);

    // The open mailbox, -1 when not taken.
    int fd() const { return fd_; }

    // After take() failed for a link or a file of another kind at the
    // mailbox or its dot-lock (errno ELOOP or ENODEV): that file's name.
    const std::string& refused() const { return refused_; }

    // Closes the mailbox (which gives up its locks), then removes the
    // dot-lock. Call after the mailbox was removed or renamed.
    void release();

  private:
    bool takeDotLock(const std::string& mailbox);

    int fd_ = -1;
    int dotLockFd_ = -1;   // the dot-lock, flocked while held
    std::string dotLock_;  // the file to remove, "" when none was made
    std::string refused_;  // see refused()
};

}  // namespace tanvik

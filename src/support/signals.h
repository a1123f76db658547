// Break, interrupt and termination signals. The handler only records the
// signal; the run checks for it at safe points, between messages, articles
// and files and around waits, so that no message is left half-written.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace tanvik {

void installSignalHandlers();

// The recorded signal number, or 0.
int pendingSignal();

// Logs "terminated by signal %d" (fatal) when a signal has arrived.
void checkSignal();

// Takes the flock `operation` (LOCK_EX or LOCK_SH) on `fd`, waiting while
// another process holds a conflicting one, for as long as no signal of the
// run arrives. Returns 0, or -1 with errno set: EINTR when a signal came
// (pendingSignal() tells which; the caller releases what it holds and calls
// checkSignal()), or the system's code. No signal is missed: one that
// arrives just before the wait ends it as surely as one during it.
int waitForFileLock(int fd, int operation);

// Reads up to `size` bytes from `fd` as read(2) does, waiting for data for
// as long as no signal of the run arrives. Once one has arrived, the wait
// goes on for at most a few seconds, so that a program still writing into
// the pipe (an extractor) can finish its stream, while one that has gone
// quiet ends the read with -1 and errno EINTR. A regular file is always
// ready and is read as usual.
ssize_t readUnlessSignalled(int fd, void* buf, size_t size);

// For tests: forget a recorded signal.
void clearPendingSignal();

// Holds back the run's signals (SIGHUP, SIGINT, SIGTERM) for the life of
// the object, so that one arriving just before a wait is not missed: a wait
// that lets them through with `previous` in the same step as it starts
// (ppoll, pselect, sigtimedwait) sees it.
class HeldSignals {
  public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    sigset_t previous;
};

}  // namespace tanvik

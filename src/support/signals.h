// Break, interrupt and termination signals. The handler only records the
// signal; the run checks for it at safe points, between messages, articles
// and files and around waits, so that no message is left half-written.
#pragma once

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

// For tests: forget a recorded signal.
void clearPendingSignal();

}  // namespace tanvik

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

// For tests: forget a recorded signal.
void clearPendingSignal();

}  // namespace tanvik

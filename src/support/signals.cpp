#include "support/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/file.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "log/log.h"

namespace tanvik {

namespace {

volatile sig_atomic_t gPendingSignal = 0;

// How often a wait for a file lock tries again. flock offers no wait that
// a signal is sure to end (one arriving just before the call is missed), so
// the wait sleeps with the run's signals let through and tries again.
constexpr long kLockRetryNs = 50L * 1000 * 1000;

extern "C" void onSignal(int sig) {
    if (gPendingSignal == 0) gPendingSignal = sig;
}

}  // namespace

void installSignalHandlers() {
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking wait returns so the run can stop
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaction(sig, &action, nullptr);
    // A child that stops reading must show up as a failed write, not end the gateway.
    signal(SIGPIPE, SIG_IGN);
}

int pendingSignal() {
    return gPendingSignal;
}

void checkSignal() {
    int sig = gPendingSignal;
    if (sig != 0) logMessage(35, sig);
}

int waitForFileLock(int fd, int operation) {
    // The run's signals are held except inside the sleep, where ppoll lets
    // them through in one step with it: one that arrived before is taken
    // there at once.
    sigset_t hold;
    sigset_t previous;
    sigemptyset(&hold);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&hold, sig);
    pthread_sigmask(SIG_BLOCK, &hold, &previous);
    int result = 0;
    int error = 0;
    for (;;) {
        if (gPendingSignal != 0) {
            result = -1;
            error = EINTR;
            break;
        }
        if (::flock(fd, operation | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            result = -1;
            error = errno;
            break;
        }
        struct timespec pause = {0, kLockRetryNs};
        ::ppoll(nullptr, 0, &pause, &previous);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return result;
}

void clearPendingSignal() {
    gPendingSignal = 0;
}

}  // namespace tanvik

#include "support/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>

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

// How long a read from a pipe still waits for data after a signal.
constexpr std::chrono::milliseconds kSignalGrace(5000);

extern "C" void onSignal(int sig) {
    if (gPendingSignal == 0) gPendingSignal = sig;
}

}  // namespace

HeldSignals::HeldSignals() {
    sigset_t hold;
    sigemptyset(&hold);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&hold, sig);
    pthread_sigmask(SIG_BLOCK, &hold, &previous);
}

HeldSignals::~HeldSignals() {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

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
    int result = 0;
    int error = 0;
    {
        HeldSignals held;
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
            ::ppoll(nullptr, 0, &pause, &held.previous);
        }
    }
    errno = error;
    return result;
}

ssize_t readUnlessSignalled(int fd, void* buf, size_t size) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline{};
    ssize_t result = -1;
    int error = 0;
    {
        HeldSignals held;
        for (;;) {
            struct timespec left;
            struct timespec* timeout = nullptr;
            if (gPendingSignal != 0) {
                if (deadline == Clock::time_point{}) deadline = Clock::now() + kSignalGrace;
                auto ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
                if (ns.count() < 0) ns = std::chrono::nanoseconds(0);
                left.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
                left.tv_nsec = static_cast<long>(ns.count() % 1000000000);
                timeout = &left;
            }
            struct pollfd p = {fd, POLLIN, 0};
            int ready = ::ppoll(&p, 1, timeout, &held.previous);
            if (ready > 0) {
                result = ::read(fd, buf, size);
                if (result >= 0 || errno != EINTR) {
                    error = result < 0 ? errno : 0;
                    break;
                }
            } else if (ready == 0) {
                error = EINTR;  // quiet after the signal
                break;
            } else if (errno != EINTR) {
                error = errno;
                break;
            }
        }
    }
    errno = error;
    return result;
}

void clearPendingSignal() {
    gPendingSignal = 0;
}

}  // namespace tanvik

#include "support/signals.h"

#include <csignal>
#include <initializer_list>

#include "log/log.h"

namespace tanvik {

namespace {

volatile sig_atomic_t gPendingSignal = 0;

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

void clearPendingSignal() {
    gPendingSignal = 0;
}

}  // namespace tanvik

#include "frame/run.h"

#include <sys/resource.h>

#include <cstring>

#include "log/console.h"
#include "log/log.h"
#include "support/signals.h"

namespace tanvik {

namespace {

void raiseHandleLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur >= 1024) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1024 : std::min<rlim_t>(1024, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

bool isUsageRequest(int argc, const char* const* argv) {
    if (argc <= 1) return true;
    if (argc != 2) return false;
    return strcmp(argv[1], "?") == 0 || strcmp(argv[1], "-?") == 0 || strcmp(argv[1], "/?") == 0;
}

}  // namespace

int tanvikMain(int argc, const char* const* argv) {
    raiseHandleLimit();
    installSignalHandlers();
    int exitCode = 0;
    try {
        logMessage(26);
        printConsole(1, kVersion, kRevision, kReleaseDate);
        if (isUsageRequest(argc, argv)) {
            printConsole(2);
        }
    } catch (const FatalError&) {
        exitCode = 255;
    }
    logMessage(27);
    return exitCode;
}

}  // namespace tanvik

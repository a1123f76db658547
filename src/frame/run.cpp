#include "frame/run.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "config/area_charsets.h"
#include "config/area_lists.h"
#include "config/area_table.h"
#include "config/gateway_config.h"
#include "config/program_version.h"
#include "config/run_context.h"
#include "dupe/dupe_database.h"
#include "dupe/dupe_rebuild.h"
#include "frame/base_lock.h"
#include "frame/command_line.h"
#include "frame/config_check.h"
#include "frame/work_left.h"
#include "log/console.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "scan/netmail_scan.h"
#include "scan/news_scan.h"
#include "support/rfc_date.h"
#include "support/signals.h"
#include "toss/mailboxes.h"
#include "toss/news_batches.h"

namespace tanvik {

namespace {

constexpr const char* kDefaultConfigFile = "TANVIK.CFG";

void raiseHandleLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur >= 1024) return;
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? 1024 : std::min<rlim_t>(1024, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// "--help" joins the three question marks: a sysop's first try on any
// Debian program, and an invalid option before.
bool isUsageRequest(int argc, const char* const* argv) {
    if (argc <= 1) return true;
    if (argc != 2) return false;
    return strcmp(argv[1], "?") == 0 || strcmp(argv[1], "-?") == 0 || strcmp(argv[1], "/?") == 0 ||
           strcmp(argv[1], "--help") == 0;
}

bool isVersionRequest(int argc, const char* const* argv) {
    return argc == 2 && strcmp(argv[1], "--version") == 0;
}

// Looks up BADAREA or DUPEAREA; turns the toss flag off when the area is
// missing.
AreaEntry* lookUpSpecialArea(RunContext& ctx, const std::optional<std::string>& tag,
                             int32_t& tossFlag, int notSetMessage, int notFoundMessage) {
    AreaEntry* area = tag ? findArea(ctx.state.areas, *tag) : nullptr;
    if (tossFlag && area == nullptr) {
        if (!tag) {
            logMessage(notSetMessage);
        } else {
            logMessage(notFoundMessage, ctx.config.squishCfg.c_str());
        }
        tossFlag = 0;
    }
    return area;
}

// REINDEX and PURGE need DUPECHECKDIR (which a failed opening clears).
void dropDupeCommandsWithoutDirectory(RunContext& ctx) {
    RunOptions& options = ctx.options;
    if ((options.commands & (kCmdReindex | kCmdPurge)) && !ctx.config.dupeCheckDir) {
        logMessage(103);
        options.commands &= ~(kCmdReindex | kCmdPurge);
    }
}

// Reads the command line, the configuration and the area table; every failure
// inside is fatal.
void initialiseRun(RunContext& ctx, int argc, const char* const* argv, const char* defaultConfig) {
    RunOptions& options = ctx.options;
    options = parseCommandLine(argc, argv);
    if (options.warningLevel != -1) setWarningLevel(options.warningLevel);
    if (options.logLevel != -2 && options.logFile)
        openLog(options.logLevel, options.logFile->c_str());
    if ((options.commands & kAnyCommand) == 0) logMessage(23);

    std::string configFile = options.configFile.value_or(defaultConfig);
    logMessage(30, configFile.c_str());
    GatewayConfig& config = ctx.config;
    config = readGatewayConfig(configFile);
    warnSiteWithoutDot(config);

    if (options.warningLevel == -1) {
        setWarningLevel(config.warningLevel);
    } else {
        config.warningLevel = options.warningLevel;
    }
    if (options.logFile) config.logFile = options.logFile;
    if (options.logLevel != -2) config.logLevel = options.logLevel;
    if (!(options.logLevel != -2 && options.logFile)) {
        // CHECK writes no file: it reports on the console alone.
        int logLevel = (options.commands & kCmdCheck) ? -1 : config.logLevel;
        openLog(logLevel, config.logFile ? config.logFile->c_str() : nullptr);
    }
    if (options.squishConfigFile) config.squishCfg = *options.squishConfigFile;

    RunState& state = ctx.state;
    logMessage(31, config.squishCfg.c_str());
    state.areas = readAreaTable(config.squishCfg);
    if (state.areas.empty()) logMessage(37, config.squishCfg.c_str());
    warnUnknownAreaCharsets(config, state.areas);
    // Without TOSS or SCAN nothing is opened later that could clear
    // DUPECHECKDIR: the dupe-check commands are settled here already.
    if (!(options.commands & (kCmdToss | kCmdScan))) dropDupeCommandsWithoutDirectory(ctx);
}

// Opens what the steps share with other runs: the echotoss and last-scanned
// lists and the dupe-check database. With SQUISHSEM this comes after the
// semaphore is held, so that nothing another run could be changing is read
// before.
void openRunFiles(RunContext& ctx) {
    RunOptions& options = ctx.options;
    GatewayConfig& config = ctx.config;
    RunState& state = ctx.state;
    if (options.commands & (kCmdToss | kCmdScan)) {
        state.badArea = lookUpSpecialArea(ctx, config.badArea, config.tossBadMsgs, 38, 39);
        state.dupeArea = lookUpSpecialArea(ctx, config.dupeArea, config.tossDupes, 40, 41);
        if (options.echotossFile) {
            logMessage(32, options.echotossFile->c_str());
            int error = 0;
            state.echotoss = readEchotoss(*options.echotossFile, &error);
            if (state.echotoss.empty() && (options.commands & kCmdScan)) {
                logFailure(error, 24, options.echotossFile->c_str());
            }
        }
        if (config.scannedFile) {
            logMessage(33, config.scannedFile->c_str());
            int error = 0;
            state.lastScanned = readLastScanned(*config.scannedFile, &error);
            state.lastScannedDirty = 0;
            if (state.lastScanned.empty()) logFailure(error, 25, config.scannedFile->c_str());
        }
        if (config.dupeCheckDir) {
            logMessage(34, config.dupeCheckDir->c_str());
            state.dupe = openDupeDatabase(*config.dupeCheckDir);
            if (!state.dupe) config.dupeCheckDir.reset();
        }
    }
    dropDupeCommandsWithoutDirectory(ctx);
}

// The steps of a TOSS or SCAN run, with the list and dupe-check write-back.
void tossAndScan(RunContext& ctx, WorkLeft& left) {
    const uint32_t commands = ctx.options.commands;
    // A signal while INEWS or RMAIL runs ends the run at once (message 35 is
    // logged then); what was handed over before is still written back.
    std::optional<FatalError> stoppedBySignal;
    try {
        if (commands & kCmdScan) {
            if (!(commands & kIgnoreNews)) {
                scanNewsAreas(ctx);
                noteNewsScan(left, ctx.scan);
            }
            if (!(commands & kIgnoreEmail) && pendingSignal() == 0) {
                scanNetmailAreas(ctx);
                noteNetmailScan(left, ctx.scan);
            }
        }
        if ((commands & kCmdToss) && pendingSignal() == 0) {
            if (!(commands & kIgnoreNews)) tossNewsFiles(ctx);
            if (!(commands & kIgnoreEmail) && pendingSignal() == 0) tossMailboxes(ctx);
        }
    } catch (const FatalError& stop) {
        if (pendingSignal() == 0) throw;
        stoppedBySignal = stop;
    }
    // A signal stopped the scan between messages or the toss at an article
    // or mailbox; the lists and the dupe-check files still take in what was
    // done, and the run ends after them.
    if ((commands & kCmdToss) && ctx.options.echotossFile) {
        const std::string& name = *ctx.options.echotossFile;
        logMessage(87, name.c_str());
        if (!writeEchotoss(name, ctx.state.echotoss)) logFailure(errno, 89, name.c_str());
    }
    if (ctx.config.scannedFile && ctx.state.lastScannedDirty) {
        const std::string& name = *ctx.config.scannedFile;
        logMessage(88, name.c_str());
        if (!writeLastScanned(name, ctx.state.lastScanned)) logFailure(errno, 90, name.c_str());
    }
    if (ctx.config.dupeCheckDir && ctx.state.dupe) {
        logMessage(123, ctx.config.dupeCheckDir->c_str());
        closeDupeDatabase(*ctx.state.dupe);
    }
    if (stoppedBySignal) throw *stoppedBySignal;
    checkSignal();
}

// Returns the exit status of a run that ended normally.
int runSequence(RunContext& ctx, int argc, const char* const* argv, bool& apiStarted) {
    initialiseRun(ctx, argc, argv, kDefaultConfigFile);
    if (ctx.options.commands & kCmdCheck) {
        return reportConfigurationProblems(ctx.config, ctx.state.areas,
                                           ctx.options.configFile.value_or(kDefaultConfigFile));
    }
    const GatewayConfig& config = ctx.config;
    int semaphore = -1;
    if (config.squishSem) semaphore = acquireBaseSemaphore(*config.squishSem);
    checkSignal();
    openRunFiles(ctx);
    checkSignal();

    const uint32_t commands = ctx.options.commands;
    WorkLeft left;
    if (commands & (kCmdToss | kCmdScan)) {
        if (OpenApi() != 0) logMessage(36);
        apiStarted = true;
        repairInterruptedAreas(ctx.state.areas);
        tossAndScan(ctx, left);
        noteRunEnd(left, ctx.toss, ctx.state.areas);
    }
    if ((commands & kCmdReindex) && !(commands & kCmdPurge)) {
        rebuildDupeDatabase(*config.dupeCheckDir, 0);
    }
    if (commands & kCmdPurge) {
        rebuildDupeDatabase(*config.dupeCheckDir,
                            static_cast<uint32_t>(config.keepDupeIndex) * 86400u);
    }
    if (semaphore >= 0) releaseBaseSemaphore(semaphore);
    return exitStatusFor(config, left);
}

}  // namespace

int tanvikMain(int argc, const char* const* argv) {
    // One line for scripts and package tools, without banner or log.
    if (isVersionRequest(argc, argv)) {
        consoleWrite(1, std::string("tanvik ") + kVersion + "\n");
        return 0;
    }
    raiseHandleLimit();
    installSignalHandlers();
    computeLocalOffset();
    RunContext ctx;
    bool apiStarted = false;
    int exitCode = 0;
    try {
        logMessage(26);
        printConsole(1, kVersion, kRevision, kReleaseDate);
        if (isUsageRequest(argc, argv)) {
            printConsole(2);
        } else {
            exitCode = runSequence(ctx, argc, argv, apiStarted);
        }
    } catch (const FatalError&) {
        exitCode = 255;
    } catch (const std::bad_alloc&) {
        exitCode = 255;
        try {
            logMessage(14);
        } catch (const FatalError&) {
        }
    }
    // Exit handlers, newest first: the message API's, then the log's.
    if (apiStarted) {
        closeAllAreas(ctx.state.areas);
        CloseApi();
    }
    logMessage(27);
    return exitCode;
}

}  // namespace tanvik

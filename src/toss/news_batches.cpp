#include "toss/news_batches.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "config/area_lists.h"
#include "dupe/dupe_database.h"
#include "log/console.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "support/child_process.h"
#include "support/file_io.h"
#include "support/file_search.h"
#include "support/safe_open.h"
#include "support/signals.h"
#include "toss/article_split.h"
#include "toss/rnews_reader.h"
#include "toss/routing.h"
#include "toss/toss_files.h"

namespace tanvik {

namespace {

// Catalogue numbers.
constexpr int kMsgNoMemory = 14;
constexpr int kMsgNoNewsFiles = 42;       // NEWSINBOUND
constexpr int kMsgInvalidSearch = 43;     // NEWSINBOUND
constexpr int kMsgTossingNewsFiles = 44;  // NEWSINBOUND
constexpr int kMsgTossingFile = 45;       // file
constexpr int kMsgDeletingFile = 46;      // file
constexpr int kMsgCannotDelete = 47;      // file, code
constexpr int kMsgCannotPipe = 49;        // file, code
constexpr int kMsgCannotExecute = 50;     // command, code
constexpr int kMsgInvalidHeader = 51;     // file
constexpr int kMsgTruncated = 52;         // file
constexpr int kMsgBrokenPipe = 53;        // command, code
constexpr int kMsgNoMessagesFound = 54;   // file
constexpr int kMsgFileTossed = 55;        // count
constexpr int kMsgNewsFilesTossed = 56;   // files, messages
constexpr int kMsgCommandError = 83;      // command, exit code
constexpr int kMsgAreaTossed = 84;        // tag, count
constexpr int kMsgBadTossed = 85;         // tag, count
constexpr int kMsgDupesTossed = 86;       // tag, count
constexpr int kMsgBatchKept = 124;        // file
constexpr int kMsgTossedElsewhere = 128;  // file

// Console texts.
constexpr int kTextTossingNews = 3;
constexpr int kTextProcessing = 4;
constexpr int kTextDeleted = 5;
constexpr int kTextNewsSummary = 6;
constexpr int kTextFoundTossed = 7;
constexpr int kTextAreaNew = 8;
constexpr int kTextAreaNewBad = 9;
constexpr int kTextAreaNewDupes = 10;

// The search takes plain files only: archived or not, but never read-only,
// hidden, system files or directories.
constexpr uint32_t kNewsFileAttributes = kFileArchived;

enum class Next { Continue, Stop };

// What the broken-pipe line names: the extractor, or the file itself when
// it is read directly.
const char* streamName(const RunContext& ctx, const std::string& file) {
    return ctx.config.extractArt ? ctx.config.extractArt->c_str() : file.c_str();
}

// Closes the stream of a batch that was read to its end and collects the
// extractor; returns its exit code (0 without one).
int closeStream(const RunContext& ctx, int fd, pid_t pid) {
    ::close(fd);
    if (pid == -1) return 0;
    int code = waitForChild(pid);
    if (code != 0) logMessage(kMsgCommandError, ctx.config.extractArt->c_str(), code);
    return code;
}

// Gives up a stream in the middle: the extractor is not wanted any more.
void abandonStream(int fd, pid_t pid) {
    ::close(fd);
    if (pid != -1) stopChild(pid);
}

Next tossNewsFile(RunContext& ctx, TossCounters& counters, const std::string& file) {
    logMessage(kMsgTossingFile, file.c_str());
    startProgress(0, 1, kTextProcessing, file.c_str());

    // Another run tossing the same inbound takes the file first or not at
    // all: it is locked while it is read and until it is gone.
    InputLock lock(file);
    InputLock::State state = lock.state();
    if (state == InputLock::State::kBusy || state == InputLock::State::kReplaced ||
        state == InputLock::State::kMissing) {
        endProgress();
        logMessage(kMsgTossedElsewhere, file.c_str());
        return Next::Continue;
    }
    if (state == InputLock::State::kFailed && isRefusedFile(lock.error())) {
        endProgress();
        logRefusedFile(file);
        ++counters.batchesKept;
        return Next::Continue;
    }

    int fd = -1;
    pid_t pid = -1;
    int code = openNewsInput(file, ctx.config.extractSkip, ctx.config.extractArt, fd, pid);
    if (code == kNoCommandWord) {
        endProgress();
        logFailureText(childFailureText(code), kMsgCannotExecute,
                       ctx.config.extractArt ? ctx.config.extractArt->c_str() : "",
                       static_cast<unsigned>(errno));
        ++counters.batchesKept;
        return Next::Stop;
    }
    if (code != 0) {
        endProgress();
        if (isRefusedFile(code)) {
            logRefusedFile(file);
        } else {
            logFailure(code, kMsgCannotPipe, file.c_str(), static_cast<unsigned>(code));
        }
        ++counters.batchesKept;
        return Next::Continue;
    }

    ++counters.filesTossed;
    counters.fileMessagesTossed = 0;
    counters.fileWriteFailures = 0;
    int32_t found = 0;

    // A signal stops the batch between two articles when the dupe check
    // will know the ones tossed so far next time; without it the batch is
    // finished, so that nothing is tossed twice.
    const bool stopAnywhere = ctx.state.dupe && ctx.state.dupe->isOpen;
    BatchReader reader(fd);
    std::string data;
    ParsedArticle article;  // its storage serves every article of the batch
    for (;;) {
        if (stopAnywhere && pendingSignal() != 0) {
            endProgress();
            abandonStream(fd, pid);
            if (counters.fileMessagesTossed > 0) {
                counters.totalMessagesTossed += counters.fileMessagesTossed;
                logMessage(kMsgFileTossed, counters.fileMessagesTossed);
            }
            flushToss(ctx);
            logMessage(kMsgBatchKept, file.c_str());
            ++counters.batchesKept;
            return Next::Stop;
        }
        BatchReader::Status status = reader.next(data);
        if (status == BatchReader::Status::End) break;
        if (status != BatchReader::Status::Article) {
            endProgress();
            if (status == BatchReader::Status::InvalidHeader) {
                logMessage(kMsgInvalidHeader, file.c_str());
            } else if (status == BatchReader::Status::Truncated) {
                logMessage(kMsgTruncated, file.c_str());
            } else {
                logFailure(reader.errorCode(), kMsgBrokenPipe, streamName(ctx, file),
                           static_cast<unsigned>(reader.errorCode()));
            }
            abandonStream(fd, pid);
            ++counters.batchesKept;
            return Next::Continue;
        }
        ++found;
        advanceProgress(1);
        if (splitArticleInto(data, file, article, static_cast<size_t>(ctx.config.maxHeaderSize)))
            convertArticle(ctx, article, nullptr, nullptr);
    }

    endProgress();
    int extractorCode = closeStream(ctx, fd, pid);

    if (found == 0) logMessage(kMsgNoMessagesFound, file.c_str());
    if (counters.fileMessagesTossed > 0) {
        counters.totalMessagesTossed += counters.fileMessagesTossed;
        logMessage(kMsgFileTossed, counters.fileMessagesTossed);
    }
    printConsole(kTextFoundTossed, found, counters.fileMessagesTossed);

    // An article that missed one of its areas because the message base
    // failed is still only in this file; and an extractor that failed
    // without producing a single article has not read the batch at all.
    // Either way the file is kept for the next run. The file goes only once
    // its messages and their ids are on disk.
    if (counters.fileWriteFailures > 0 || (extractorCode != 0 && found == 0) || !flushToss(ctx)) {
        logMessage(kMsgBatchKept, file.c_str());
        ++counters.batchesKept;
        return Next::Continue;
    }

    logMessage(kMsgDeletingFile, file.c_str());
    if (removeFile(file) != 0) {
        int error = errno;
        logFailure(error, kMsgCannotDelete, file.c_str(), static_cast<unsigned>(error));
        ++counters.batchesKept;
    } else {
        printConsole(kTextDeleted, file.c_str());
    }
    return Next::Continue;
}

// Areas that received news join the echotoss list (in area order, in front
// of what it held) and have their marks moved to their newest message when
// the marks stood at the end before the toss.
void reportAreas(RunContext& ctx) {
    RunState& state = ctx.state;
    EchotossList added;
    for (AreaEntry& area : state.areas) {
        if (area.tossCount <= 0 || &area == state.badArea || &area == state.dupeArea) continue;
        bool listed = false;
        for (const std::string& tag : state.echotoss) {
            if (strcasecmp(tag.c_str(), area.tag.c_str()) == 0) listed = true;
        }
        for (const std::string& tag : added) {
            if (strcasecmp(tag.c_str(), area.tag.c_str()) == 0) listed = true;
        }
        if (!listed) added.push_back(area.tag);

        // A position moves only when it stood at the area's end before
        // this run's first message (noted then): one behind it has local
        // echomail after it that SCAN has not read yet. Left there, it
        // makes SCAN read the tossed messages as well, and the gate check
        // holds those back by their origin, the gateway's own address. The
        // same when another program wrote to the area during the toss:
        // what it wrote is after the old end too.
        if (openAreaOnDemand(state.areas, area, kOpenExisting) == 1) {
            uint32_t highest = highestMessage(area.handle);
            const bool ownEnd = area.onlyTossedAtEnd && highest == area.tossedThrough;
            if (highest != kUnreadable && ownEnd) {
                if (ctx.config.pointMode && area.highWaterAtEnd) SetHighWater(area.handle, highest);
                if (ctx.config.scannedFile && area.lastScannedAtEnd) {
                    setLastScanned(state.lastScanned, state.lastScannedDirty, area.tag,
                                   MessageNumberToUid(area.handle, highest));
                }
            }
        }
        logMessage(kMsgAreaTossed, area.tag.c_str(), area.tossCount);
        printConsole(kTextAreaNew, area.tag.c_str(), area.tossCount);
    }
    state.echotoss.insert(state.echotoss.begin(), added.begin(), added.end());

    if (state.badArea && state.badArea->tossCount > 0) {
        logMessage(kMsgBadTossed, state.badArea->tag.c_str(), state.badArea->tossCount);
        printConsole(kTextAreaNewBad, state.badArea->tag.c_str(), state.badArea->tossCount);
    }
    if (state.dupeArea && state.dupeArea->tossCount > 0) {
        logMessage(kMsgDupesTossed, state.dupeArea->tag.c_str(), state.dupeArea->tossCount);
        printConsole(kTextAreaNewDupes, state.dupeArea->tag.c_str(), state.dupeArea->tossCount);
    }
}

}  // namespace

void tossNewsFiles(RunContext& ctx) {
    TossCounters& counters = ctx.toss;
    const std::string& inbound = ctx.config.newsInbound;
    logMessage(kMsgTossingNewsFiles, inbound.c_str());
    printConsole(kTextTossingNews);
    startTimer();
    counters.filesTossed = 0;
    counters.totalMessagesTossed = 0;

    // A signal ends the search; the summaries and the area marks still
    // follow, and the run ends after them.
    int result =
        findFiles(inbound, kNewsFileAttributes, [&](const std::string& path, const FoundFile&) {
            if (pendingSignal() != 0) return 1;
            return tossNewsFile(ctx, counters, path) == Next::Stop ? 1 : 0;
        });

    uint32_t whole = 0;
    uint32_t thousandths = 0;
    uint32_t elapsed =
        elapsedAndRate(static_cast<uint32_t>(counters.totalMessagesTossed), whole, thousandths);

    if (result == kSearchNoMemory) logMessage(kMsgNoMemory);
    if (result == kSearchSystemError || result == kSearchBadPath) {
        logMessage(kMsgInvalidSearch, inbound.c_str());
        return;
    }
    if (counters.filesTossed == 0) {
        logMessage(kMsgNoNewsFiles, inbound.c_str());
    } else {
        logMessage(kMsgNewsFilesTossed, counters.filesTossed, counters.totalMessagesTossed);
    }
    printConsole(kTextNewsSummary, counters.filesTossed, counters.totalMessagesTossed,
                 static_cast<int>(elapsed / 1000), static_cast<int>(elapsed % 1000),
                 static_cast<int>(whole), static_cast<int>(thousandths));
    reportAreas(ctx);
}

}  // namespace tanvik

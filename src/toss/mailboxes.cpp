#include "toss/mailboxes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "log/console.h"
#include "log/log.h"
#include "support/signals.h"
#include "toss/article_split.h"
#include "toss/mailbox_lock.h"
#include "toss/mailbox_reader.h"
#include "toss/routing.h"

namespace tanvik {

namespace {

// Catalogue numbers.
constexpr int kMsgCannotRename = 48;  // file, backup, code
constexpr int kMsgFileTossed = 55;    // count
constexpr int kMsgProcessingMailboxes = 91;
constexpr int kMsgMailboxesTossed = 92;    // count
constexpr int kMsgTossingMailbox = 93;     // file
constexpr int kMsgCannotOpenMailbox = 94;  // file, code
constexpr int kMsgCannotReadMailbox = 95;  // file, code
constexpr int kMsgMailboxEmpty = 96;       // file
constexpr int kMsgDeletingMailbox = 97;    // file
constexpr int kMsgCannotDelete = 47;       // file, code
constexpr int kMsgNoNetmail = 98;
constexpr int kMsgNetmailNotFound = 99;  // tag, Squish configuration
constexpr int kMsgMailboxKept = 124;     // file
constexpr int kMsgMailboxFormat = 126;   // "mbox" or "MMDF"

// Console texts.
constexpr int kTextFoundTossed = 7;
constexpr int kTextProcessingMailboxes = 14;
constexpr int kTextMailboxSummary = 15;
constexpr int kTextProcessing = 16;
constexpr int kTextDeleted = 17;
constexpr int kTextRenamed = 18;

// Reads exactly `size` bytes; returns 0, the system's code, or -1 for a
// short read.
int readWhole(int fd, std::string& contents, size_t size) {
    contents.resize(size);
    size_t have = 0;
    while (have < size) {
        ssize_t n = ::read(fd, contents.data() + have, size - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return -1;
        have += static_cast<size_t>(n);
    }
    return 0;
}

void tossMailbox(RunContext& ctx, TossCounters& counters, const MailboxEntry& entry,
                 AreaEntry& netmail) {
    const std::string& file = entry.mailboxFile;
    logMessage(kMsgTossingMailbox, file.c_str());
    startProgress(0, 1, kTextProcessing, file.c_str());

    MailboxLock mailbox;
    struct stat info;
    if (!mailbox.take(file) || ::fstat(mailbox.fd(), &info) != 0) {
        int code = errno;
        bool opened = mailbox.fd() >= 0;
        endProgress();
        if (opened) {
            logMessage(kMsgCannotReadMailbox, file.c_str(), static_cast<unsigned>(code));
        } else if (code == ENOENT) {
            logMessage(kMsgMailboxEmpty, file.c_str());
        } else {
            logMessage(kMsgCannotOpenMailbox, file.c_str(), static_cast<unsigned>(code));
        }
        return;
    }
    ++counters.mailboxesTossed;

    std::string contents;
    int readResult = readWhole(mailbox.fd(), contents, static_cast<size_t>(info.st_size));
    if (readResult != 0) {
        endProgress();
        logMessage(kMsgCannotReadMailbox, file.c_str(),
                   static_cast<unsigned>(readResult < 0 ? 0 : readResult));
        return;
    }

    counters.fileMessagesTossed = 0;
    counters.fileWriteFailures = 0;
    bool formatLogged = false;
    MailboxCutter cutter([&](std::string_view m) {
        if (!formatLogged) {
            logMessage(kMsgMailboxFormat, mailboxFormatName(cutter.format()));
            formatLogged = true;
        }
        if (std::optional<ParsedArticle> article = splitArticle(m, file)) {
            convertArticle(ctx, *article, &entry, &netmail);
        }
        advanceProgress(1);
    });
    cutter.feed(contents);
    cutter.finish();
    if (!formatLogged) logMessage(kMsgMailboxFormat, mailboxFormatName(cutter.format()));
    int32_t found = static_cast<int32_t>(cutter.found());
    endProgress();

    if (counters.fileMessagesTossed > 0) {
        counters.totalMessagesTossed += counters.fileMessagesTossed;
        logMessage(kMsgFileTossed, counters.fileMessagesTossed);
    }
    printConsole(kTextFoundTossed, found, counters.fileMessagesTossed);

    // A mail that could not be written is still only in the mailbox, and the
    // mailbox goes only once its messages are on disk.
    if (counters.fileWriteFailures > 0 || !flushAllAreas(ctx.state.areas)) {
        logMessage(kMsgMailboxKept, file.c_str());
        return;
    }

    logMessage(kMsgDeletingMailbox, file.c_str());
    if (!ctx.config.backupExt) {
        if (::unlink(file.c_str()) != 0) {
            logMessage(kMsgCannotDelete, file.c_str(), static_cast<unsigned>(errno));
        } else {
            printConsole(kTextDeleted, file.c_str());
        }
        return;
    }
    // rename() replaces an older backup of the same name in one step.
    std::string backup = mailboxBackupName(file, *ctx.config.backupExt);
    if (backup == file) {
        // The mailbox already has the backup's name: there is nothing to
        // rename to. Left in place it would be tossed again next run, so it
        // goes as it would without BACKUPEXT.
        logMessage(kMsgCannotRename, file.c_str(), backup.c_str(), static_cast<unsigned>(EEXIST));
        if (::unlink(file.c_str()) != 0) {
            logMessage(kMsgCannotDelete, file.c_str(), static_cast<unsigned>(errno));
        } else {
            printConsole(kTextDeleted, file.c_str());
        }
    } else if (::rename(file.c_str(), backup.c_str()) != 0) {
        logMessage(kMsgCannotRename, file.c_str(), backup.c_str(), static_cast<unsigned>(errno));
    } else {
        printConsole(kTextRenamed, file.c_str(), backup.c_str());
    }
}

}  // namespace

void tossMailboxes(RunContext& ctx) {
    const GatewayConfig& config = ctx.config;
    if (config.mailboxes.empty()) return;
    logMessage(kMsgProcessingMailboxes);
    printConsole(kTextProcessingMailboxes);
    startTimer();

    if (config.netmail.empty()) logMessage(kMsgNoNetmail);
    AreaEntry* netmail = findArea(ctx.state.areas, config.netmail.front());
    if (netmail == nullptr) {
        logMessage(kMsgNetmailNotFound, config.netmail.front().c_str(), config.squishCfg.c_str());
    }

    TossCounters& counters = ctx.toss;
    counters.totalMessagesTossed = 0;
    counters.mailboxesTossed = 0;
    for (const MailboxEntry& entry : config.mailboxes) {
        checkSignal();
        tossMailbox(ctx, counters, entry, *netmail);
    }

    uint32_t whole = 0;
    uint32_t thousandths = 0;
    uint32_t elapsed =
        elapsedAndRate(static_cast<uint32_t>(counters.totalMessagesTossed), whole, thousandths);
    logMessage(kMsgMailboxesTossed, counters.mailboxesTossed);
    printConsole(kTextMailboxSummary, counters.mailboxesTossed, counters.totalMessagesTossed,
                 static_cast<int>(elapsed / 1000), static_cast<int>(elapsed % 1000),
                 static_cast<int>(whole), static_cast<int>(thousandths));
}

}  // namespace tanvik

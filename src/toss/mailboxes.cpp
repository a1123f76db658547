#include "toss/mailboxes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "log/console.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "support/file_io.h"
#include "support/safe_open.h"
#include "support/signals.h"
#include "toss/article_split.h"
#include "toss/mailbox_commit.h"
#include "toss/mailbox_lock.h"
#include "toss/mailbox_reader.h"
#include "toss/routing.h"
#include "toss/toss_files.h"
#include "toss/toss_messages.h"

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
constexpr int kMsgNetmailNotFound = 99;       // tag, Squish configuration
constexpr int kMsgMailboxKept = 124;          // file
constexpr int kMsgMailboxTossedBefore = 130;  // file
constexpr int kMsgCannotWriteFile = 131;      // file
constexpr int kMsgTakingBackMails = 132;      // count, file
constexpr int kMsgMailboxFormat = 126;        // "mbox" or "MMDF"
constexpr int kMsgMailboxRenamed = 155;       // file, backup

// Console texts.
constexpr int kTextFoundTossed = 7;
constexpr int kTextProcessingMailboxes = 14;
constexpr int kTextMailboxSummary = 15;
constexpr int kTextProcessing = 16;
constexpr int kTextDeleted = 17;
constexpr int kTextRenamed = 18;

// The mailbox is read in pieces of this size, so that a toss needs memory
// for its largest mail, not for the whole mailbox.
constexpr size_t kReadPiece = 1 << 20;

// Feeds exactly `size` bytes of `fd` to the cutter; returns 0, the system's
// code, or -1 for a short read.
int feedMailbox(int fd, size_t size, MailboxCutter& cutter) {
    std::string piece(std::min(size, kReadPiece), '\0');
    size_t have = 0;
    while (have < size) {
        ssize_t n = ::read(fd, piece.data(), std::min(piece.size(), size - have));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return -1;
        cutter.feed(std::string_view(piece.data(), static_cast<size_t>(n)));
        have += static_cast<size_t>(n);
    }
    return 0;
}

// Takes back every mail of the mailbox and logs that it stays.
void keepMailbox(RunContext& ctx, const std::string& file) {
    takeBackNewMessages(ctx, 0);
    commitNewMessages();  // ends holding; nothing is left to commit
    logMessage(kMsgMailboxKept, file.c_str());
    ++ctx.toss.mailboxesKept;
}

// Removes (or renames) the mailbox whose mails are all on disk; false after
// logging why it could not.
bool removeMailbox(RunContext& ctx, const std::string& file) {
    if (!ctx.config.backupExt) {
        logMessage(kMsgDeletingMailbox, file.c_str());
        if (removeFile(file) != 0) {
            int error = errno;
            logMessage(kMsgCannotDelete, file.c_str(), static_cast<unsigned>(error));
            logReason(error);
            return false;
        }
        printConsole(kTextDeleted, file.c_str());
        return true;
    }
    // rename() replaces an older backup of the same name in one step.
    std::string backup = mailboxBackupName(file, *ctx.config.backupExt);
    if (backup == file) {
        // The mailbox already has the backup's name: there is nothing to
        // rename to. Left in place it would be tossed again next run, so it
        // goes as it would without BACKUPEXT.
        logMessage(kMsgCannotRename, file.c_str(), backup.c_str(), static_cast<unsigned>(EEXIST));
        logMessage(kMsgDeletingMailbox, file.c_str());
        if (removeFile(file) != 0) {
            int error = errno;
            logMessage(kMsgCannotDelete, file.c_str(), static_cast<unsigned>(error));
            logReason(error);
            return false;
        }
        printConsole(kTextDeleted, file.c_str());
        return true;
    }
    if (renameFile(file, backup) != 0) {
        int error = errno;
        logMessage(kMsgCannotRename, file.c_str(), backup.c_str(), static_cast<unsigned>(error));
        logReason(error);
        return false;
    }
    // The log says what became of the mailbox: it is kept, not deleted.
    logMessage(kMsgMailboxRenamed, file.c_str(), backup.c_str());
    printConsole(kTextRenamed, file.c_str(), backup.c_str());
    return true;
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
            logFailure(code, kMsgCannotReadMailbox, file.c_str(), static_cast<unsigned>(code));
        } else if (isRefusedFile(code)) {
            logRefusedFile(mailbox.refused().empty() ? file : mailbox.refused());
        } else if (code == ENOENT) {
            logMessage(kMsgMailboxEmpty, file.c_str());
            removeCommitNote(file);  // of a mailbox that is gone
            return;                  // nothing was waiting
        } else {
            logFailure(code, kMsgCannotOpenMailbox, file.c_str(), static_cast<unsigned>(code));
        }
        ++counters.mailboxesKept;
        return;
    }
    // A run stopped after adding the mails and before removing the mailbox:
    // the mailbox goes now, without its mails a second time.
    NoteFindings note = readCommitNote(ctx, file, info);
    if (note.allIn()) {
        endProgress();
        logMessage(kMsgMailboxTossedBefore, file.c_str());
        if (removeMailbox(ctx, file)) {
            removeCommitNote(file);
        } else {
            ++counters.mailboxesKept;
        }
        return;
    }
    // Some of them only: those go, and the mailbox is tossed again.
    if (!note.found.empty()) {
        logMessage(kMsgTakingBackMails, static_cast<int>(note.found.size()), file.c_str());
        if (!takeBackFound(note)) {
            endProgress();
            logMessage(kMsgMailboxKept, file.c_str());
            ++counters.mailboxesKept;
            return;
        }
    }
    ++counters.mailboxesTossed;

    // The mails are held out of the areas until the whole mailbox is in:
    // a run that dies meanwhile leaves none of them, and the mailbox.
    counters.fileMessagesTossed = 0;
    counters.fileWriteFailures = 0;
    ctx.toss.newMessages.clear();
    holdNewMessages();
    bool formatLogged = false;
    ParsedArticle article;  // its storage serves every mail of the mailbox
    MailboxCutter cutter([&](std::string_view m) {
        if (!formatLogged) {
            logMessage(kMsgMailboxFormat, mailboxFormatName(cutter.format()));
            formatLogged = true;
        }
        if (splitArticleInto(m, file, article, static_cast<size_t>(ctx.config.maxHeaderSize)))
            convertArticle(ctx, article, &entry, &netmail);
        advanceProgress(1);
    });
    int readResult = feedMailbox(mailbox.fd(), static_cast<size_t>(info.st_size), cutter);
    if (readResult != 0) {
        endProgress();
        logFailure(readResult < 0 ? 0 : readResult, kMsgCannotReadMailbox, file.c_str(),
                   static_cast<unsigned>(readResult < 0 ? 0 : readResult));
        keepMailbox(ctx, file);
        return;
    }
    cutter.finish();
    if (!formatLogged) logMessage(kMsgMailboxFormat, mailboxFormatName(cutter.format()));
    int32_t found = static_cast<int32_t>(cutter.found());
    endProgress();

    if (counters.fileMessagesTossed > 0) {
        counters.totalMessagesTossed += counters.fileMessagesTossed;
        logMessage(kMsgFileTossed, counters.fileMessagesTossed);
    }
    printConsole(kTextFoundTossed, found, counters.fileMessagesTossed);

    // A mail that could not be written is still only in the mailbox: then
    // none of its mails stays in the areas and the mailbox is kept, to be
    // tossed whole by the next run. The mailbox goes only once its mails are
    // on disk, and when it cannot go, its mails do not stay either.
    // The mails reach the disk before the note that names them, and the
    // note before they join their areas (see mailbox_commit.h).
    if (counters.fileWriteFailures > 0 || !newMessagesKept(ctx) || !flushToss(ctx)) {
        keepMailbox(ctx, file);
        return;
    }
    if (!ctx.toss.newMessages.empty() && !writeCommitNote(ctx, file, info)) {
        int error = errno;
        logMessage(kMsgCannotWriteFile, commitNotePath(file).c_str());
        logReason(error);
        keepMailbox(ctx, file);
        return;
    }
    if (commitNewMessages() != 0) {
        logMessage(kMsgCannotWriteMessage, netmail.path.c_str());
        logReason(LastErrorText());
        keepMailbox(ctx, file);
        removeCommitNote(file);
        return;
    }
    if (!flushToss(ctx) || !removeMailbox(ctx, file)) {
        keepMailbox(ctx, file);
        flushToss(ctx);
        removeCommitNote(file);
        return;
    }
    removeCommitNote(file);
    ctx.toss.newMessages.clear();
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
    // A signal stops between two mailboxes; the summary still follows.
    for (const MailboxEntry& entry : config.mailboxes) {
        if (pendingSignal() != 0) break;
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

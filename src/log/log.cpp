/*
 * Turns a numbered catalogue row into one line of text and sends it to two places judged
 * separately, the console and the log file. The reporting functions all come down to emitMessage,
 * which queues a line in the shared gLog while a destination's threshold is unknown, except that
 * level 0 reaches the console at once. setWarningLevel and openLog fix the two thresholds and
 * release or drop the lines of their own queue; a second call to either is refused until
 * resetLogging.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "log/catalogue.h"
#include "log/console.h"

namespace tanvik {

namespace {

// The level is kept because the threshold to compare it with is not known yet. In heldLog the text
// is the whole line with CR LF, in heldConsole the part without the time stamp; alwaysShown counts
// for the console only.
struct PendingLine {
    int level;
    std::string text;
    bool alwaysShown = false;
};

// logOpen records that openLog has settled the matter, not that a file exists: with level -1 or
// after a failed open it is true while logFd stays -1. A logLevel of -1 lets no level through.
struct LogState {
    int logLevel = -1;
    bool logOpen = false;
    int logFd = -1;
    int warningLevel = 0;
    bool warningLevelSet = false;
    std::vector<PendingLine> heldLog;
    std::vector<PendingLine> heldConsole;
};

LogState gLog;

constexpr size_t kLineBuffer = 1024;
constexpr int kMsgReason = 127;

void showConsolePart(const std::string& part) {
    flushProgress();
    if (consoleLineOpen()) consoleWrite(1, "\n");
    consoleWrite(2, part);
    setConsoleLineOpen(false);
}

// Writes one whole line to the log file; returns 0 or the error code
// (0 with *shortWrite set for a short write).
bool writeLogBytes(const std::string& bytes, unsigned& code) {
    // True means that one write took all the bytes. A short write gives code 0, for which
    // logFailure adds no reason line.
    ssize_t n;
    do {
        n = ::write(gLog.logFd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        code = static_cast<unsigned>(errno);
        return false;
    }
    if (static_cast<size_t>(n) != bytes.size()) {
        code = 0;
        return false;
    }
    return true;
}

void logWriteFailed(unsigned code) {
    // Must come before logFailure: its message passes through emitMessage too, and with the old
    // level it could be sent to the same failing file and end up here again and again.
    gLog.logLevel = -1;
    logFailure(static_cast<int>(code), 2, code);
}

}  // namespace

namespace {

// Builds and reports one line of catalogue row `number` at `level`, without
// ending the run for level 0: the callers decide that.
void emitMessage(int number, int level, bool alwaysShown, va_list args) {
    const CatalogueRow& row = kMessageCatalogue[number];
    char buffer[kLineBuffer];
    size_t pos = 0;
    buffer[pos++] = levelCharacter(level);
    buffer[pos++] = ' ';
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    pos += strftime(buffer + pos, kLineBuffer - 2 - pos, "%d %b %H:%M:%S ", &local);
    pos += static_cast<size_t>(snprintf(buffer + pos, kLineBuffer - pos, "TNVK "));
    size_t consoleStart = pos;
    const char* prefix = level == 0 ? "ERROR: " : (level <= 2 ? "WARNING: " : "");
    pos += static_cast<size_t>(snprintf(buffer + pos, kLineBuffer - pos, "%s", prefix));
    // vsnprintf returns the length the full text would have had, so pos is capped at 1021. CR and
    // LF then take positions 1021 and 1022: an overlong message loses its tail but not its line
    // end.
    int n = vsnprintf(buffer + pos, kLineBuffer - 2 - pos, row.text, args);
    if (n > 0) pos = std::min(pos + static_cast<size_t>(n), kLineBuffer - 3);
    buffer[pos++] = '\r';
    buffer[pos++] = '\n';
    std::string line(buffer, pos);
    // The log file keeps CR LF (other tools read it); the console ends its
    // lines with LF alone.
    std::string consolePart = line.substr(consoleStart, pos - 2 - consoleStart) + '\n';

    // Level 0 does not wait for setWarningLevel, since the run may end first; it passes the test
    // below because warningLevel starts at 0.
    if (gLog.warningLevelSet || level == 0) {
        if (level <= gLog.warningLevel || alwaysShown) showConsolePart(consolePart);
    } else {
        gLog.heldConsole.push_back({level, consolePart, alwaysShown});
    }

    if (gLog.logOpen) {
        if (level <= gLog.logLevel) {
            unsigned code = 0;
            if (!writeLogBytes(line, code)) logWriteFailed(code);
        }
    } else {
        gLog.heldLog.push_back({level, line});
    }
}

void emitRow(int level, int alwaysShown, int number, ...) {
    va_list args;
    va_start(args, number);
    emitMessage(number, level, alwaysShown != 0, args);
    va_end(args);
}

std::string errorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, which need not be in the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

// Row `number` (an unknown number becomes 0) with its arguments, then
// `reason` (when not empty) on a line of the same level, so that both reach
// the same places. Returns the level; the caller ends the run for level 0,
// after its reason.
int logWithReason(const std::string& reason, int& number, va_list args) {
    // The caller's number changes too, so a FatalError for an unknown number carries 0.
    if (number < 0 || number >= kCatalogueSize) number = 0;
    const CatalogueRow& row = kMessageCatalogue[number];
    emitMessage(number, row.level, row.alwaysShown, args);
    if (!reason.empty()) emitRow(row.level, row.alwaysShown ? 1 : 0, kMsgReason, reason.c_str());
    return row.level;
}

}  // namespace

int logMessage(int number, ...) {
    va_list args;
    va_start(args, number);
    int level = logWithReason(std::string(), number, args);
    va_end(args);
    if (level == 0) throw FatalError(number);
    return level;
}

int logFailure(int error, int number, ...) {
    std::string reason = error != 0 ? errorText(error) : std::string();
    va_list args;
    va_start(args, number);
    int level = logWithReason(reason, number, args);
    va_end(args);
    if (level == 0) throw FatalError(number);
    return level;
}

int logFailureText(const std::string& reason, int number, ...) {
    va_list args;
    va_start(args, number);
    int level = logWithReason(reason, number, args);
    va_end(args);
    if (level == 0) throw FatalError(number);
    return level;
}

void logReason(int error) {
    logReason(errorText(error));
}

// Goes through logMessage, so the line has the level of row 127 itself, not that of the message
// before it.
void logReason(const std::string& text) {
    if (!text.empty()) logMessage(kMsgReason, text.c_str());
}

int setWarningLevel(int level) {
    // The first call wins; later ones return 0 and change nothing. A level of 5 is stored as 2.
    if (gLog.warningLevelSet) return 0;
    if (level < 0) level = 0;
    if (level > 2) level = 2;
    gLog.warningLevel = level;
    gLog.warningLevelSet = true;
    std::vector<PendingLine> held;
    held.swap(gLog.heldConsole);
    for (const PendingLine& p : held) {
        if (p.level <= level || p.alwaysShown) showConsolePart(p.text);
    }
    logMessage(28, level);
    return 1;
}

int openLog(int level, const char* name) {
    if (gLog.logOpen) return 0;
    if (level < -1) level = -1;
    if (name == nullptr) name = "TANVIK.LOG";
    gLog.logLevel = level;
    std::vector<PendingLine> held;
    // This empties the queue in every case: with level -1, or when the file cannot be opened, the
    // held lines are dropped.
    held.swap(gLog.heldLog);
    if (level >= 0) {
        // Without O_TRUNC the earlier contents stay, and the lseek below puts new lines after
        // them. The lock is tried without waiting, so a file locked elsewhere counts as a failed
        // open.
        int fd = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(fd);
            fd = -1;
            errno = err;
        }
        if (fd < 0) {
            unsigned code = static_cast<unsigned>(errno);
            gLog.logLevel = -1;
            gLog.logOpen = true;  // nothing is written from here on
            logFailure(static_cast<int>(code), 1, name, code);
        }
        gLog.logFd = fd;
        gLog.logOpen = true;
        unsigned code = 0;
        if (::lseek(fd, 0, SEEK_END) < 0) {
            logWriteFailed(static_cast<unsigned>(errno));
        } else if (!writeLogBytes("\r\n", code)) {
            logWriteFailed(code);
        } else {
            for (const PendingLine& p : held) {
                if (gLog.logLevel < 0) break;
                if (p.level <= gLog.logLevel && !writeLogBytes(p.text, code)) {
                    logWriteFailed(code);
                }
            }
        }
    }
    gLog.logOpen = true;
    logMessage(29, name, gLog.logLevel);
    return 1;
}

int currentLogLevel() {
    return gLog.logLevel;
}
int currentWarningLevel() {
    return gLog.warningLevel;
}

void resetLogging() {
    // Closing the descriptor also gives up the lock. Lines still held are discarded, and both
    // levels can be set again.
    if (gLog.logFd >= 0) ::close(gLog.logFd);
    gLog = LogState{};
}

}  // namespace tanvik

/*
 * Prints the numbered console texts and keeps one progress line with a running counter. Text is
 * formatted by number and leaves through consoleWrite, which hands it to the installed sink or
 * else to the file descriptor. A progress line begins with startProgress, moves with
 * advanceProgress and is closed by endProgress; before the start, the other two return -1. The
 * open-line flag, the progress state, the display mode and the timer are shared globals without
 * locking, so calls must not overlap between threads.
 */
#include "log/console.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace tanvik {

namespace {

// Lines end with LF alone, as on every Linux console: a cron job mails what
// it prints, and a CR there shows as ^M.
const char* const kConsoleTexts[kConsoleTextCount] = {
    "Unknown string",
    "\nTANVIK - Squish to UUCP Gateway, Version %s, Rev %s, %s\n",
    "\n"
    "Usage: TANVIK [TOSS] [SCAN] [REINDEX] [PURGE] [-c<tanvik.cfg>] [-n<tanvik.log>]\n"
    "              [-l<n>] [-w<n>] [-s<squish.cfg>] [-f<echotoss.log>] [-iN] -[iE]\n"
    "\n"
    "     SCAN     scan outgoing news and email from squish message base\n"
    "     TOSS     toss incoming news and email into squish message base\n"
    "     REINDEX  recreate index file for stored message-ids\n"
    "     PURGE    purge old message-ids\n"
    "     -c       specify path to tanvik's config file\n"
    "     -n       specify path to tanvik's log file\n"
    "     -l       specify log level (0-6)\n"
    "     -w       specify warning level (0-2)\n"
    "     -s       specify path to squish's config file\n"
    "     -f       specify path to echotoss file\n"
    "     -iN      ignore news\n"
    "     -iE      ignore email\n"
    "\n",
    "\nTossing news files:\n\n",
    "processing %s : ",
    "  %s deleted\n",
    "%d files and %d messages tossed in %d.%.3d seconds (%d.%.3d msgs/sec)\n",
    "  %d messages found - %d tossed\n",
    "%s contains %d new messages\n",
    "%s contains %d new bad messages\n",
    "%s contains %d new dupes\n",
    "\nScanning news areas:\n\n",
    "scanning %s (%u - %u) - ",
    "%d messages scanned and %d messages sent in %d.%.3d seconds (%d.%.3d msgs/sec)\n",
    "\nProcessing mailboxes:\n\n",
    "%d mailboxes and %d messages tossed in %d.%.3d seconds (%d.%.3d msgs/sec)\n",
    "processing %s : ",
    "  %s deleted\n",
    "  %s renamed to %s\n",
    "\nScanning netmail areas:\n\n",
    "\nWaiting for semaphore '%s' ... ",
    "clear\n",
    "\nRebuilding dupe-check index\n",
    "Ready - %u message-ids reindexed.\n",
    "\nPurging old message ids\n",
    "Ready - purged %u of %u message-ids.\n",
    "Reading message-ids - ",
    "Sorting dupe-index ... ",
    "done.\n",
    // Not in the original set: waiting while another run holds the
    // dupe-check files, followed by text 21 ("clear") once they are free.
    "\nWaiting for dupe-check file '%s' ... ",
    // Not in the original set: the counts behind the scan summary.
    "  %d sent, %d refused, %d deferred to the next run\n",
    "Last string",
};

constexpr size_t kPrefixBuffer = 80;
// Longer texts are cut to 4095 characters, as one byte goes to the NUL.
constexpr size_t kTextBuffer = 4096;

// The state needed to draw the counter again: undisplayed adds up the increments since the last
// drawing and is compared with step. The prefix has no NUL when it fills the buffer, so
// prefixLength must go with it.
struct ProgressLine {
    bool active = false;
    char prefix[kPrefixBuffer] = {};
    size_t prefixLength = 0;
    uint32_t counter = 0;
    uint32_t undisplayed = 0;
    uint32_t step = 1;
    int digits = 0;  // digits of the counter on the screen after the prefix
    std::chrono::steady_clock::time_point drawn;  // when the counter was last drawn
};

// A terminal sees the counter redrawn at most this often.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes; the loop goes on with the rest and repeats a call
        // that a signal interrupted.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the console is gone; nothing sensible is left to do
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

ConsoleSink& sink() {
    // A local static is built at first use, so output works even while other globals are still
    // being initialised.
    static ConsoleSink s;
    return s;
}

// True while the cursor stands behind unfinished text. redrawCounter relies on it to choose
// between overwriting the digits and printing the prefix again, so code that writes past
// printConsole has to keep it current.
bool gLineOpen = false;
ProgressLine gProgress;
std::optional<ProgressDisplay> gDisplay;  // decided at the first progress display

// The choice is made once and kept: a sink installed later does not change it until
// setProgressDisplay or resetConsoleState is called.
ProgressDisplay progressDisplay() {
    if (!gDisplay) {
        if (sink()) {
            gDisplay = ProgressDisplay::kEveryStep;
        } else {
            gDisplay = isatty(1) ? ProgressDisplay::kTerminal : ProgressDisplay::kFinalOnly;
        }
    }
    return *gDisplay;
}
// Set at program start, so elapsedAndRate has a starting point even before startTimer.
std::chrono::steady_clock::time_point gTimerStart = std::chrono::steady_clock::now();

// Any number outside 0 to kConsoleTextCount - 2 becomes kConsoleTextCount - 1, which keeps the
// table lookup within bounds.
int clampNumber(int number) {
    return (number < 0 || number > kConsoleTextCount - 2) ? kConsoleTextCount - 1 : number;
}

// The number must have been clamped already, and the arguments must fit the conversions of that
// text, which the compiler cannot check here. The caller still has to call va_end.
std::string formatText(int number, va_list args) {
    char buffer[kTextBuffer];
    int n = vsnprintf(buffer, sizeof buffer, kConsoleTexts[number], args);
    if (n < 0) n = 0;
    // vsnprintf returns the length the full text would have had, not what fitted, so it is limited
    // before the buffer is read.
    if (static_cast<size_t>(n) >= sizeof buffer) n = sizeof buffer - 1;
    return std::string(buffer, static_cast<size_t>(n));
}

bool endsLine(const std::string& s) {
    return !s.empty() && s.back() == '\n';
}

void writeCounter() {
    char digits[16];
    int n = snprintf(digits, sizeof digits, "%u", gProgress.counter);
    consoleWrite(1, std::string_view(digits, static_cast<size_t>(n)));
    // The number of digits is remembered so that the next redraw knows how far to back up.
    gProgress.digits = n;
}

void redrawCounter() {
    gProgress.undisplayed = 0;
    gProgress.drawn = std::chrono::steady_clock::now();
    if (gLineOpen) {
        char digits[16];
        int n = snprintf(digits, sizeof digits, "%u", gProgress.counter);
        // Backspaces lead to the first digit, and the new figure overwrites the old. From 100 to
        // 99 that is three backspaces, "99", then a blank over the last 0 and one more backspace,
        // which leaves the cursor right behind the figure.
        std::string out(static_cast<size_t>(gProgress.digits), '\b');
        out.append(digits, static_cast<size_t>(n));
        if (n < gProgress.digits) {
            int shorter = gProgress.digits - n;
            out.append(static_cast<size_t>(shorter), ' ');
            out.append(static_cast<size_t>(shorter), '\b');
        }
        consoleWrite(1, out);
        gProgress.digits = n;
    } else {
        // Other output has ended the line since, so prefix and counter start afresh on the current
        // one.
        consoleWrite(1, std::string_view(gProgress.prefix, gProgress.prefixLength));
        writeCounter();
    }
    gLineOpen = true;
}

}  // namespace

void setConsoleSink(ConsoleSink s) {
    sink() = std::move(s);
}
void resetConsoleSink() {
    sink() = nullptr;
}

void consoleWrite(int fd, std::string_view bytes) {
    if (sink()) {
        sink()(fd, bytes);
    } else {
        writeAll(fd, bytes);
    }
}

bool consoleLineOpen() {
    return gLineOpen;
}
void setConsoleLineOpen(bool open) {
    gLineOpen = open;
}

// Returns the number after clamping, so a caller can see that another text was printed.
int printConsole(int number, ...) {
    number = clampNumber(number);
    va_list args;
    va_start(args, number);
    std::string text = formatText(number, args);
    va_end(args);
    consoleWrite(1, text);
    gLineOpen = !endsLine(text);
    return number;
}

long long startProgress(uint32_t start, int32_t step, int number, ...) {
    number = clampNumber(number);
    va_list args;
    va_start(args, number);
    std::string prefix = formatText(number, args);
    va_end(args);
    // The prefix is kept for redisplay; one longer than the buffer is cut.
    gProgress.prefixLength = std::min(prefix.size(), kPrefixBuffer);
    memcpy(gProgress.prefix, prefix.data(), gProgress.prefixLength);
    consoleWrite(1, prefix);
    gProgress.active = true;
    gProgress.undisplayed = 0;
    gProgress.counter = start;
    // A step below 1 would turn into 0 or a huge unsigned value, so it counts as 1.
    gProgress.step = step < 1 ? 1u : static_cast<uint32_t>(step);
    // With no digits on the screen yet, a first redraw writes straight behind the prefix without
    // backspaces.
    gProgress.digits = 0;
    if (progressDisplay() == ProgressDisplay::kFinalOnly) {
        // Nothing after the opening text until the final figure.
        gProgress.undisplayed = 1;
    } else {
        // The starting figure is drawn whatever the step and the redraw interval.
        writeCounter();
        gProgress.drawn = std::chrono::steady_clock::now();
    }
    gLineOpen = true;
    return gProgress.counter;
}

// An increment of 0 skips both the step and the display mode and draws at once; endProgress and
// flushProgress depend on that. The result is wider than the counter, so -1 cannot be mistaken for
// a count.
long long advanceProgress(int32_t increment) {
    if (!gProgress.active) return -1;
    gProgress.counter += static_cast<uint32_t>(increment);
    // With step 10 and increments of 4, the sum runs 4, 8, 12 and the third call may draw. A
    // negative increment wraps to a large unsigned value, which normally passes the step at once,
    // while the counter itself goes down correctly.
    gProgress.undisplayed += static_cast<uint32_t>(increment);
    if (increment != 0) {
        if (gProgress.undisplayed < gProgress.step) return gProgress.counter;
        switch (progressDisplay()) {
            case ProgressDisplay::kEveryStep:
                break;
            case ProgressDisplay::kTerminal:
                if (std::chrono::steady_clock::now() - gProgress.drawn < kRedrawInterval) {
                    // undisplayed is left as it is, so the first call after the interval draws, or
                    // endProgress does if none follows.
                    return gProgress.counter;
                }
                break;
            case ProgressDisplay::kFinalOnly:
                return gProgress.counter;
        }
    }
    redrawCounter();
    return gProgress.counter;
}

long long endProgress() {
    if (!gProgress.active) return -1;
    // The line always ends on the true final figure.
    if (gProgress.undisplayed > 0) advanceProgress(0);
    consoleWrite(1, "\n");
    gLineOpen = false;
    gProgress.active = false;
    return gProgress.counter;
}

bool progressActive() {
    return gProgress.active;
}

// Brings the figure on the screen up to date but leaves the progress line running.
void flushProgress() {
    if (gProgress.active && gProgress.undisplayed > 0) advanceProgress(0);
}

void startTimer() {
    gTimerStart = std::chrono::steady_clock::now();
}

uint32_t elapsedAndRate(uint32_t count, uint32_t& whole, uint32_t& thousandths) {
    // The steady clock does not jump when the system time is set.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - gTimerStart)
                  .count();
    uint32_t elapsed = static_cast<uint32_t>(ms);
    computeRate(count, elapsed, whole, thousandths);
    return elapsed;
}

// The rate per second is split into a whole part and thousandths: 7 items in 3000 ms give 7000 /
// 3000 = 2, remainder 1000, and 1000 * 1000 / 3000 = 333, so 2.333.
void computeRate(uint32_t count, uint32_t elapsed, uint32_t& whole, uint32_t& thousandths) {
    // 64 bits, because a count above 4294967 times 1000 no longer fits in 32.
    uint64_t scaled = static_cast<uint64_t>(count) * 1000u;
    if (count == 0) {
        whole = 0;
        thousandths = 0;
    } else if (elapsed == 0) {
        // No measurable time counts as one millisecond, which avoids dividing by zero: 5 items
        // give 5000.
        whole = static_cast<uint32_t>(scaled);
        thousandths = 0;
    } else {
        whole = static_cast<uint32_t>(scaled / elapsed);
        thousandths = static_cast<uint32_t>((scaled % elapsed) * 1000u / elapsed);
    }
}

void setProgressDisplay(ProgressDisplay display) {
    gDisplay = display;
}

// Writes nothing, so a line still open on the screen is not ended. The sink and the timer keep
// their values.
void resetConsoleState() {
    gLineOpen = false;
    gProgress = ProgressLine{};
    gDisplay.reset();
}

}  // namespace tanvik

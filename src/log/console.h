// Console texts on standard output: headings, in-place progress counters,
// the step timer and summary rates.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tanvik {

constexpr int kConsoleTextCount = 32;

// Where console output goes: descriptor 1 (console texts) or 2 (log
// messages). The default writes straight to the descriptors, unbuffered;
// tests install a sink that captures.
using ConsoleSink = std::function<void(int fd, std::string_view bytes)>;
void setConsoleSink(ConsoleSink sink);
void resetConsoleSink();
void consoleWrite(int fd, std::string_view bytes);

// 1 when the last console output did not end a line.
bool consoleLineOpen();
void setConsoleLineOpen(bool open);

int printConsole(int number, ...);

// How a progress counter is shown. On a terminal it is redrawn at most about
// ten times a second; when standard output is not a terminal (a cron job's
// mail, a log) only the opening text and the final figure are written, with
// no backspaces. Captured output (a sink) sees every step. Either way the
// line ends on the true final figure.
enum class ProgressDisplay { kEveryStep, kTerminal, kFinalOnly };
void setProgressDisplay(ProgressDisplay display);

long long startProgress(uint32_t start, int32_t step, int number, ...);
long long advanceProgress(int32_t increment);
long long endProgress();
bool progressActive();
// Brings an active counter up to date before other output (used by logging).
void flushProgress();

void startTimer();
uint32_t elapsedAndRate(uint32_t count, uint32_t& whole, uint32_t& thousandths);
// The msgs/sec rate of `count` in `elapsed` milliseconds, as whole and thousandths.
void computeRate(uint32_t count, uint32_t elapsed, uint32_t& whole, uint32_t& thousandths);

// Clears progress and line state; for tests.
void resetConsoleState();

}  // namespace tanvik

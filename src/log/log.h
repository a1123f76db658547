// Logging: numbered catalogue messages to the console (standard error, up to
// the warning level) and the log file (up to the log level). Lines logged
// before a threshold is known are held and released when it is set.
#pragma once

#include <exception>
#include <string>

namespace tanvik {

// Thrown by a level-0 message after it has been logged. Only the program
// entry (and tests) catch it; it then runs the exit handlers and ends 255.
class FatalError : public std::exception {
  public:
    explicit FatalError(int number) : number_(number) {}
    int number() const { return number_; }
    const char* what() const noexcept override { return "fatal message"; }

  private:
    int number_;
};

// Logs catalogue message `number` with printf-style arguments matching its
// text; returns its level. Throws FatalError for level 0.
int logMessage(int number, ...);

// Logs the reason for the failure logged just before, on a line of its own
// (message 127), so that the catalogue texts stay as they are: the system's
// text for `error`, or a given text such as the message base's LastErrorText
// (nothing when it is empty).
void logReason(int error);
void logReason(const std::string& text);

// Logs catalogue message `number` with its arguments, then the reason for
// the failure on the next line: the system's text for `error` (none for 0),
// or `reason` (none when empty). The reason line takes the level of the
// message, so it goes wherever the message goes; a fatal message ends the
// run only after its reason has been logged.
int logFailure(int error, int number, ...);
int logFailureText(const std::string& reason, int number, ...);

int setWarningLevel(int level);
int openLog(int level, const char* name);

int currentLogLevel();
int currentWarningLevel();

// Puts the logging state back to program start (closing the log file); for
// tests, and for msgtool, which reads the gateway configuration under a
// warning level of its own.
void resetLogging();

}  // namespace tanvik

// Outside programs (extractor, news injection, mail delivery) started with
// redirected standard handles: a news file through the extractor, data
// through a pipe or a temporary file, and their exit codes back.
//
// A command is a program word and its arguments, split at blanks, a
// double-quoted stretch belonging to one word; no shell is involved. The
// program is found on PATH. The gateway's own descriptors are never
// touched: the child gets its handles through the start itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvik {

// Result code of a command that holds no word at all.
constexpr int kNoCommandWord = 0xFFFF;

// What a nonzero result of the services below means, for the reason line
// under the message that reports it: the system's text for the errno (a
// program that cannot be started gives the errno of its exec), or that the
// command names no program.
std::string childFailureText(int code);

// The words of a command: program first, then its arguments.
std::vector<std::string> splitCommand(std::string_view command);

// Opens a news file for reading, its first `skip` bytes passed over. Without
// an extractor `fd` is the file itself and `pid` is -1; with one, the
// extractor reads the file and `fd` is the read end of the pipe it writes
// into. Returns 0, the errno of a failing step (ELOOP or ENODEV for a file
// that is a link or not a regular file: see openRegularFile), or
// kNoCommandWord. The
// caller reads `fd` to its end, closes it, and calls waitForChild(pid) (or
// stopChild(pid) when it gives up early).
int openNewsInput(const std::string& path, int32_t skip, const std::optional<std::string>& command,
                  int& fd, pid_t& pid);

// Waits for a child started here: its exit code, 128 + the signal number
// when a signal ended it, -1 when the wait fails. A program may exit with
// 128 + n itself: with `signal`, that gets the number of the signal that
// ended the child, 0 when it exited (or the wait failed). A signal to the
// gateway meanwhile ends the child and then stops the run (checkSignal()).
int waitForChild(pid_t pid, int* signal = nullptr);

// Ends a child that is no longer wanted and collects it.
void stopChild(pid_t pid);

// How much of a program's output runWithPipeInput and runWithTempInput keep:
// the last bytes, where the reason for a failure stands.
constexpr size_t kOutputTail = 4096;

// Runs `command` with `data` on its standard input through a pipe, its
// output to /dev/null. Returns 0 with `exitCode` set, or the errno of the
// failing step, or kNoCommandWord; `exitCode` is then left alone. A program
// that stops reading early gives EPIPE, with `exitCode` set: it did run.
// With `output`, the program's standard output and error go to a temporary
// file instead (unlinked at once, so nothing is left behind), and `output`
// gets their last kOutputTail bytes once the program has ended: a file
// never fills up as a pipe would, so a talkative program cannot stall.
// Where TEMP holds no such file, the program runs all the same and
// `output` stays empty. With `signal`, as for waitForChild: the signal that
// ended the program, 0 when it exited. Both are set whenever `exitCode` is.
int runWithPipeInput(const void* data, size_t length, std::string_view command, int& exitCode,
                     std::string* output = nullptr, int* signal = nullptr);

// The same with the data in a temporary file in TEMP, which is always deleted.
int runWithTempInput(const void* data, size_t length, std::string_view command, int& exitCode,
                     std::string* output = nullptr, int* signal = nullptr);

// The lines of a program's output worth logging: at most `maxLines` of the
// last non-blank lines of `output` (CR, LF or CRLF ended), each with its
// control bytes shown as '?'. The reason for a failure stands at the end.
std::vector<std::string> outputLines(std::string_view output, size_t maxLines = 10);

// Creates a new temporary file in TEMP (or "."): TEMP/tanvik-XXXXXX, the
// X an unpredictable part chosen by mkostemp, mode 0600, not inherited by
// children. TEMP is often a directory that every user can write to: a name
// that can be guessed can be taken in advance (or be a planted link), so the
// name is never made from the time and a counter. Returns the descriptor
// with `name` set, or -1 with errno set.
int makeTempFile(std::string& name);

}  // namespace tanvik

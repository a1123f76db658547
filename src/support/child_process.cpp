#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "support/file_io.h"
#include "support/safe_open.h"
#include "support/signals.h"

extern char** environ;

namespace tanvik {

namespace {

constexpr int kPipeSize = 32768;
constexpr int kStopGraceMs = 5000;

// A descriptor closed when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Moves a new descriptor above 0, 1 and 2, so that placing the child's
// handles never overwrites one that is still to be placed (the gateway may
// run with a standard handle closed). Returns false with errno set.
bool aboveStandardHandles(Fd& fd) {
    if (fd.get() > 2) return true;
    int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd.reset(moved);
    return true;
}

int openNullDevice(Fd& out) {
    out.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (out.get() < 0 || !aboveStandardHandles(out)) return errno;
    return 0;
}

int makePipe(Fd& readEnd, Fd& writeEnd) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return errno;
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    if (!aboveStandardHandles(readEnd) || !aboveStandardHandles(writeEnd)) return errno;
    fcntl(writeEnd.get(), F_SETPIPE_SZ, kPipeSize);  // a smaller or larger pipe works too
    return 0;
}

// Holds back the run's signals (and SIGPIPE) while a child runs; they are
// taken only inside the waits, so a signal can never slip in between the
// check and the wait. A SIGPIPE raised by a write into a pipe whose reader
// has gone is consumed: the write's EPIPE reports it.
class SignalHold {
  public:
    SignalHold() {
        sigset_t hold;
        sigemptyset(&hold);
        for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&hold, sig);
        pthread_sigmask(SIG_BLOCK, &hold, &previous_);
        waitMask_ = previous_;
        sigaddset(&waitMask_, SIGPIPE);
    }
    ~SignalHold() {
        if (brokenPipe_) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            struct timespec zero = {0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

    const sigset_t& previous() const { return previous_; }
    const sigset_t& waitMask() const { return waitMask_; }
    void noteBrokenPipe() { brokenPipe_ = true; }

  private:
    sigset_t previous_;
    sigset_t waitMask_;
    bool brokenPipe_ = false;
};

// Starts `words` with the given descriptors as its 0, 1 and 2 (-1: the
// gateway's own). Returns 0 or the error code.
int startProgram(const std::vector<std::string>& words, int in, int out, int err,
                 const sigset_t& childMask, pid_t& pid) {
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    int rc = 0;
    const int handles[3] = {in, out, err};
    for (int target = 0; target < 3 && rc == 0; ++target) {
        if (handles[target] >= 0) {
            rc = posix_spawn_file_actions_adddup2(&actions, handles[target], target);
        }
    }
    // The child starts with SIGPIPE at its default, whatever the gateway does.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &childMask);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    if (rc == 0) rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

int openProcessHandle(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// The exit code of a wait status, 128 + the signal number for a child a
// signal ended; `signal` gets that number, 0 when the child exited.
int exitCodeOf(int status, int* signal) {
    if (signal != nullptr) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Collects a child that has ended or is about to; -1 when that fails.
int collect(pid_t pid, int* signal = nullptr) {
    if (signal != nullptr) *signal = 0;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? exitCodeOf(status, signal) : -1;
}

// Asks the child to end, forces it after a grace time, and collects it.
// The run's signals must be held.
void endChild(pid_t pid, int processHandle) {
    kill(pid, SIGTERM);
    bool ended = false;
    if (processHandle >= 0) {
        struct pollfd p = {processHandle, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, kStopGraceMs);
        } while (r < 0 && errno == EINTR);
        ended = r > 0;
    } else {
        for (int waited = 0; waited < kStopGraceMs; waited += 20) {
            int status;
            if (waitpid(pid, &status, WNOHANG) != 0) return;  // collected or gone
            struct timespec pause = {0, 20 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    if (!ended) kill(pid, SIGKILL);
    collect(pid);
}

// Waits for the child with the run's signals held (see SignalHold). On a
// signal of the run the child is ended and checkSignal() stops the run.
int waitHeld(pid_t pid, const SignalHold& hold, int* signal = nullptr) {
    if (signal != nullptr) *signal = 0;
    Fd handle(openProcessHandle(pid));
    if (handle.get() >= 0) {
        for (;;) {
            if (pendingSignal() != 0) {
                endChild(pid, handle.get());
                checkSignal();
            }
            struct pollfd p = {handle.get(), POLLIN, 0};
            int r = ppoll(&p, 1, nullptr, &hold.waitMask());
            if (r > 0) break;
            if (r < 0 && errno != EINTR) break;  // fall back on a plain wait
        }
        return collect(pid, signal);
    }
    // Without a process handle the wait itself is interrupted by the signal.
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        if (!sigismember(&hold.previous(), sig)) sigaddset(&unblock, sig);
    }
    int status = 0;
    for (;;) {
        if (pendingSignal() != 0) {
            endChild(pid, -1);
            checkSignal();
        }
        pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
        pid_t r = waitpid(pid, &status, 0);
        int error = errno;
        pthread_sigmask(SIG_BLOCK, &unblock, nullptr);
        if (r == pid) return exitCodeOf(status, signal);
        if (r < 0 && error != EINTR) return -1;
    }
}

// Writes all of `data` into the non-blocking write end of a pipe whose
// reader is `pid`. Returns 0 or the error code of the failing write.
int feedPipe(Fd& writeEnd, const char* data, size_t length, pid_t pid, const SignalHold& hold) {
    const int fd = writeEnd.get();
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return errno;
        if (pendingSignal() != 0) {
            writeEnd.reset();
            Fd handle(openProcessHandle(pid));
            endChild(pid, handle.get());
            checkSignal();
        }
        struct pollfd p = {fd, POLLOUT, 0};
        if (ppoll(&p, 1, nullptr, &hold.waitMask()) < 0 && errno != EINTR) return errno;
    }
    return 0;
}

// Writes as much as fits into the pipe without waiting; a short article is
// then ready the moment the program starts.
size_t prefillPipe(int fd, const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

int writeAll(int fd, const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

void currentSignalMask(sigset_t& mask) {
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
}

// Where a program's standard output and error go: /dev/null, or with
// `capture` a file without a name in TEMP (or "."), read back by
// readOutputTail once the program has ended. A file, not a pipe: the
// program never waits for the gateway to read, however much it writes.
// Where no such file can be made (TEMP missing or full), the program still
// runs, its output going to /dev/null: a lost reason is better than a mail
// or an article held back for it.
int openOutput(Fd& out, bool capture) {
    if (capture) {
        const char* temp = getenv("TEMP");
        if (temp == nullptr || *temp == '\0') temp = ".";
#ifdef O_TMPFILE
        out.reset(::open(temp, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
#endif
        if (out.get() < 0) {
            // A file system without unnamed files: a new file, unlinked at once.
            std::string name;
            out.reset(makeTempFile(name));
            if (out.get() >= 0) ::unlink(name.c_str());
        }
        if (out.get() >= 0 && aboveStandardHandles(out)) return 0;
    }
    return openNullDevice(out);
}

// The last kOutputTail bytes of the output file.
std::string readOutputTail(int fd) {
    std::string tail;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return tail;
    const off_t size = st.st_size;
    const off_t from =
        size > static_cast<off_t>(kOutputTail) ? size - static_cast<off_t>(kOutputTail) : 0;
    tail.resize(static_cast<size_t>(size - from));
    size_t done = 0;
    while (done < tail.size()) {
        ssize_t n =
            ::pread(fd, tail.data() + done, tail.size() - done, from + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    tail.resize(done);
    return tail;
}

}  // namespace

std::string childFailureText(int code) {
    if (code == kNoCommandWord) return "the command names no program";
    return systemErrorText(code);
}

std::vector<std::string> splitCommand(std::string_view command) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = command.size();
    for (;;) {
        while (i < n && (command[i] == ' ' || command[i] == '\t')) ++i;
        if (i >= n) break;
        std::string word;
        bool quoted = false;
        for (; i < n; ++i) {
            char c = command[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ' ' || c == '\t')) {
                break;
            } else {
                word += c;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

int makeTempFile(std::string& name) {
    const char* temp = getenv("TEMP");
    if (temp == nullptr || *temp == '\0') temp = ".";
    std::string pattern = std::string(temp) + "/tanvik-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // mkostemp makes the file 0600 whatever the umask; say so all the same.
    ::fchmod(fd, 0600);
    name = std::move(pattern);
    return fd;
}

int openNewsInput(const std::string& path, int32_t skip, const std::optional<std::string>& command,
                  int& fd, pid_t& pid) {
    // A news file is read only as the regular file it is, never through a
    // link nor from a FIFO that would make the run (or the extractor) wait.
    Fd file(openRegularFile(path, O_RDONLY));
    if (file.get() < 0) return errno;
    if (!command) {
        if (skip > 0 && lseek(file.get(), skip, SEEK_SET) < 0) return errno;
        fd = file.release();
        pid = -1;
        return 0;
    }
    const std::vector<std::string> words = splitCommand(*command);
    if (words.empty()) return kNoCommandWord;
    if (!aboveStandardHandles(file)) return errno;
    Fd readEnd, writeEnd;
    if (int rc = makePipe(readEnd, writeEnd); rc != 0) return rc;
    // The extractor shares the file's position, so it starts after the skip.
    if (skip > 0 && lseek(file.get(), skip, SEEK_SET) < 0) return errno;
    sigset_t mask;
    currentSignalMask(mask);
    pid_t child = -1;
    if (int rc = startProgram(words, file.get(), writeEnd.get(), -1, mask, child); rc != 0) {
        return rc;
    }
    fd = readEnd.release();
    pid = child;
    return 0;
}

int waitForChild(pid_t pid, int* signal) {
    if (signal != nullptr) *signal = 0;
    if (pid <= 0) return -1;
    SignalHold hold;
    return waitHeld(pid, hold, signal);
}

void stopChild(pid_t pid) {
    if (pid <= 0) return;
    SignalHold hold;
    Fd handle(openProcessHandle(pid));
    endChild(pid, handle.get());
}

int runWithPipeInput(const void* data, size_t length, std::string_view command, int& exitCode,
                     std::string* output, int* signal) {
    if (output != nullptr) output->clear();
    checkSignal();
    Fd sink;
    if (int rc = openOutput(sink, output != nullptr); rc != 0) return rc;
    const std::vector<std::string> words = splitCommand(command);
    if (words.empty()) return kNoCommandWord;
    Fd readEnd, writeEnd;
    if (int rc = makePipe(readEnd, writeEnd); rc != 0) return rc;
    if (fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK) != 0) return errno;

    SignalHold hold;
    const char* bytes = static_cast<const char*>(data);
    size_t done = prefillPipe(writeEnd.get(), bytes, length);
    pid_t pid = -1;
    if (int rc = startProgram(words, readEnd.get(), sink.get(), sink.get(), hold.previous(), pid);
        rc != 0) {
        return rc;
    }
    readEnd.reset();
    if (output == nullptr) sink.reset();
    int rc = feedPipe(writeEnd, bytes + done, length - done, pid, hold);
    if (rc == EPIPE) hold.noteBrokenPipe();
    // Closing the write end shows the program the end of its input.
    writeEnd.reset();
    // The program ran: its exit code is known even when it stopped reading
    // early, so the caller can tell a refusal from a program that never ran.
    exitCode = waitHeld(pid, hold, signal);
    if (output != nullptr) *output = readOutputTail(sink.get());
    return rc;
}

int runWithTempInput(const void* data, size_t length, std::string_view command, int& exitCode,
                     std::string* output, int* signal) {
    if (output != nullptr) output->clear();
    checkSignal();
    Fd sink;
    if (int rc = openOutput(sink, output != nullptr); rc != 0) return rc;
    const std::vector<std::string> words = splitCommand(command);
    if (words.empty()) return kNoCommandWord;

    // A new file only ours, under a name nobody could take in advance.
    std::string name;
    Fd temp(makeTempFile(name));
    if (temp.get() < 0) return errno;
    struct Remover {
        const std::string& name;
        bool armed = true;
        void now() {
            if (armed) ::unlink(name.c_str());
            armed = false;
        }
        ~Remover() { now(); }
    } remover{name};

    if (!aboveStandardHandles(temp)) return errno;
    if (int rc = writeAll(temp.get(), static_cast<const char*>(data), length); rc != 0) return rc;
    if (lseek(temp.get(), 0, SEEK_SET) < 0) return errno;

    SignalHold hold;
    pid_t pid = -1;
    int rc = startProgram(words, temp.get(), sink.get(), sink.get(), hold.previous(), pid);
    // The program reads through its own descriptor; the name is not needed
    // any more, and nothing is left behind if the run stops while it waits.
    remover.now();
    if (rc != 0) return rc;
    temp.reset();
    if (output == nullptr) sink.reset();
    exitCode = waitHeld(pid, hold, signal);
    if (output != nullptr) *output = readOutputTail(sink.get());
    return 0;
}

std::vector<std::string> outputLines(std::string_view output, size_t maxLines) {
    std::vector<std::string> lines;
    size_t end = output.size();
    while (end > 0 && lines.size() < maxLines) {
        size_t start = output.find_last_of("\r\n", end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        std::string_view line = output.substr(start, end - start);
        end = start > 0 ? start - 1 : 0;
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        std::string shown(line);
        for (char& c : shown) {
            if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = '?';
        }
        lines.push_back(std::move(shown));
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

}  // namespace tanvik

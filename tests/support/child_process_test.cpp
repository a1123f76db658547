/*
 * Runs real programs such as sh, tee, cat and gzip through the child process functions and checks
 * what reached them, what came back and what was left behind. Two services take the same
 * arguments, one feeding the program through a pipe and one through a temporary file, and a table
 * lets the shared tests run both. A third way opens a news file for reading, if wanted through an
 * extractor whose process the caller must collect. Many tests count the open descriptors before
 * and after and look for uncollected children. TEMP is pointed at a scratch directory wherever
 * leftover files are to be seen.
 */
#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/signals.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::CapturedConsole;
using test::readFile;
using test::runProgram;
using test::RunResult;
using test::ScratchDir;
using test::writeFile;

// Sets an environment variable for the life of the object.
class EnvSetting {
  public:
    // No value means that the variable is unset for the time. Only the pointer to the name is
    // kept, so the name must outlive the object; the tests pass literals.
    EnvSetting(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        set(value);
    }
    // Puts back the old state, unset included. Nested settings of one variable undo themselves in
    // reverse order, as local objects are destroyed.
    ~EnvSetting() { set(old_); }

  private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_, value->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

// The descriptor that opendir itself uses is counted too. It is there in both counts of a
// comparison, so only the difference between two calls has a meaning.
int openDescriptorCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir)) count += e->d_name[0] != '.';
    closedir(dir);
    return count;
}

// Reads until the end of the data or an error; closing `fd` is left to the caller.
std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string bigData(size_t size) {
    std::string data(size, '\0');
    // The letters repeat after 26 bytes, but i / 4096 shifts the pattern by one for each block, so
    // that a lost or repeated block shows. Index 0 gives 'a', index 1 'h', and index 4096 'v'
    // (28673 % 26 = 21).
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return data;
}

// No child of the test is left running or uncollected.
bool noChildrenLeft() {
    int status;
    // With a child still running waitpid returns 0, with a finished one its pid; only when there
    // is none does it fail with ECHILD.
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ChildProcess, SplitsCommandsIntoWords) {
    struct Case {
        const char* command;
        std::vector<std::string> words;
    };
    // Double quotes group without ending a word, so a"b c"d is the one word "ab cd", and an empty
    // pair still makes a word. Single quotes are ordinary characters.
    const Case cases[] = {
        {"rmail -f gate", {"rmail", "-f", "gate"}},
        {"rmail", {"rmail"}},
        {"  rmail \t -f   gate  ", {"rmail", "-f", "gate"}},
        {"inews -h \"My Group\" x", {"inews", "-h", "My Group", "x"}},
        {"x a\"b c\"d \"\"", {"x", "ab cd", ""}},
        {"\"/opt/my tools/inews\" -h", {"/opt/my tools/inews", "-h"}},
        {"x 'a b'", {"x", "'a", "b'"}},  // no shell quoting
        {"", {}},
        {" \t ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitCommand(c.command), c.words) << c.command;
}

TEST(ChildProcess, ProgramFoundOnPathGetsItsArgumentWords) {
    ScratchDir dir;
    // The script writes each argument in brackets beside itself, then appends its standard input.
    // The first redirection empties the file, so a run does not see the output of the one before.
    writeFile(dir / "showargs",
              "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.out\"\ncat >> "
              "\"$0.out\"\n");
    chmod((dir / "showargs").c_str(), 0755);
    // The scratch directory goes in front and the old PATH stays behind it, because the script
    // needs to find cat.
    EnvSetting path("PATH", dir.path() + ":" + getenv("PATH"));
    struct Case {
        const char* command;
        const char* expected;
    };
    // $HOME, the semicolon and the backquotes must arrive as they stand, which shows that no shell
    // reads the command.
    const Case cases[] = {
        {"showargs -f gate", "[-f][gate]body"},
        {"showargs", "body"},
        {"showargs \"a b\" $HOME;x `y`", "[a b][$HOME;x][`y`]body"},
    };
    for (const Case& c : cases) {
        // No program can exit with -5, so a value left over from here shows that the exit code was
        // not set.
        int exitCode = -5;
        EXPECT_EQ(runWithPipeInput("body", 4, c.command, exitCode), 0);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(readFile(dir / "showargs.out"), c.expected) << c.command;
        exitCode = -5;
        EXPECT_EQ(runWithTempInput("body", 4, c.command, exitCode), 0);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(readFile(dir / "showargs.out"), c.expected) << c.command;
    }
}

using RunService = int (*)(const void*, size_t, std::string_view, int&, std::string*, int*);

// A call through the pointer has no default arguments, so the shared tests pass all six, with
// nullptr for an output or signal they do not want.
struct ServiceCase {
    const char* name;
    RunService run;
};
const ServiceCase kServices[] = {{"pipe", runWithPipeInput}, {"temp", runWithTempInput}};

TEST(ChildProcess, DataArrivesAndExitCodesComeBack) {
    ScratchDir dir;
    EnvSetting temp("TEMP", dir.path());
    // Far more than a pipe holds, so the data cannot be handed over in one go before the program
    // starts to read.
    const std::string data = bigData(10 * 1024 * 1024);
    for (const ServiceCase& s : kServices) {
        SCOPED_TRACE(s.name);
        int before = openDescriptorCount();
        int exitCode = -5;
        const std::string out = dir / (std::string(s.name) + ".out");
        // tee copies everything to its standard output as well, so 10 MB of unwanted output must
        // not stall the program either.
        EXPECT_EQ(s.run(data.data(), data.size(), "tee " + out, exitCode, nullptr, nullptr), 0);
        EXPECT_EQ(exitCode, 0);
        // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes.
        EXPECT_TRUE(readFile(out) == data);
        EXPECT_EQ(s.run("x", 1, "sh -c \"exit 3\"", exitCode, nullptr, nullptr), 0);
        EXPECT_EQ(exitCode, 3);
        // With no data the program still starts and finds the end of its input at once.
        EXPECT_EQ(s.run("", 0, "sh -c \"cat > " + out + "\"", exitCode, nullptr, nullptr), 0);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(readFile(out), "");
        // $$ reaches sh untouched and becomes its own process number. The signal comes back as 128
        // + 9 = 137.
        EXPECT_EQ(s.run("x", 1, "sh -c \"kill -9 $$\"", exitCode, nullptr, nullptr), 0);
        EXPECT_EQ(exitCode, 128 + 9);
        // Output goes nowhere: the test's own console stays clean.
        EXPECT_EQ(s.run("x", 1, "sh -c \"echo out; echo err >&2\"", exitCode, nullptr, nullptr), 0);
        EXPECT_EQ(openDescriptorCount(), before);
        EXPECT_TRUE(noChildrenLeft());
    }
    // Only the outputs remain: every temporary file was deleted.
    std::vector<std::string> left;
    DIR* d = opendir(dir.path().c_str());
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') left.push_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"pipe.out", "temp.out"}));
}

TEST(ChildProcess, FailuresReturnTheirCodesAndLeaveNothingBehind) {
    ScratchDir dir;
    EnvSetting temp("TEMP", dir.path());
    for (const ServiceCase& s : kServices) {
        SCOPED_TRACE(s.name);
        int before = openDescriptorCount();
        int exitCode = -5;
        EXPECT_EQ(s.run("x", 1, "no-such-program-tanvik -f gate", exitCode, nullptr, nullptr),
                  ENOENT);
        EXPECT_EQ(s.run("x", 1, dir / "missing/prog", exitCode, nullptr, nullptr), ENOENT);
        EXPECT_EQ(s.run("x", 1, "", exitCode, nullptr, nullptr), kNoCommandWord);
        EXPECT_EQ(s.run("x", 1, "   ", exitCode, nullptr, nullptr), kNoCommandWord);
        // A program that could not be started leaves the caller's exit code alone.
        EXPECT_EQ(exitCode, -5);
        EXPECT_EQ(openDescriptorCount(), before);
        EXPECT_TRUE(noChildrenLeft());
    }
    int exitCode = -5;
    // Covers the setting above until the end of the test. The program "true" exists, so the ENOENT
    // below comes from the temporary input file, which cannot be made.
    EnvSetting missingTemp("TEMP", dir / "no-such-dir");
    EXPECT_EQ(runWithTempInput("x", 1, "true", exitCode), ENOENT);
    EXPECT_EQ(exitCode, -5);
}

// With `output` the program's standard output and error are kept, in the
// order written, and only their last kOutputTail bytes; a program that
// writes far more than a pipe holds before it reads its input does not
// stall. Nothing is left in TEMP and no descriptor stays open.
TEST(ChildProcess, OutputIsKeptTailOnly) {
    ScratchDir dir;
    EnvSetting temp("TEMP", dir.path());
    // The odd 17 bytes keep the start of the wanted tail away from a multiple of kOutputTail.
    const std::string big = bigData(3 * kOutputTail + 17);
    writeFile(dir / "big", big);
    struct Case {
        const char* name;
        std::string command;
        std::string output;
        int exitCode;
    };
    // The third program writes all of the big file before it touches its input, so the data must
    // be delivered and the output taken without one waiting for the other.
    const Case cases[] = {
        {"both handles in order", "sh -c \"echo out; echo err >&2; exit 1\"", "out\nerr\n", 1},
        {"nothing written", "true", "", 0},
        {"more than the tail, before reading the input",
         "sh -c \"cat " + (dir / "big") + "; cat >/dev/null\"",
         big.substr(big.size() - kOutputTail), 0},
        {"the input echoed", "cat", "x", 0},
    };
    for (const ServiceCase& s : kServices) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(s.name) + ": " + c.name);
            int before = openDescriptorCount();
            int exitCode = -5;
            int signal = -5;
            // The old content must be replaced, also by nothing when the program writes nothing.
            std::string output = "stale";
            EXPECT_EQ(s.run("x", 1, c.command, exitCode, &output, &signal), 0);
            EXPECT_EQ(exitCode, c.exitCode);
            EXPECT_EQ(signal, 0);
            EXPECT_TRUE(output == c.output) << output.size();
            EXPECT_EQ(openDescriptorCount(), before);
            EXPECT_TRUE(noChildrenLeft());
        }
    }
    DIR* d = opendir(dir.path().c_str());
    std::vector<std::string> left;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') left.push_back(e->d_name);
    }
    closedir(d);
    // The big file was put there by the test itself; anything else would be a forgotten temporary
    // file.
    EXPECT_EQ(left, std::vector<std::string>{"big"});

    // Without a TEMP to keep it in, the output is lost but the program runs.
    EnvSetting missing("TEMP", dir / "no-such-dir");
    int exitCode = -5;
    std::string output = "stale";
    // Only the pipe service can run here; the one with a temporary input file needs TEMP for the
    // input itself.
    EXPECT_EQ(runWithPipeInput("x", 1, "sh -c \"echo out; exit 4\"", exitCode, &output), 0);
    EXPECT_EQ(exitCode, 4);
    EXPECT_EQ(output, "");
}

// A program that a signal ended is told apart from one that exited with
// the same code itself (128 + the signal number).
TEST(ChildProcess, SignalIsToldApartFromExitCode) {
    struct Case {
        const char* command;
        int exitCode;
        int signal;
    };
    // The first two cases give the same exit code, 137, and differ only in the signal, 9 against
    // 0.
    const Case cases[] = {
        {"sh -c \"kill -9 $$\"", 128 + 9, 9},
        {"sh -c \"exit 137\"", 137, 0},
        {"sh -c \"kill -TERM $$\"", 128 + 15, 15},
        {"sh -c \"exit 75\"", 75, 0},
    };
    for (const ServiceCase& s : kServices) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(s.name) + ": " + c.command);
            int exitCode = -5;
            int signal = -5;
            std::string output;
            EXPECT_EQ(s.run("x", 1, c.command, exitCode, &output, &signal), 0);
            EXPECT_EQ(exitCode, c.exitCode);
            EXPECT_EQ(signal, c.signal);
            signal = -5;
            // Run again without an output string: the signal is reported whether or not output is
            // kept.
            EXPECT_EQ(s.run("x", 1, c.command, exitCode, nullptr, &signal), 0);
            EXPECT_EQ(signal, c.signal);
        }
    }
    int fd = -1;
    pid_t pid = 0;
    ScratchDir dir;
    writeFile(dir / "in", "x");
    ASSERT_EQ(openNewsInput(dir / "in", 0, std::string("sh -c \"kill -9 $$\""), fd, pid), 0);
    close(fd);
    int signal = -5;
    // The extractor is collected by the caller here, and the same pair comes back: 128 + 9 and the
    // signal.
    EXPECT_EQ(waitForChild(pid, &signal), 128 + 9);
    EXPECT_EQ(signal, 9);
}

// The lines worth logging: the last non-blank ones, control bytes shown.
TEST(ChildProcess, OutputLinesForTheLog) {
    struct Case {
        const char* name;
        std::string output;
        size_t maxLines;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"empty", "", 10, {}},
        {"blank lines only", "\n \t\n\r\n", 10, {}},
        {"one line without its end", "refused", 10, {"refused"}},
        {"LF, CRLF and CR ends", "a\nb\r\nc\rd\n", 10, {"a", "b", "c", "d"}},
        {"blank lines between", "a\n\n  \nb\n\n", 10, {"a", "b"}},
        {"control bytes", "a\x1b[1mb\x7f\tc\n", 10, {"a?[1mb??c"}},
        {"only the last ones", "1\n2\n3\n4\n", 2, {"3", "4"}},
        {"bytes from 0x80 up stay", "caf\xc3\xa9\n", 10, {"caf\xc3\xa9"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outputLines(c.output, c.maxLines), c.lines) << c.name;
    }
}

TEST(ChildProcess, ProgramThatStopsReadingGivesBrokenPipe) {
    // Without the gateway's signal set-up, too: the write fails, nothing dies.
    struct sigaction old;
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // With the default action a SIGPIPE ends the process, so the test itself would die if the
    // write let one through. The old action is put back at the end.
    sigaction(SIGPIPE, &dfl, &old);
    // Too much for a pipe to take in, so the writer is sure to meet the closed end even with a
    // program that reads nothing.
    const std::string data = bigData(10 * 1024 * 1024);
    // The program did run, so its exit code comes back with the broken pipe.
    const struct {
        const char* command;
        int exitCode;
    } cases[] = {{"head -c 10", 0},
                 {"true", 0},
                 {"sleep 0.2", 0},
                 {"sh -c \"head -c 10 >/dev/null; exit 3\"", 3}};
    for (const auto& [command, expectedCode] : cases) {
        int before = openDescriptorCount();
        int exitCode = -5;
        // Unlike a failed start, this error comes with the exit code set: the last case returns
        // EPIPE together with 3.
        EXPECT_EQ(runWithPipeInput(data.data(), data.size(), command, exitCode), EPIPE) << command;
        EXPECT_EQ(exitCode, expectedCode) << command;
        EXPECT_EQ(openDescriptorCount(), before);
        EXPECT_TRUE(noChildrenLeft());
    }
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was merely held back would still be pending here and could strike later.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(ChildProcess, SignalWhileWaitingEndsTheChildAndStopsTheRun) {
    ScratchDir dir;
    EnvSetting temp("TEMP", dir.path());
    installSignalHandlers();
    // The program signals the gateway, then would run for a long time.
    const std::string command = "sh -c \"kill -TERM $PPID; exec sleep 30\"";
    struct Case {
        const char* name;
        RunService run;
        size_t size;  // a large one is still being written when the signal comes
    };
    // Ten bytes fit into the pipe, so the signal finds the service waiting for the program; sleep
    // reads nothing, so 10 MB keep it in the middle of writing.
    const Case cases[] = {{"pipe, waiting", runWithPipeInput, 10},
                          {"pipe, writing", runWithPipeInput, 10 * 1024 * 1024},
                          {"temp, waiting", runWithTempInput, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedConsole console;
        const std::string data = bigData(c.size);
        int before = openDescriptorCount();
        int exitCode = -5;
        // Stays -1 if no FatalError is thrown, which the check for 35 then reports.
        int number = -1;
        try {
            c.run(data.data(), data.size(), command, exitCode, nullptr, nullptr);
        } catch (const FatalError& e) {
            number = e.number();
        }
        EXPECT_EQ(number, 35);
        EXPECT_NE(console.err.find("terminated by signal 15"), std::string::npos);
        EXPECT_EQ(openDescriptorCount(), before);
        EXPECT_TRUE(noChildrenLeft());
        // The signal is remembered until cleared, and would otherwise carry over into the next
        // case.
        clearPendingSignal();
    }
    DIR* d = opendir(dir.path().c_str());
    int entries = 0;
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    // The temporary input file must go even though the service is left by an exception.
    EXPECT_EQ(entries, 0);
}

TEST(ChildProcess, NewsInputSkipsBytesWithAndWithoutExtractor) {
    ScratchDir dir;
    const std::string article = "#! rnews 5\nhello\n" + bigData(200000);
    RunResult packed = runProgram({"gzip", "-c"}, dir.path(), article);
    ASSERT_EQ(packed.exitCode, 0);
    // Both files begin with 12 bytes that are not part of the article: the digits here, and below
    // "cunbatch", an LF and three blanks (8 + 1 + 3).
    writeFile(dir / "plain", "123456789012" + article);
    writeFile(dir / "packed", "cunbatch\n   " + packed.out);  // 12 bytes ahead
    int before = openDescriptorCount();

    int fd = -1;
    pid_t pid = 0;
    ASSERT_EQ(openNewsInput(dir / "plain", 12, std::nullopt, fd, pid), 0);
    // Without an extractor there is no process to wait for, and the pid is set to -1 to say so.
    EXPECT_EQ(pid, -1);
    EXPECT_TRUE(readAll(fd) == article);
    close(fd);

    // The extractor must find its input already moved past the 12 bytes, as gzip does not accept
    // data with other bytes ahead of it.
    ASSERT_EQ(openNewsInput(dir / "packed", 12, std::string("gzip -dc"), fd, pid), 0);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(readAll(fd) == article);
    close(fd);
    EXPECT_EQ(waitForChild(pid), 0);

    ASSERT_EQ(openNewsInput(dir / "plain", 0, std::string("sh -c \"cat; exit 3\""), fd, pid), 0);
    EXPECT_TRUE(readAll(fd) == "123456789012" + article);
    close(fd);
    // All the data arrived and the program still failed, so the end of the data alone does not
    // mean success: the exit code has to be looked at.
    EXPECT_EQ(waitForChild(pid), 3);

    // Giving up early: the extractor is ended and collected.
    ASSERT_EQ(openNewsInput(dir / "plain", 0, std::string("sleep 30"), fd, pid), 0);
    close(fd);
    // sleep writes nothing and so would not notice the closed pipe; without this call it would run
    // on for its 30 seconds.
    stopChild(pid);

    EXPECT_EQ(openNewsInput(dir / "missing", 0, std::nullopt, fd, pid), ENOENT);
    EXPECT_EQ(openNewsInput(dir / "plain", 0, std::string("no-such-program-tanvik"), fd, pid),
              ENOENT);
    EXPECT_EQ(openNewsInput(dir / "plain", 0, std::string(" "), fd, pid), kNoCommandWord);
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_TRUE(noChildrenLeft());
}

// TEMP is often shared with every user: a temporary file's name cannot be
// guessed (and so not taken in advance or planted as a link), it is only
// the gateway's to read, and names already there are left alone.
TEST(ChildProcess, TempFilesHaveUnguessableNamesAndLeavePlantedFilesAlone) {
    ScratchDir dir;
    for (const std::optional<std::string>& unset :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvSetting temp("TEMP", unset);
        std::string name;
        int fd = makeTempFile(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        // Both settings lead to the current directory; the nine characters compared are "./" and
        // "tanvik-".
        EXPECT_EQ(name.substr(0, 9), "./tanvik-");
        ::unlink(name.c_str());
    }
    EnvSetting temp("TEMP", dir.path());
    std::string first, second;
    int a = makeTempFile(first);
    int b = makeTempFile(second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(first.substr(0, dir.path().size() + 8), dir.path() + "/tanvik-");
    // The directory, the 8 characters of "/tanvik-" and 6 more that vary from name to name.
    EXPECT_EQ(first.size(), dir.path().size() + 8 + 6);
    EXPECT_NE(first, second);
    struct stat st;
    ASSERT_EQ(fstat(a, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Closed on exec, so a program started meanwhile does not inherit the file.
    EXPECT_EQ(fcntl(a, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(a);
    ::close(b);
    ::unlink(first.c_str());
    ::unlink(second.c_str());

    // Planted files and links of every name the time-and-counter scheme
    // would use next are passed over, not replaced nor followed.
    const unsigned long long now = static_cast<unsigned long long>(time(nullptr));
    // Names for this second and the next are taken, in case the clock moves on before the run.
    // This second gets plain files, the next gets links to "victim", which does not exist: writing
    // through one would create it.
    for (unsigned counter = 0; counter < 64; ++counter) {
        char name[48];
        // The time and the counter in hexadecimal, the counter with at least three digits: 10
        // gives ".00A".
        snprintf(name, sizeof name, "/%8.8llX.%3.3X", now, counter);
        writeFile(dir.path() + name, "planted");
        snprintf(name, sizeof name, "/%8.8llX.%3.3X", now + 1, counter);
        ASSERT_EQ(symlink("victim", (dir.path() + name).c_str()), 0);
    }
    int exitCode = -5;
    EXPECT_EQ(runWithTempInput("data", 4, "tee " + (dir / "copy"), exitCode), 0);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(readFile(dir / "copy"), "data");
    // No link was followed, or the file would now exist; the loop below shows that the plain files
    // kept their content.
    EXPECT_FALSE(test::fileExists(dir / "victim"));
    for (unsigned counter = 0; counter < 64; ++counter) {
        char name[48];
        snprintf(name, sizeof name, "/%8.8llX.%3.3X", now, counter);
        EXPECT_EQ(readFile(dir.path() + name), "planted");
    }
}

}  // namespace
}  // namespace tanvik

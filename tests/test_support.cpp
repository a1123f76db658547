/*
 * Gives the tests their surroundings: temporary directories and files, child programs with all
 * three standard streams on pipes, and a console whose output lands in strings. runTanvik and
 * pythonLinesPerMessage both go through runProgram, which feeds the input and collects both
 * outputs in one poll loop, then waits for the child. CapturedConsole changes state that belongs
 * to the whole process, so one should live at a time: the end of a second would also stop the
 * capture of the first.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "log/console.h"
#include "log/log.h"
#include "support/signals.h"

extern char** environ;

namespace tanvik::test {

ScratchDir::ScratchDir() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tanvik-test-XXXXXX";
    // mkdtemp writes the final name over the XXXXXX in place, so it needs a writable copy that
    // ends in a NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

ScratchDir::~ScratchDir() {
    // The error_code overloads keep a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    // Read-only directories left by tests must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Done before increment, which is what opens the directory: one left at 0500 becomes 0700
        // and can then be entered and emptied. A failure here does not end the walk, since
        // increment sets ec anew before the loop tests it.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, just as an empty file does; use fileExists
// to tell them apart.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
    // access follows links, so a dangling link counts as missing.
    return access(path.c_str(), F_OK) == 0;
}

RunResult runProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::string& input) {
    int inPipe[2], outPipe[2], errPipe[2];
    // The copies made by dup2 lose the close-on-exec flag, so the program starts with just its
    // three streams. If it inherited the write end of its own input, it would never see that input
    // end.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached when execvp fails; 126 above means the directory could not be entered. _exit
        // skips the exit handlers and stream buffers copied from the test process.
        _exit(127);
    }
    // The child's ends must be closed here too: while this process held a write end, reading the
    // outputs would never reach their end.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult result;
    size_t written = 0;
    if (input.empty()) {
        close(inPipe[1]);
        inPipe[1] = -1;
    }
    bool outOpen = true, errOpen = true;
    // Runs until both outputs have ended, not until the child exits. Reading them together keeps a
    // child that fills one pipe from waiting for the other to end.
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
        if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
        if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inPipe[1]) {
                ssize_t w = write(inPipe[1], input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) {
                    close(inPipe[1]);
                    inPipe[1] = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string& dest = fds[i].fd == outPipe[0] ? result.out : result.err;
            if (r > 0) {
                dest.append(buf, static_cast<size_t>(r));
            } else {
                if (fds[i].fd == outPipe[0])
                    outOpen = false;
                else
                    errOpen = false;
            }
        }
    }
    if (inPipe[1] >= 0) close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunResult runTanvik(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{TANVIK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, cwd);
}

std::string maskLogTimes(const std::string& log) {
    // Every log line is "L dd Mon HH:MM:SS TNVK ...": the stamp is 16 bytes after "L ".
    std::string masked;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(start, end - start);
        // The stamp fills bytes 2 to 16 and a space byte 17, so "TNVK " has to start at 18: "I 05
        // Jan 12:34:56 TNVK up" becomes "I TIME TNVK up". Lines of another shape are copied
        // unchanged.
        if (line.size() > 23 && line.compare(18, 5, "TNVK ") == 0) line.replace(2, 15, "TIME");
        masked += line;
        start = end;
    }
    return masked;
}

CapturedConsole::CapturedConsole() {
    resetLogging();
    resetConsoleState();
    // A signal recorded by an earlier test would otherwise still be pending in this one.
    clearPendingSignal();
    setConsoleSink([this](int fd, std::string_view bytes) { (fd == 1 ? out : err).append(bytes); });
}

CapturedConsole::~CapturedConsole() {
    // The sink holds a pointer to this object, so it must be gone before the strings are.
    resetConsoleSink();
    resetLogging();
    resetConsoleState();
}

std::vector<std::vector<std::string>> pythonLinesPerMessage(
    const std::string& script, const std::vector<std::string>& messages) {
    std::string input;
    for (const std::string& m : messages) input += m + '\0';
    RunResult r = runProgram({"python3", "-c", script}, "/", input);
    // Starts with one open part, and each "--" opens the next: "a\n--\nb\n--\n" gives {a}, {b} and
    // an empty third, dropped at the end. No output at all gives an empty result.
    std::vector<std::vector<std::string>> parts(1);
    if (r.exitCode != 0) {
        parts[0].push_back("python3 failed: " + r.err);
        return parts;
    }
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        if (line == "--") {
            parts.emplace_back();
        } else {
            parts.back().push_back(line);
        }
    }
    parts.pop_back();  // the empty part after the last "--"
    return parts;
}

// Empty lines are kept, and so is a last line without LF, but a final LF adds nothing: "a\n\nb\n"
// gives "a", "" and "b". A CR is dropped wherever it stands, not just before an LF.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace tanvik::test

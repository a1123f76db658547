// Helpers shared by the tests: scratch directories, files, running the real
// programs, and capturing the console.
#pragma once

#include <string>
#include <vector>

namespace tanvik::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

struct RunResult {
    int exitCode = -1;  // -1: did not end normally
    std::string out;
    std::string err;
};

// Runs a program with its arguments in `cwd`, feeding `input` on standard input.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::string& input = "");

// Runs the python3 `script` once over `messages`, given on its standard
// input each followed by a NUL; the script writes lines and a "--" line
// after each message. The lines of each message; when python3 fails, one
// part holding "python3 failed: " and its error output.
std::vector<std::vector<std::string>> pythonLinesPerMessage(
    const std::string& script, const std::vector<std::string>& messages);

// Runs the tanvik binary that was built with the tests.
RunResult runTanvik(const std::vector<std::string>& args, const std::string& cwd);

// Replaces the "dd Mon HH:MM:SS" stamp of each log line by "TIME".
std::string maskLogTimes(const std::string& log);

// The lines of a text without their line ends (CR LF or LF): the console
// ends lines with LF, the log file with CR LF.
std::vector<std::string> linesOf(const std::string& text);

// Captures console output (descriptor 1 and 2) and puts logging and console
// state back to program start on both ends of its life.
class CapturedConsole {
  public:
    CapturedConsole();
    ~CapturedConsole();
    std::string out;
    std::string err;
};

}  // namespace tanvik::test

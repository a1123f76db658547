// Running the real tanvik binary from a benchmark: the child's wall-clock
// independent figures (CPU time, peak memory, system calls) are read before
// it is reaped, and a copy of the input serves as the floor a run is
// measured against. Shared by the toss and mailbox benchmarks.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace tanvik_bench {

namespace fs = std::filesystem;

// TANVIK_BIN, else ../tanvik next to the benchmark program.
inline std::string tanvikBinary() {
    if (const char* env = std::getenv("TANVIK_BIN")) return env;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tanvik").string();
}

// Copies a file with 1 MB reads and writes; with `sync` the copy is flushed
// to disk before it counts as done.
inline void copyFile(const fs::path& from, const fs::path& to, bool sync) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) break;
        if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) break;
    }
    if (sync) ::fsync(out);
    ::close(in);
    ::close(out);
}

struct ChildUsage {
    long peakKb = -1;  // -1: did not end with exit code 0
    double cpuSeconds = 0;
    // Read and write system calls of the child (syscr + syscw of
    // /proc/<pid>/io): every read, write, pread, pwrite and their vector
    // forms; -1 when the kernel does not report them.
    long long ioCalls = -1;
};

inline double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

inline long long ioCallsOf(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0, calls = 0;
    int found = 0;
    while (io >> key >> value) {
        if (key == "syscr:" || key == "syscw:") {
            calls += value;
            ++found;
        }
    }
    return found == 2 ? calls : -1;
}

// Runs "tanvik <command>" in `dir` with its output thrown away.
inline ChildUsage runTanvik(const fs::path& dir, const char* command) {
    std::string bin = tanvikBinary();
    std::vector<char*> argv = {bin.data(), const_cast<char*>(command), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string cwd = fs::current_path();
    fs::current_path(dir);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
    fs::current_path(cwd);
    posix_spawn_file_actions_destroy(&actions);
    ChildUsage result;
    if (rc != 0) return result;
    // The child is left a zombie until its counters are read.
    siginfo_t info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return result;
    long long calls = ioCallsOf(pid);
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid) return result;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return result;
    result.peakKb = usage.ru_maxrss;
    result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    result.ioCalls = calls;
    return result;
}

}  // namespace tanvik_bench

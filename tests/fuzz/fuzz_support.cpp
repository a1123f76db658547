/*
 * Gives the fuzz targets one scratch directory per process and the helpers that fill, empty and
 * remove it. The first set-up call stores the path that later calls return and registers its
 * removal at exit. Emptying a directory and removing a tree call each other to go down through
 * subdirectories.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "log/console.h"
#include "log/log.h"

namespace tanvik::fuzz {

namespace {

// Empty until mkdtemp has succeeded, which is how fuzzSetUp tells a first call from a repeat.
std::string gScratch;

void removeTree(const std::string& path) {
    struct stat st;
    // lstat does not follow symbolic links, so a link is unlinked and its target left alone.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        clearDirectory(path);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

void removeScratch() {
    if (!gScratch.empty()) removeTree(gScratch);
}

}  // namespace

const std::string& fuzzSetUp() {
    if (!gScratch.empty()) return gScratch;
    setenv("TZ", "EST5", 1);
    tzset();
    setConsoleSink([](int, std::string_view) {});
    setWarningLevel(2);
    openLog(-1, nullptr);
    // Memory-backed when there is one: the writers fsync, and a disk would
    // make that the cost of every run.
    const char* tmp = getenv("TMPDIR");
    // A non-empty TMPDIR wins, then a writable /dev/shm, then /tmp.
    std::string base = tmp && *tmp ? tmp : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/tanvik-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fuzzFailure("cannot make a scratch directory");
    gScratch = pattern;
    atexit(removeScratch);
    return gScratch;
}

void writeFuzzFile(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fuzzFailure("cannot write a scratch file");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) fuzzFailure("cannot write a scratch file");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void clearDirectory(const std::string& directory) {
    DIR* d = ::opendir(directory.c_str());
    if (d == nullptr) return;
    // The names are gathered first, so that nothing is deleted while readdir is still walking the
    // directory.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(directory + "/" + name);
    }
    ::closedir(d);
    for (const std::string& path : names) removeTree(path);
}

std::vector<std::string_view> splitParts(const uint8_t* data, size_t size, size_t count) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    // With a count of 3, "a|FUZZ|b" gives "a", "b" and an empty part. The views point into `data`
    // and must not outlive it.
    while (parts.size() + 1 < count) {
        size_t at = rest.find(kPartSeparator);
        if (at == std::string_view::npos) break;
        parts.push_back(rest.substr(0, at));
        rest.remove_prefix(at + kPartSeparator.size());
    }
    parts.push_back(rest);
    parts.resize(count);
    return parts;
}

void fuzzFailure(const char* what) {
    fprintf(stderr, "fuzz invariant failed: %s\n", what);
    // abort skips the atexit handlers, so the scratch directory stays behind after a failure.
    abort();
}

}  // namespace tanvik::fuzz

/*
 * Finds the files in one directory whose names match a wildcard and hands them to a callback in
 * sorted order. The path is first made absolute and split at its last slash into a directory and a
 * pattern. Matching names are all collected before the first callback, then each is looked up with
 * stat and filtered by attributes. Running out of memory is turned into a result code at the outer
 * call.
 */
#include "support/file_search.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace tanvik {

namespace {

// Lets unique_ptr close the directory on early returns and when an allocation throws.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The absolute form of `path` with "." and ".." and repeated slashes taken
// out by name, as the full-name query of a file system does; false when the
// working directory is unknown.
bool fullName(std::string_view path, std::string& out) {
    std::string joined;
    if (!path.empty() && path.front() == '/') {
        joined = path;
    } else {
        std::vector<char> cwd(4096);
        while (getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE) return false;
            cwd.resize(cwd.size() * 2);
        }
        joined = std::string(cwd.data()) + "/" + std::string(path);
    }
    std::vector<std::string_view> parts;
    std::string_view rest(joined);
    // "/a/./b/../c" comes out as "/a/c". A ".." at the root is dropped, and a link before ".." is
    // not resolved. The root itself gives an empty `out`, which search() rejects. The parts are
    // views into `joined`, which must stay unchanged until they are put together.
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    out.clear();
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return true;
}

// Read-only looks at the owner's write bit alone, not at whether this process may write.
uint32_t attributesOf(const std::string& name, const struct stat& st) {
    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode)) {
        attributes |= kFileDirectory;
    } else if (!S_ISREG(st.st_mode)) {
        attributes |= kFileSystem;
    }
    if ((st.st_mode & S_IWUSR) == 0) attributes |= kFileReadOnly;
    if (!name.empty() && name.front() == '.') attributes |= kFileHidden;
    return attributes;
}

int search(std::string_view wildcardPath, uint32_t attributeSpec, const FoundFileFunction& onFile) {
    if (wildcardPath.empty() || wildcardPath.find('\0') != std::string_view::npos) {
        return kSearchBadPath;
    }
    std::string full;
    if (!fullName(wildcardPath, full) || full.empty()) return kSearchBadPath;
    const size_t lastSlash = full.rfind('/');
    // Wildcards work in the last part only; the directory is taken literally. A trailing slash is
    // already gone, so "/a/b/" looks for "b" in "/a".
    const std::string pattern = full.substr(lastSlash + 1);
    const std::string directory = full.substr(0, lastSlash);  // "" for the root
    // The low byte lists attributes a file may have, the next byte those it must have. With 0,
    // hidden, read-only, directory and special entries are all left out. A required bit must be in
    // the low byte too, or nothing matches; the archived bit is exempt, being always allowed and
    // never required.
    const uint32_t mayHave = (attributeSpec & 0xFF) | kFileArchived;
    const uint32_t mustHave = (attributeSpec >> 8) & 0xFF & ~kFileArchived;

    // The names are taken first, so that the per-file function may delete or
    // rename what it has been given.
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, DirCloser> dir(opendir(directory.empty() ? "/" : directory.c_str()));
        if (!dir) return kSearchSystemError;
        for (;;) {
            // readdir returns null both at the end and on an error; a cleared errno tells them
            // apart.
            errno = 0;
            struct dirent* entry = readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0) return kSearchSystemError;
                break;
            }
            const char* name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            // Without flags, "*" also matches names with a leading dot; the attribute filter
            // decides about those.
            if (fnmatch(pattern.c_str(), name, 0) == 0) names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());

    std::string path = directory + "/";
    const size_t directoryLength = path.size();
    for (const std::string& name : names) {
        path.resize(directoryLength);
        path += name;
        struct stat st;
        // stat follows links, so a link is judged by its target's type, size and time.
        if (stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile, or a dangling link
            return kSearchSystemError;
        }
        FoundFile found{name, attributesOf(name, st), static_cast<int64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec)};
        if ((found.attributes & mustHave) != mustHave) continue;
        if ((found.attributes & ~mayHave) != 0) continue;
        if (onFile(path, found) != 0) return kSearchStopped;
    }
    // Also the result when no name matched.
    return kSearchDone;
}

}  // namespace

int findFiles(std::string_view wildcardPath, uint32_t attributeSpec,
              const FoundFileFunction& onFile) {
    // Covers allocations made inside `onFile` as well; other exceptions pass through to the
    // caller.
    try {
        return search(wildcardPath, attributeSpec, onFile);
    } catch (const std::bad_alloc&) {
        return kSearchNoMemory;
    }
}

}  // namespace tanvik

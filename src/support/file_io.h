// The file layer: every change the gateway makes to a file on disk (writes,
// syncs, renames, links, removals, size changes) goes through these calls,
// so that tests can make any one of them fail the way a full disk or a bad
// sector would, and see that nothing is lost. Reads go straight to the
// system. Every call leaves errno set when it fails.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tanvik {

// Reads up to `size` bytes at `offset`, retrying short reads; returns the
// bytes read (less at end of file) or -1 with errno set.
ssize_t preadAll(int fd, void* buf, size_t size, uint64_t offset);
// Writes all bytes at `offset`; false with errno set on failure (some of
// the bytes may have been written).
bool pwriteAll(int fd, const void* buf, size_t size, uint64_t offset);
bool pwritevAll(int fd, struct iovec* iov, int count, uint64_t offset);
// Writes all bytes at the file position. `written` receives the count that
// reached the file, also on failure.
bool writeAll(int fd, const void* buf, size_t size, size_t& written);

// fsync, fdatasync and syncfs; 0 or -1.
int syncFile(int fd);
int syncFileData(int fd);
int syncFileSystem(int fd);
// Asks the system to start writing the dirty pages of `length` bytes at
// `offset` to disk without waiting for them, so that the sync at the end
// finds them written. A hint only: it changes nothing in the file, and a
// failure is not reported.
void startWriteback(int fd, uint64_t offset, uint64_t length);
// Syncs the directory that holds `path`, so that a new, renamed or removed
// name in it lasts.
int syncDirectoryOf(const std::string& path);

int truncateFile(int fd, uint64_t size);
int renameFile(const std::string& from, const std::string& to);
int removeFile(const std::string& path);
// Gives the unnamed file `fd` (opened with O_TMPFILE) the name `path`;
// fails with EEXIST when the name is taken.
int linkOpenFile(int fd, const std::string& path);
// Creates a hard link `to` of `from`; fails with EEXIST when `to` exists.
int linkFile(const std::string& from, const std::string& to);

// Creates the directory and its missing parents.
bool makeDirectories(const std::string& path);
// The directory part of a path ("" when it has none).
std::string parentDirectory(const std::string& path);

// One line for a log: the system's text for an error number.
std::string systemErrorText(int error);

// For tests: counts every call above that changes a file, from now on, and
// makes call number `failAt` (counting from 1) fail with `error` (0: ENOSPC
// for writes, links and size changes, EIO for syncs and removals, EXDEV for
// renames). A failing write first writes half of its bytes, as a disk that
// fills up in the middle of a write does. `failAt` 0 fails nothing.
void setFileFault(uint64_t failAt, int error = 0);
// For tests: counts the calls like setFileFault and ends the process with
// SIGKILL just before call number `killAt`, as a crash at that point would.
void setFileKill(uint64_t killAt);
// Calls that changed a file since the last setFileFault or setFileKill.
uint64_t fileCallCount();

}  // namespace tanvik

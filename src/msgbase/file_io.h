// Positioned whole-buffer file I/O for the format engines.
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
// Writes all bytes; false with errno set on failure.
bool pwriteAll(int fd, const void* buf, size_t size, uint64_t offset);
bool pwritevAll(int fd, struct iovec* iov, int count, uint64_t offset);
// Creates the directory and its missing parents.
bool makeDirectories(const std::string& path);
// The directory part of a path ("" when it has none).
std::string parentDirectory(const std::string& path);

}  // namespace tanvik

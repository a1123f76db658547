// Opening files that other local users can reach: mailboxes, news batches,
// the notes and locks beside them, and the message-base lock file. Such a
// name may have been replaced by a symbolic link to a file that only the
// gateway may read, or by a FIFO or device whose open or read waits for
// ever. The checks are made on the opened descriptor, so that a name
// swapped between a look at it and the open cannot slip through.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tanvik {

// Catalogue number of the line that names a file refused by
// openRegularFile: "'%.256s' is a link or not a regular file, left alone".
constexpr int kMsgNotRegularFile = 134;

// Opens `path` with `flags` (O_CLOEXEC is always added) without following
// a symbolic link in its last component and without waiting for a FIFO or
// a device; the open must be a regular file. The descriptor is returned in
// blocking mode. On failure -1 with errno set: ELOOP when the last
// component is a symbolic link, ENODEV when it is anything else but a
// regular file (a FIFO, a directory, a device, a socket), and the system's
// code for every other failure (ENOENT for a missing file).
int openRegularFile(const std::string& path, int flags, mode_t mode = 0);

// True for the errno of a file that openRegularFile refused for its kind.
bool isRefusedFile(int error);

// Logs that `path` was refused for its kind (kMsgNotRegularFile).
void logRefusedFile(const std::string& path);

// For tests: `hook` is called with the path just before each open of
// openRegularFile, standing for another program that swaps the file
// between the gateway's look at it and its open. An empty function ends it.
void setBeforeOpenHook(std::function<void(const std::string&)> hook);

}  // namespace tanvik

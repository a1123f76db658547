// The message-base lock shared by name with the other programs that use the
// message base (the SQUISHSEM setting): a lock file held with flock.
#pragma once

#include <string>

namespace tanvik {

// Creates or opens the lock file and takes the lock, waiting (with the
// console texts "Waiting for semaphore ..." and "clear") while another
// process holds it. Returns the descriptor that holds the lock.
int acquireBaseSemaphore(const std::string& name);

// Releases the lock and closes the descriptor.
void releaseBaseSemaphore(int handle);

}  // namespace tanvik

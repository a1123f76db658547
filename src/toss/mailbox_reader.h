// Cutting a mailbox file into its messages: CRs removed, messages separated
// by runs of SOH bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tanvik {

// Removes every CR byte by moving the rest forward; returns the new length.
size_t removeCarriageReturns(char* buffer, size_t length);

// Calls `message` for every message of `contents` in order: the bytes
// between two runs of SOH bytes, or between a run and the start or end.
// Runs of SOH with nothing between them yield no empty messages. Returns
// the number of messages found.
size_t forEachMailboxMessage(std::string_view contents,
                             const std::function<void(std::string_view)>& message);

// The backup name of a mailbox for BACKUPEXT: the directory stays, and the
// text after the last "." of the file name is replaced by the extension, or
// "." and the extension are appended to a name without a dot. `extension`
// may be given bare ("bak") or as the "*.bak" pattern.
std::string mailboxBackupName(std::string_view fileName, std::string_view extension);

}  // namespace tanvik

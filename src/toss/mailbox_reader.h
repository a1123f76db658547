// Cutting a mailbox file into its messages. Two formats are read: mbox
// (each message after a "From " line) and MMDF (messages between lines of
// SOH bytes), told apart by the first bytes of the file. CRs are removed
// from the whole file first, so CR LF files read like LF files.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tanvik {

enum class MailboxFormat {
    kMmdf,  // also a file of one message without any separator
    kMbox,
};

// The name logged for a format: "mbox" or "MMDF".
const char* mailboxFormatName(MailboxFormat format);

// Takes the bytes of a mailbox file in stretches of any size and hands out
// each message as soon as it is complete, so the results are the same
// however the file is cut into stretches.
//
// mbox: a message starts at a "From " line at the start of the file or
// after an empty line; that line is not part of the message, nor is the
// empty line before it (or the one that ends the file). A line of ">From "
// with any number of ">" loses one ">". Content-Length is not looked at:
// writers and later editors of a mailbox do not keep it true.
//
// MMDF: a line made of SOH bytes alone separates messages; an SOH anywhere
// else is message data. A piece between separators that holds nothing but
// line ends is no message (exim leaves one between every two mails).
class MailboxCutter {
  public:
    using Sink = std::function<void(std::string_view message)>;

    explicit MailboxCutter(Sink sink) : sink_(std::move(sink)) {}
    MailboxCutter(const MailboxCutter&) = delete;
    MailboxCutter& operator=(const MailboxCutter&) = delete;

    void feed(std::string_view bytes);
    // The end of the file: the last message, if any, goes out.
    void finish();

    // Known once the first line (or the end) was seen; MMDF before that.
    MailboxFormat format() const { return format_; }
    // Messages handed out so far.
    size_t found() const { return found_; }

  private:
    void takeLine(bool ended);
    void emit();

    Sink sink_;
    MailboxFormat format_ = MailboxFormat::kMmdf;
    bool formatKnown_ = false;
    bool inMessage_ = false;      // mbox: a "From " line was seen
    bool afterEmptyLine_ = true;  // mbox: the start of the file counts as one
    size_t found_ = 0;
    std::string line_;     // the line being read, CRs left out
    std::string message_;  // the message being gathered
};

// The backup name of a mailbox for BACKUPEXT: the directory stays, and the
// text after the last "." of the file name is replaced by the extension, or
// "." and the extension are appended to a name without a dot. `extension`
// may be given bare ("bak") or as the "*.bak" pattern.
std::string mailboxBackupName(std::string_view fileName, std::string_view extension);

}  // namespace tanvik

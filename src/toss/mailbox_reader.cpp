/*
 * Turns a stream of bytes into messages, one line at a time. feed() gathers a line in line_,
 * takeLine() lets it start, end or extend message_ as the format asks, and emit() passes the
 * result to the sink. The first line settles the format, and the last message goes out only when
 * finish() follows the last feed().
 */
#include "toss/mailbox_reader.h"

#include <algorithm>

namespace tanvik {

namespace {

constexpr char kSoh = '\x01';
constexpr std::string_view kFromLine = "From ";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Appends `bytes` to `out`, leaving out every CR.
void appendWithoutCr(std::string& out, std::string_view bytes) {
    while (!bytes.empty()) {
        size_t cr = bytes.find('\r');
        out.append(bytes.substr(0, cr));
        if (cr == std::string_view::npos) return;
        bytes.remove_prefix(cr + 1);
    }
}

// ">From ", ">>From ", ...: a body line that a writer quoted because it
// would otherwise have started a new message.
bool isQuotedFromLine(std::string_view line) {
    size_t quotes = line.find_first_not_of('>');
    return quotes != 0 && quotes != std::string_view::npos &&
           startsWith(line.substr(quotes), kFromLine);
}

bool isSohLine(std::string_view line) {
    // all_of() is true for an empty range, so without the first test an empty line would count as
    // a separator.
    return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c == kSoh; });
}

bool onlyLineEnds(std::string_view text) {
    return text.find_first_not_of('\n') == std::string_view::npos;
}

}  // namespace

const char* mailboxFormatName(MailboxFormat format) {
    return format == MailboxFormat::kMbox ? "mbox" : "MMDF";
}

void MailboxCutter::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t lf = bytes.find('\n');
        appendWithoutCr(line_, bytes.substr(0, lf));
        // The unfinished line stays in line_ and the next feed() goes on with it.
        if (lf == std::string_view::npos) return;
        takeLine(true);
        bytes.remove_prefix(lf + 1);
    }
}

void MailboxCutter::finish() {
    if (!line_.empty()) takeLine(false);
    formatKnown_ = true;
    if (format_ == MailboxFormat::kMbox) {
        if (!inMessage_) return;
        // The empty line a writer puts after every message.
        if (message_.size() >= 2 && message_.compare(message_.size() - 2, 2, "\n\n") == 0)
            message_.pop_back();
        emit();
        inMessage_ = false;
    } else if (!onlyLineEnds(message_)) {
        emit();
    }
    message_.clear();
}

void MailboxCutter::takeLine(bool ended) {
    if (!formatKnown_) {
        formatKnown_ = true;
        if (startsWith(line_, kFromLine)) format_ = MailboxFormat::kMbox;
    }
    if (format_ == MailboxFormat::kMbox) {
        if (afterEmptyLine_ && startsWith(line_, kFromLine)) {
            if (inMessage_) {
                // Never empty here: afterEmptyLine_ is set again only by an empty line, whose LF
                // was just appended.
                message_.pop_back();  // the empty line before the "From " line
                emit();
            }
            inMessage_ = true;
            // A second "From " line directly below this one is therefore body text.
            afterEmptyLine_ = false;
            line_.clear();
            return;
        }
        afterEmptyLine_ = ended && line_.empty();
        message_.append(isQuotedFromLine(line_) ? std::string_view(line_).substr(1) : line_);
    } else if (isSohLine(line_)) {
        if (!onlyLineEnds(message_)) emit();
        // Drops the line ends of a piece that was not handed out, or they would begin the next
        // message.
        message_.clear();
        line_.clear();
        return;
    } else {
        message_.append(line_);
    }
    if (ended) message_ += '\n';
    line_.clear();
}

void MailboxCutter::emit() {
    ++found_;
    // The view is valid only during the call, as message_ is cleared right after it.
    sink_(message_);
    message_.clear();
}

std::string mailboxBackupName(std::string_view fileName, std::string_view extension) {
    if (extension.substr(0, 2) == "*.") extension.remove_prefix(2);
    size_t slash = fileName.rfind('/');
    size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    size_t dot = fileName.rfind('.');
    std::string result;
    // A dot before nameStart belongs to a directory: "/mail.d/news" with "bak" gives
    // "/mail.d/news.bak".
    if (dot == std::string_view::npos || dot < nameStart) {
        result.assign(fileName);
    } else {
        result.assign(fileName.substr(0, dot));
    }
    result += '.';
    result.append(extension);
    return result;
}

}  // namespace tanvik

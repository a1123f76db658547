// A mailbox file (mbox or MMDF) cut into messages, fed whole and in pieces
// whose sizes the input chooses; every message split into header and body.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "toss/article_split.h"
#include "toss/mailbox_reader.h"

namespace {

struct Cut {
    std::vector<std::string> messages;
    tanvik::MailboxFormat format = tanvik::MailboxFormat::kMmdf;
    size_t found = 0;
};

// `pieceSize` must be at least 1, or the loop would never advance. The callback copies each
// message, so the result does not depend on the cutter's buffers.
Cut cutMailbox(std::string_view contents, size_t pieceSize) {
    Cut cut;
    tanvik::MailboxCutter cutter(
        [&](std::string_view message) { cut.messages.emplace_back(message); });
    for (size_t at = 0; at < contents.size(); at += pieceSize) {
        cutter.feed(contents.substr(at, pieceSize));
    }
    // Ends the input after the last piece; format and count are read only then.
    cutter.finish();
    cut.format = cutter.format();
    cut.found = cutter.found();
    return cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tanvik::fuzz::fuzzFailure;
    tanvik::fuzz::fuzzSetUp();
    std::string_view contents(reinterpret_cast<const char*>(data), size);

    // One more than the size makes a single feed, and keeps the step above zero for an empty
    // input.
    Cut whole = cutMailbox(contents, contents.size() + 1);
    if (whole.found != whole.messages.size()) fuzzFailure("found count differs from messages");
    size_t bytes = 0;
    for (const std::string& message : whole.messages) {
        if (message.find('\r') != std::string::npos) fuzzFailure("CR left in a message");
        bytes += message.size();
        (void)tanvik::splitArticle(message, "mailbox");
    }
    if (bytes > contents.size()) fuzzFailure("messages hold more than the mailbox");

    // The stretches the file arrives in change nothing.
    const size_t pieceSize = size > 0 ? 1 + data[0] % 7 : 1;
    // Pieces are 1 to 7 bytes, so cuts can fall inside a line end or separator: a first byte of
    // 100 gives 100 % 7 + 1 = 3.
    Cut pieces = cutMailbox(contents, pieceSize);
    if (pieces.messages != whole.messages || pieces.format != whole.format)
        fuzzFailure("cutting in pieces gives other messages");

    // Up to 64 raw input bytes serve as the mailbox name. The length is tested first because
    // size() - 4 would wrap around for a shorter result.
    std::string name = tanvik::mailboxBackupName(contents.substr(0, 64), "*.bak");
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".bak") != 0)
        fuzzFailure("backup name without its extension");
    return 0;
}

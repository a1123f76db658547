// A mailbox file: CRs taken out, cut into messages at runs of SOH bytes, and
// every message split into header and body.
#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "toss/article_split.h"
#include "toss/mailbox_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tanvik::fuzz::fuzzFailure;
    tanvik::fuzz::fuzzSetUp();
    std::string contents(reinterpret_cast<const char*>(data), size);
    size_t carriageReturns =
        static_cast<size_t>(std::count(contents.begin(), contents.end(), '\r'));
    contents.resize(tanvik::removeCarriageReturns(contents.data(), contents.size()));
    if (contents.size() != size - carriageReturns || contents.find('\r') != std::string::npos)
        fuzzFailure("carriage returns not removed exactly");

    size_t calls = 0, bytes = 0;
    size_t found = tanvik::forEachMailboxMessage(contents, [&](std::string_view message) {
        ++calls;
        bytes += message.size();
        if (message.empty() || message.find('\x01') != std::string_view::npos)
            fuzzFailure("empty message or SOH inside a message");
        if (message.data() < contents.data() ||
            message.data() + message.size() > contents.data() + contents.size())
            fuzzFailure("message outside the mailbox");
        (void)tanvik::splitArticle(message, "mailbox");
    });
    size_t soh = static_cast<size_t>(std::count(contents.begin(), contents.end(), '\x01'));
    if (found != calls || bytes + soh != contents.size())
        fuzzFailure("messages and separators do not add up to the mailbox");

    std::string name = tanvik::mailboxBackupName(std::string_view(contents).substr(0, 64), "*.bak");
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".bak") != 0)
        fuzzFailure("backup name without its extension");
    return 0;
}

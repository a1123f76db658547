// Reads articles and mails back with an independent decoder: python3's
// email package with its default policy, which decodes encoded words and
// body charsets the way a news or mail reader does. Used to show that what
// SCAN writes in a charset reads as the text the FidoNet author wrote.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace tanvik::test {

// The messages come in one after another, each ended by a NUL byte. For
// each, lines "KEY HEX" with the UTF-8 of what the parser made of it (HEX
// empty when there is none), then "--".
inline const char* const kMimeDecoder = R"(
import sys
from email import message_from_bytes, policy
def out(key, value):
    print(key, ("" if value is None else str(value)).encode("utf-8").hex())
for raw in sys.stdin.buffer.read().split(b"\0")[:-1]:
    msg = message_from_bytes(raw, policy=policy.default)
    out("subject", msg["Subject"])
    for name in ("From", "To", "Cc"):
        h = msg[name]
        if h is not None:
            out(name.lower() + "-names", "|".join(a.display_name for a in h.addresses))
            out(name.lower() + "-addresses", "|".join(a.addr_spec for a in h.addresses))
    for name in ("X-Comment-To", "Organization", "X-Newsreader", "X-Mailer"):
        out(name.lower(), msg[name])
    out("charset", msg.get_content_charset())
    out("body", msg.get_content())
    defects = sum(len(msg[k].defects) for k in msg.keys() if hasattr(msg[k], "defects"))
    out("defects", defects + len(msg.defects))
    print("--")
)";

inline int hexDigit(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// What the decoder made of each of `messages`, by key; the first map holds
// "error" with python's error output when it failed.
inline std::vector<std::map<std::string, std::string>> decodeMessages(
    const std::vector<std::string>& messages) {
    std::vector<std::map<std::string, std::string>> decoded;
    for (const std::vector<std::string>& part : pythonLinesPerMessage(kMimeDecoder, messages)) {
        std::map<std::string, std::string>& fields = decoded.emplace_back();
        for (const std::string& line : part) {
            if (line.starts_with("python3 failed: ")) {
                fields["error"] = line;
                continue;
            }
            size_t blank = line.find(' ');
            std::string value;
            for (size_t i = blank + 1; i + 1 < line.size(); i += 2) {
                value += static_cast<char>(hexDigit(line[i]) * 16 + hexDigit(line[i + 1]));
            }
            fields[line.substr(0, blank)] = value;
        }
    }
    return decoded;
}

// The header block of `message` (up to the empty line) breaks none of the
// rules for encoded words: no line over 76 characters, no encoded word over
// 75, no empty or blank-only line. Returns what is wrong, empty when all is
// well.
inline std::string headerFaults(const std::string& message) {
    std::string faults;
    size_t end = message.find("\n\n");
    size_t pos = 0;
    while (pos < end) {
        size_t lf = message.find('\n', pos);
        std::string line = message.substr(pos, lf - pos);
        pos = lf + 1;
        bool encoded = line.find("=?") != std::string::npos;
        if (encoded && line.size() > 76) faults += "long line: " + line + "\n";
        if (line.find_first_not_of(" \t") == std::string::npos) faults += "blank line\n";
        for (size_t at = line.find("=?"); at != std::string::npos; at = line.find("=?", at + 2)) {
            size_t close = line.find("?=", line.find('?', line.find('?', at + 2) + 1) + 1);
            if (close == std::string::npos) break;
            if (close + 2 - at > 75) faults += "long word in: " + line + "\n";
            at = close;
        }
    }
    return faults;
}

}  // namespace tanvik::test

// Reads the address headers of a mail or article with an independent
// parser: python3's email package with its default (RFC 5322) policy. Used
// to show that a FidoNet name in a header comment never reads as another
// address, whatever our own code believes it wrote.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace tanvik::test {

// The messages come in one after another, each ended by a NUL byte. For
// each, a line "headers LIST" names every header line, then one line per
// address header the parser found (From, Reply-To, To, Cc, Bcc, in this
// order), "NAME COUNT ADDRESSES COMMENTS DEFECTS" with the lists in JSON:
// the bare address (local part@domain) of each address, the content of
// each top-level comment (quoted pairs undone), and the number of defects
// the parser noted; a line "--" ends the message's part.
inline const char* const kAddressParser = R"(
import json, sys
from email import message_from_bytes, policy
def comments(token, found):
    if getattr(token, "token_type", None) == "comment":
        found.append(token.content)
    elif isinstance(token, list):
        for t in token:
            comments(t, found)
    return found
for raw in sys.stdin.buffer.read().split(b"\0")[:-1]:
    msg = message_from_bytes(raw, policy=policy.default)
    print("headers", json.dumps(list(msg.keys())))
    for name in ("From", "Reply-To", "To", "Cc", "Bcc"):
        h = msg[name]
        if h is None:
            continue
        print(name, len(h.addresses), json.dumps([a.addr_spec for a in h.addresses]),
              json.dumps(comments(h._parse_tree, [])), len(h.defects))
    print("--")
)";

// Whether python3 can be run here.
inline bool havePython() {
    static const bool have =
        runProgram({"python3", "-c", "import email.headerregistry"}, "/").exitCode == 0;
    return have;
}

// The parser's lines for each of `messages` (LF line ends, no NUL), in
// one run of python3; when it fails, its error output in the first.
inline std::vector<std::vector<std::string>> parseAddressHeaders(
    const std::vector<std::string>& messages) {
    return pythonLinesPerMessage(kAddressParser, messages);
}

// `text` as a JSON string, as python's json.dumps writes an ASCII one.
inline std::string jsonQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned char>(c));
            out += u;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The line the parser gives for a header `name` that holds exactly the
// address `address` with the comment `comment` and no defect.
inline std::string oneAddressLine(const std::string& name, const std::string& address,
                                  const std::string& comment) {
    return name + " 1 [" + jsonQuoted(address) + "] [" + jsonQuoted(comment) + "] 0";
}

}  // namespace tanvik::test

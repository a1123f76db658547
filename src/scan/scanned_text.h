// What the two outbound conversions (echomail to news, netmail to mail)
// share: the preparation of a text just read from an area, the body
// conversion into LF lines with wrapping, header values made safe, the
// author's USER entry, and the hand-over to the outside program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/gateway_config.h"
#include "msgbase/msg_header.h"

namespace tanvik {

// The text ends at its first NUL (trailing NULs, and whatever a stored
// length that lies puts after them, are dropped); a CR is appended when the
// text is empty or does not end with one. Kludge lines that follow a CR are
// taken out of the text and appended, in order, to the control information
// (whose own trailing NULs are dropped first); every LF and soft return
// (0x8D) is removed. A kludge line at the very start of the text stays.
// With `keepSoftReturns` (a charset is in force, in which 0x8D may be a
// character) the 0x8D bytes stay for the conversion to judge.
void prepareScannedText(std::string& text, std::string& control, bool keepSoftReturns = false);

// The line structure both the gate check and the article conversion read
// the trailer from: every LF and soft return removed, and every kludge line
// that follows a CR taken out (from that CR up to the next CR, or to the end
// when none follows), appended to `kept` when given. A kludge line at the
// very start of the text stays. With `keepSoftReturns` only LFs go.
void takeOutKludgeLines(std::string& text, std::string* kept, bool keepSoftReturns = false);

// Where the trailer's origin line begins: the CR before the last
// " * Origin:" line of `text`, npos when there is none. The originating
// system writes the origin line after the author's text, so an origin line
// further up is text the author wrote, whoever's address it names.
size_t trailerOriginAt(std::string_view text);

// The tear line of the trailer: the CR before the "--- " line that stands
// directly before the origin line at `origin`, with only empty lines between;
// with `origin` npos, the last line of the text that only empty lines
// follow. npos when that line is no tear line: a "--- " line with more text
// after it ("--- snip ---") is the author's text.
size_t tearLineBefore(std::string_view text, size_t origin);

// Where the body before the tear line at `tear` ends: through the CR that
// begins the tear line, less the one empty line that separates the text
// from the tear line (the gateway's own trailer writes it after a body that
// ends with a line end), so that a crossing adds no empty line. `start` is
// where the body begins; the result is never before it.
size_t bodyEndBeforeTear(std::string_view text, size_t start, size_t tear);

// Appends the empty line that separates header and body, then the body with
// each CR turned into LF and lines longer than `lineLength` broken at the
// last blank or TAB (or hard when there is none). A body that begins with
// CR gives that CR as the separator. Returns the number of body lines
// (meaningful when counting; the netmail conversion does not count). With
// `utf8` a line cut hard never ends inside a UTF-8 character.
int32_t convertBodyLines(std::string_view body, std::string& out, int32_t lineLength,
                         bool utf8 = false);

// Step one of both conversions: each text field of the header ends at its
// last byte at the latest, and trailing blanks, TABs, CRs and LFs are cut off
// in the header itself, so that the made-up Message-ID and the header written
// back see them without. Leading blanks stay in the header; the header lines
// use trimBlanks of the fields.
void trimHeaderFields(MsgHeader& header);

// A header value as it goes out: every byte below 0x20 becomes a blank, so
// that text from a FidoNet user cannot add header lines of its own. Bytes
// from 0x80 up stay.
std::string headerValue(std::string_view text);

// The first USER entry whose address equals `address` in all four parts.
const UserEntry* findUserEntry(const GatewayConfig& config, const FtnAddress& address);

// The author's full name: the USER entry's real name with FORCEREALNAME,
// else the trimmed sender name; made safe with headerValue.
std::string fullNameOf(const GatewayConfig& config, const UserEntry& user, const MsgHeader& header);

// A name as the content of a header comment: each "(", ")" and "\" gets a
// backslash in front (an RFC 5322 quoted pair), so that the name can
// neither close the comment nor open a nested one, and a mail reader finds
// no second address in it; control bytes become blanks (headerValue).
std::string commentText(std::string_view name);

// "uucpName@SITE (full name)", the full name as commentText.
std::string fromLine(const GatewayConfig& config, const UserEntry& user, std::string_view fullName);
std::string fromLine(const GatewayConfig& config, const UserEntry& user, const MsgHeader& header);

// The MIME name of the character set that a message's CHRS kludge names
// ("LATIN-1 2" -> "ISO-8859-1", "CP437 2" -> "IBM437"), or "unknown-8bit"
// when it names none.
std::string mimeCharset(std::string_view control);

// A header value as news servers take it: unchanged when it is ASCII or
// valid UTF-8; otherwise RFC 2047 encoded words in `charset`, since a server
// refuses raw 8-bit bytes of another character set in a header. The words
// hold no parentheses or quotes, so they may stand inside a comment.
std::string encodeHeaderText(std::string_view value, std::string_view charset);

// How handing an article or a mail over (INEWS, the news server, RMAIL) ended.
enum class HandOver {
    kSent,      // taken: the program exited 0, the server accepted it or had it already
    kNotSent,   // never handed over: no USER entry, or a dupe (logged)
    kRefused,   // refused for good, with the reason (logged): not retried
    kDeferred,  // not taken now (the program could not run, or said try later): retried
};

}  // namespace tanvik

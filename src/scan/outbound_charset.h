// The character sets a scanned message crosses between when a charset is in
// force for its area (CHARSET, AREACHARSET): the one its text is written in
// and the one the article or mail goes out in (NEWSCHARSET), and what the
// two conversions make of the text and the header values on the way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/gateway_config.h"
#include "mime/charset_conversion.h"
#include "mime/encoded_words.h"

namespace tanvik {

struct OutboundCharset {
    FidoCharset text;         // what the message is written in
    std::string_view output;  // MIME name of what the article or mail is written in
};

// The charsets of a message in the area tagged `areaTag` with control
// information `control`: the text's is the one its CHRS kludge names (else
// CHARSET, else CODEPAGE; the level ignored), else the area's; an unknown
// name counts as the area's and is logged once per run. The output is
// NEWSCHARSET, or with PASSTHRU the text's own. None when no charset is in
// force for the area: then the bytes cross as they always did.
std::optional<OutboundCharset> outboundCharset(const GatewayConfig& config,
                                               std::string_view areaTag, std::string_view control);

// True when the message with stored text `text` and control information
// `control` (as read from the area: kludge lines may still stand in the
// text) is in a charset in force in which byte 0x8D is a character, so that
// the text is read with it; false when 0x8D is a soft return, to be dropped.
bool softReturnsAreText(const GatewayConfig& config, std::string_view areaTag,
                        std::string_view text, std::string_view control);

// `text` without FidoNet soft returns (byte 0x8D) where `charset` has no
// character there (the Latin sets, CP1252, ASCII); in CP866 it is a letter,
// in UTF-8 part of one, and stays.
std::string dropSoftReturns(std::string_view text, const FidoCharset& charset);

// The message text in the output charset, soft returns dropped first.
std::string outboundText(std::string_view text, const OutboundCharset& charset);

// Appends the header line "Name: value" with `value` (bytes of the text's
// charset) converted: a value that is ASCII then goes out as it is, as it
// always did; any other as RFC 2047 encoded words for `place`, the line
// folded at 76 characters. Control bytes become blanks either way.
void addOutboundHeader(std::string& out, std::string_view name, std::string_view value,
                       const OutboundCharset& charset, WordPlace place);

// Appends "From: " (or another `name`) with the author: "address (Name)" as
// always when the converted name is ASCII; a name beyond ASCII as encoded
// words in a phrase before "<address>", since mail and news readers take
// the display name from a phrase and not from a comment.
void addOutboundFrom(std::string& out, std::string_view name, std::string_view address,
                     std::string_view fullName, const OutboundCharset& charset);

// Appends an address list header (To, Cc, Bcc) whose names may hold text
// beyond ASCII: each run of words outside addresses, quotes and comments
// becomes encoded words for a phrase, a comment's content encoded words for
// a comment, a quoted string's content encoded words for a phrase; the
// addresses stay as they are. ASCII lists go out unchanged.
void addOutboundAddressList(std::string& out, std::string_view name, std::string_view value,
                            const OutboundCharset& charset);

// Appends MIME-Version, Content-Type (text/plain with the output charset)
// and Content-Transfer-Encoding: 8bit when the converted body `body` holds a
// byte at or above 0x80; nothing for an ASCII body.
void addMimeHeaders(std::string& out, std::string_view body, const OutboundCharset& charset);

}  // namespace tanvik

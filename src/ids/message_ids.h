// The mapping between FidoNet message-ids (MSGID and REPLY kludge values)
// and RFC Message-IDs, in both directions, with the ids made up for messages
// that carry none and the per-destination serials of imported messages.
//
// An id that leaves through the gateway comes back as the same id: an RFC
// Message-ID that was imported is exported unchanged, and a FidoNet MSGID
// exported as "<MSGID...@domain>" is imported as the same MSGID value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "msgbase/msg_header.h"

namespace tanvik {

// The domain behind ids made up for messages from zones 1 to 6 (0 included).
// Other gateways put the same domain behind ids made this way, so one
// FidoNet message gets the same Message-ID whichever gateway exports it.
inline constexpr std::string_view kGatewayIdDomain = "fidonet.org";

// What an imported message carries where its serial goes until the
// destination area is known.
inline constexpr std::string_view kSerialPlaceholder = "XXXXXXXX";

// Writes arbitrary bytes with characters safe in the local part of a
// Message-ID: blank -> "_", specials, controls and bytes >= 0x7F -> "=XX".
std::string encodeIdText(std::string_view source);

// Undoes encodeIdText.
std::string decodeIdText(std::string_view text);

// The domain for an id made up for a message: kGatewayIdDomain for zones up
// to 6, else the SITE setting.
std::string_view idDomainFor(const MsgHeader& header, std::string_view site);

// A MSGID or REPLY value (beginning with its blank) as a Message-ID.
std::string msgidToMessageId(std::string_view value, const MsgHeader& header,
                             std::string_view site);

// The Message-ID made up for a message with neither MSGID nor ORIGID.
std::string makeNoMsgidId(const MsgHeader& header, std::string_view site);

// The value of the first kludge SOH keyword ": " in the control information,
// up to the next SOH (or NUL, or the end). With `fromBlank` the value begins
// with the blank after the colon (MSGID, REPLY), else after it (ORIGID,
// ORIGREF). None when the keyword is missing or lacks the blank.
std::optional<std::string_view> findKludgeValue(std::string_view control, std::string_view keyword,
                                                bool fromBlank);

// The Message-ID of an outgoing message: from MSGID, else ORIGID, else made up.
std::string messageIdOf(const MsgHeader& header, std::string_view control, std::string_view site);

// The reference of an outgoing message: from REPLY, else ORIGREF, else none.
std::optional<std::string> referencesOf(const MsgHeader& header, std::string_view control,
                                        std::string_view site);

// A MSGID or REPLY value made from an imported id.
struct MsgidValue {
    std::string value;               // begins with a blank
    std::optional<size_t> serialAt;  // the blank before the placeholder, or none
};

// Converts an imported id ("<" through ">") into a MSGID/REPLY value; none
// for an id of the made-up no-MSGID form. A made-up "<MSGID...@...>" id is
// decoded back into its MSGID value only when that holds no byte below 0x20
// and no 0x7F; else it is converted like any other id, with a placeholder.
std::optional<MsgidValue> messageIdToMsgid(std::string_view messageId);

// CRC-32 over the id, continued over the newsgroup's name in upper case when
// one is given.
uint32_t idSerial(std::string_view messageId, std::optional<std::string_view> newsgroup);

// A serial as eight lower-case hexadecimal digits.
std::string serialText(uint32_t serial);

}  // namespace tanvik

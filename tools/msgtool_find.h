// msgtool find: which messages of the gateway's areas carry a message-id.
#pragma once

#include <string>
#include <string_view>

#include "msgbase/msg_header.h"

namespace tanvik {

// Whether a message carries `id`: as the Message-ID that SCAN gives it (from
// its MSGID, else its ORIGID, else the id made up from its header), as its
// ORIGID, or as its MSGID value in FidoNet form ("2:240/5832 1a2b3c4d").
// RFC ids match with or without their angle brackets. `header` is the
// message's header as read; `site` is the SITE setting.
bool messageCarriesId(MsgHeader header, std::string_view control, std::string_view id,
                      std::string_view site);

// Searches every area of the Squish configuration that the gateway
// configuration `configFile` names, printing "AREA N" (the area's path and
// the message number) for each message that carries `id`. Returns 0 when
// one was found, 1 when none was, 2 when none was but an area or message
// could not be read (each said on standard error).
int findMessageId(const std::string& configFile, const std::string& id);

}  // namespace tanvik

// Catalogue numbers of the messages the inbound conversion logs.
#pragma once

namespace tanvik {

constexpr int kMsgInvalidMessageHeader = 51;  // '%.256s' file name
constexpr int kMsgWithoutNewsgroup = 57;
constexpr int kMsgWithoutSender = 58;
constexpr int kMsgWithoutDate = 59;
constexpr int kMsgInvalidDate = 60;  // '%.256s' Date value
constexpr int kMsgWithoutSubject = 61;
constexpr int kMsgWithoutId = 62;
constexpr int kMsgInvalidId = 63;          // '%.256s' Message-ID value
constexpr int kMsgInvalidReferences = 64;  // '%.256s' References value
constexpr int kMsgTooOld = 65;             // %u days
constexpr int kMsgUnknownNewsgroups = 66;  // '%.256s' Newsgroups value
constexpr int kMsgNullBytes = 67;
constexpr int kMsgCannotOpenArea = 68;       // '%.256s' area path
constexpr int kMsgCannotWriteMessage = 69;   // '%.256s' area path
constexpr int kMsgCannotDeleteMessage = 79;  // %d number, '%.256s' area path
constexpr int kMsgDupeMessage = 102;         // '%.256s' Message-ID

}  // namespace tanvik

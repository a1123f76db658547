// The message API: the only way the gateway reaches the message base.
// Areas are Squish (NAME.sqd/NAME.sqi) or *.MSG (a directory of N.msg).
// Message numbers and uids are 32-bit unsigned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/msg_header.h"

namespace tanvik {

class Area;
class Message;
using AreaHandle = Area*;
using MessageHandle = Message*;

// OpenArea modes and types. kOpenCreate makes a missing area, but only in a
// directory that exists: it never creates directories above the area.
constexpr int kOpenExisting = 0;
constexpr int kOpenCreate = 2;
constexpr int kTypeSdm = 1;     // *.MSG
constexpr int kTypeSquish = 2;  // Squish
constexpr int kTypeEcho = 0x80;

// OpenMessage modes.
constexpr int kMsgCreate = 0;
constexpr int kMsgRead = 1;
constexpr int kMsgReadWrite = 3;

// LastError values.
constexpr int kErrNone = 0;
constexpr int kErrBadArgument = 1;  // bad handle, mode, number or length
constexpr int kErrFile = 2;         // a system call failed (missing file, no space, ...)
constexpr int kErrCorrupt = 3;      // the area's files contradict themselves
constexpr int kErrBusy = 4;         // another program holds the area's lock
constexpr int kErrNoSuchMessage = 5;
constexpr int kErrFull = 6;  // the format cannot hold another message

// UidToMessageNumber rounding: exact only; the highest message whose uid is
// at most the given one; the lowest message whose uid is at least it.
constexpr int kRoundExact = 0;
constexpr int kRoundPrevious = 1;
constexpr int kRoundNext = 2;

constexpr uint32_t kUnreadable = 0xFFFFFFFFu;

int OpenApi();
void CloseApi();

AreaHandle OpenArea(const std::string& path, int mode, int type);
// True when OpenArea made the area (it did not exist before).
bool areaCreated(AreaHandle area);
int LockArea(AreaHandle area);
int SetAreaLimits(AreaHandle area, uint32_t maxMessages, uint32_t skipMessages,
                  uint32_t maxAgeDays);
uint32_t messageCount(AreaHandle area);
uint32_t highestMessage(AreaHandle area);  // kUnreadable when the area cannot be read
// The uid the next new message will get (0 when unknown).
uint32_t nextUid(AreaHandle area);
uint32_t GetHighWater(AreaHandle area);
int SetHighWater(AreaHandle area, uint32_t number);
uint32_t MessageNumberToUid(AreaHandle area, uint32_t number);
uint32_t UidToMessageNumber(AreaHandle area, uint32_t uid, int rounding);
MessageHandle OpenMessage(AreaHandle area, int mode, uint32_t number);
int LastError();
// One line describing the last error (area path and what was wrong), or "".
const std::string& LastErrorText();
int32_t GetTextLength(MessageHandle msg);
int32_t GetControlLength(MessageHandle msg);
int32_t ReadMessage(MessageHandle msg, MsgHeader* header, uint32_t textOffset, uint32_t textBytes,
                    char* text, uint32_t controlBytes, char* control);
int WriteMessage(MessageHandle msg, int append, const MsgHeader* header, const char* text,
                 uint32_t textLength, uint32_t totalTextLength, uint32_t controlLength,
                 const char* control);
int KillMessage(AreaHandle area, uint32_t number);
// Deletes the messages with these uids in one go (in a Squish area one pass
// over the chains and the index); uids no longer in the area are passed
// over. 0 when all went.
int KillMessages(AreaHandle area, const std::vector<uint32_t>& uids);
// True when the area at `path` (type as for OpenArea) was left in the
// middle of a deletion by a killed program: opening and locking it repairs
// it. One read of a Squish base header; false for *.MSG areas, whose
// messages are deleted a file at a time.
bool deletionInterrupted(const std::string& path, int type);
// How many areas were found damaged and repaired since the program started.
size_t areasRepaired();
int CloseMessage(MessageHandle msg);
int CloseArea(AreaHandle area);
// Puts every message written to the area so far on disk; 0 when done. The
// toss calls it before it removes the file the messages came from.
int FlushArea(AreaHandle area);

// From now on, messages written to any area (also to areas opened later) are
// held: they are written, but other programs do not see them, until
// commitNewMessages adds them to their areas all at once. A mailbox is tossed
// this way, so that a run killed in the middle leaves none of its mails
// behind. Areas closed before the commit lose their held messages.
void holdNewMessages();
// Adds every held message to its area and ends holding; 0 when all went in
// (an area that failed has lost its held messages, LastErrorText says why).
int commitNewMessages();
// Takes back the newest message this program wrote to the area (held or not)
// that it has not taken back yet: a message whose article could not be
// written everywhere leaves nothing behind. 0 when done.
int dropNewMessage(AreaHandle area);
// How many messages this program wrote to the area (held or not) and has not
// taken back.
uint32_t newMessageCount(AreaHandle area);

}  // namespace tanvik

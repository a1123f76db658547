// Reading every message of an area opened from fuzzed files, as the scan
// and msgtool do, then adding one message and reading it back.
#pragma once

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "msgbase/msgapi.h"

namespace tanvik::fuzz {

// Reads every message (at most the first 2,000) in stretches; `fileBytes`
// is the size of the area's files together, which no message can exceed.
inline void readEveryMessage(AreaHandle area, uint64_t fileBytes) {
    uint32_t count = messageCount(area);
    (void)highestMessage(area);
    (void)GetHighWater(area);
    (void)nextUid(area);
    std::vector<char> stretch(4096);
    for (uint32_t n = 1; n <= count && n <= 2000; ++n) {
        uint32_t uid = MessageNumberToUid(area, n);
        (void)UidToMessageNumber(area, uid, kRoundExact);
        (void)UidToMessageNumber(area, uid, kRoundPrevious);
        (void)UidToMessageNumber(area, uid + 1, kRoundNext);
        MessageHandle msg = OpenMessage(area, kMsgRead, n);
        if (msg == nullptr) continue;
        int32_t textLength = GetTextLength(msg);
        int32_t controlLength = GetControlLength(msg);
        if (textLength >= 0 && controlLength >= 0) {
            // A length beyond the files would make a caller allocate for data
            // that is not there.
            if (static_cast<uint64_t>(textLength) + static_cast<uint64_t>(controlLength) >
                fileBytes)
                fuzzFailure("message lengths beyond the area's files");
            std::string control(static_cast<size_t>(controlLength), '\0');
            MsgHeader header;
            int32_t got = ReadMessage(msg, &header, 0, 0, nullptr,
                                      static_cast<uint32_t>(controlLength), control.data());
            for (uint32_t offset = 0; got >= 0 && offset < static_cast<uint32_t>(textLength);
                 offset += static_cast<uint32_t>(stretch.size())) {
                got = ReadMessage(msg, nullptr, offset, static_cast<uint32_t>(stretch.size()),
                                  stretch.data(), 0, nullptr);
                if (got > static_cast<int32_t>(stretch.size()))
                    fuzzFailure("read more text than asked for");
            }
        }
        CloseMessage(msg);
    }
}

// Appends a message and reads it back whole; the area may refuse the write
// (a corrupt area), but a write it reports as done must read back as written.
inline void appendAndReadBack(AreaHandle area) {
    static const std::string control = "\x01MSGID: 2:240/5832 12345678\x01PID: fuzz";
    static const std::string text = "A line of text.\rAnother line.\r";
    if (LockArea(area) != 0) return;
    MessageHandle msg = OpenMessage(area, kMsgCreate, 0);
    if (msg == nullptr) return;
    MsgHeader header;
    setHeaderText(header.fromName, "Fuzz Writer");
    setHeaderText(header.subject, "appended");
    int rc = WriteMessage(msg, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
                          static_cast<uint32_t>(text.size()), static_cast<uint32_t>(control.size()),
                          control.data());
    if (CloseMessage(msg) != 0 || rc != 0) return;
    uint32_t number = messageCount(area);
    MessageHandle back = OpenMessage(area, kMsgRead, number);
    if (back == nullptr) fuzzFailure("the message just written cannot be opened");
    std::string readText(text.size() + 16, '\0');
    MsgHeader readHeader;
    int32_t got = ReadMessage(back, &readHeader, 0, static_cast<uint32_t>(readText.size()),
                              readText.data(), 0, nullptr);
    CloseMessage(back);
    readText.resize(got < 0 ? 0 : static_cast<size_t>(got));
    while (!readText.empty() && readText.back() == '\0') readText.pop_back();
    if (readText != text || std::string(readHeader.fromName) != "Fuzz Writer")
        fuzzFailure("the message just written reads back differently");
}

}  // namespace tanvik::fuzz

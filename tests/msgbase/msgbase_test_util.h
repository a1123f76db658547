// Helpers for the message-base tests: whole messages through the API.
#pragma once

#include <string>

#include "msgbase/msgapi.h"

namespace tanvik::test {

struct WholeMessage {
    bool ok = false;
    MsgHeader header;
    std::string control;
    std::string text;
};

// Reads message `number` with its lengths asked first, as the scan does.
WholeMessage readWhole(AreaHandle area, uint32_t number);

// A header with the given names and subject, zero elsewhere.
MsgHeader makeHeader(const std::string& from, const std::string& to, const std::string& subject);

// Writes a new message in one call; returns its number or 0.
uint32_t appendMessage(AreaHandle area, const MsgHeader& header, const std::string& control,
                       const std::string& text);

// Copies the fixture areas into `dir` (ref.sqd, ref.sqi, refmsg/), writable.
void copyFixtures(const std::string& dir);

bool makeDirs(const std::string& path);

// Bytes shown as the fixture listing shows them (^A, \\, \^, \xNN).
std::string renderBytes(const std::string& bytes);

}  // namespace tanvik::test

// Squish areas damaged the ways a kill, a lost write or a careless program
// damages them, for the repair tests (engine and msgtool): each case says
// which messages a repair must keep.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tanvik::test {

// Six messages, uids 1..6, each with the text textOf(uid), written through
// the engine; returns the frame offsets of messages 1..6.
std::vector<uint32_t> makeSixMessageArea(const std::string& path);
std::string textOf(uint32_t uid);

// The raw files of an area, changed in memory and written back.
struct RawArea {
    std::string sqd, sqi;
    uint32_t get32(const std::string& bytes, size_t at) const;
    void put32(std::string& bytes, size_t at, uint32_t value);
    void put16(std::string& bytes, size_t at, uint16_t value);
};
RawArea loadRaw(const std::string& path);
void saveRaw(const std::string& path, const RawArea& raw);

struct DamageCase {
    const char* name;
    std::function<void(RawArea&, const std::vector<uint32_t>& frames)> damage;
    std::vector<uint32_t> keptUids;  // the uids the repaired area holds, in order
};
const std::vector<DamageCase>& damageCases();
// The six-message area at `path`, damaged as the case says.
void makeDamagedArea(const std::string& path, const DamageCase& c);

// The uids and texts of the area's messages in message order, read through
// the engine; "" for the text of a message that cannot be read.
struct KeptMessage {
    uint32_t uid;
    std::string text;
    bool operator==(const KeptMessage&) const = default;
};
std::vector<KeptMessage> readMessages(const std::string& path);
std::vector<KeptMessage> expectedMessages(const std::vector<uint32_t>& uids);

}  // namespace tanvik::test

// Helpers for the dupe-check tests: building store and index bytes by hand,
// ids with a chosen CRC, and reading the files back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dupe/dupe_files.h"
#include "log/log.h"
#include "test_support.h"

namespace tanvik::test {

// Captures the console with every warning shown, and nothing from setting the level.
struct Logged : CapturedConsole {
    Logged() {
        setWarningLevel(2);
        err.clear();
    }
};

std::string idRecord(std::string_view id);
std::string timeMarkRecord(uint32_t seconds);
std::string indexBytes(const std::vector<IndexEntry>& entries);
std::vector<IndexEntry> parseIndex(const std::string& bytes);

// `prefix` followed by four bytes chosen so that the CRC of the whole is `crc`.
std::string idWithCrc(std::string_view prefix, uint32_t crc);

struct StoreRecord {
    uint64_t offset;
    uint8_t type;
    std::string data;
};
// Splits store bytes into records; stops at a partial record.
std::vector<StoreRecord> parseStore(const std::string& bytes);

// Checks that the index is sorted by CRC and that each entry points at a
// message-id record of the store whose CRC it carries; returns "" or what
// is wrong.
std::string indexProblems(const std::string& store, const std::string& index);

// The ids that the index entries point at, in index order.
std::vector<std::string> indexedIds(const std::string& store, const std::string& index);

}  // namespace tanvik::test

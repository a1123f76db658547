/*
 * Builds store and index files as plain bytes and takes them apart again without the reading and
 * writing code under test; only the CRC comes from the program, through dupeCrc. Tests make their
 * input with the record and index builders, run the program, and then split the resulting files or
 * let indexProblems compare the index with its store.
 */
#include "dupe_test_util.h"

#include <array>
#include <cstring>

#include "support/crc32.h"

namespace tanvik::test {

namespace {

// Table of the reflected CRC-32, one entry per byte value. The top bytes of its 256 entries all
// differ, which lets idWithCrc find exactly one index per step.
std::array<uint32_t, 256> crcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

void putLe32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
}

// The caller makes sure that four bytes are there, beginning at `at`.
uint32_t getLe32(const std::string& in, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
    return v;
}

}  // namespace

// The id must be at most 255 bytes: its length goes into one byte and the id is not cut here.
std::string idRecord(std::string_view id) {
    std::string out;
    out += '\x01';
    out += static_cast<char>(id.size());
    out += id;
    return out;
}

std::string timeMarkRecord(uint32_t seconds) {
    std::string out("\x02\x04", 2);
    putLe32(out, seconds);
    return out;
}

std::string indexBytes(const std::vector<IndexEntry>& entries) {
    std::string out;
    for (const IndexEntry& e : entries) {
        putLe32(out, e.crc);
        putLe32(out, e.offset);
    }
    return out;
}

std::vector<IndexEntry> parseIndex(const std::string& bytes) {
    std::vector<IndexEntry> out;
    // Bytes after the last whole entry are ignored, so 12 bytes give one entry.
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        out.push_back({getLe32(bytes, at), getLe32(bytes, at + 4)});
    }
    return out;
}

// CRC-32 is affine in its input: working back from the wanted register
// value fixes the table index of each of the last four steps, and running
// forward from the prefix then gives the four bytes.
std::string idWithCrc(std::string_view prefix, uint32_t crc) {
    static const std::array<uint32_t, 256> table = crcTable();
    uint8_t index[4];
    uint32_t wanted = ~crc;
    for (int k = 3; k >= 0; --k) {
        for (uint32_t i = 0; i < 256; ++i) {
            // A forward step shifts the register right by 8, so its new top byte comes from the
            // table entry alone.
            if ((table[i] >> 24) == (wanted >> 24)) {
                index[k] = static_cast<uint8_t>(i);
                break;
            }
        }
        // Undoes one step. The lowest byte of the earlier value stays unknown, which leaves just
        // enough known bytes for four steps.
        wanted = (wanted ^ table[index[k]]) << 8;
    }
    uint32_t state = ~dupeCrc(prefix.data(), prefix.size());
    std::string out(prefix);
    for (int k = 0; k < 4; ++k) {
        // The step looks up the low byte of state ^ input, so this input byte selects the wanted
        // index.
        out += static_cast<char>((state ^ index[k]) & 0xFF);
        state = table[index[k]] ^ (state >> 8);
    }
    return out;
}

std::vector<StoreRecord> parseStore(const std::string& bytes) {
    std::vector<StoreRecord> out;
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
        size_t length = static_cast<uint8_t>(bytes[at + 1]);
        if (at + 2 + length > bytes.size()) break;
        out.push_back({at, static_cast<uint8_t>(bytes[at]), bytes.substr(at + 2, length)});
        at += 2 + length;
    }
    return out;
}

// An empty index passes with any store, so callers check the size as well. Equal CRCs may stand
// side by side.
std::string indexProblems(const std::string& store, const std::string& index) {
    if (index.size() % 8 != 0) return "index size not a multiple of 8";
    auto entries = parseIndex(index);
    for (size_t i = 0; i < entries.size(); ++i) {
        const IndexEntry& e = entries[i];
        if (i > 0 && entries[i - 1].crc > e.crc) return "unsorted at " + std::to_string(i);
        if (e.offset + 2 > store.size()) return "offset past end at " + std::to_string(i);
        if (store[e.offset] != '\x01') return "entry not at an id record at " + std::to_string(i);
        size_t length = static_cast<uint8_t>(store[e.offset + 1]);
        if (length == 0 || e.offset + 2 + length > store.size())
            return "bad record at " + std::to_string(i);
        if (dupeCrc(store.data() + e.offset + 2, length) != e.crc)
            return "crc mismatch at " + std::to_string(i);
    }
    return "";
}

// Reads without bounds checks, so the index should have passed indexProblems first.
std::vector<std::string> indexedIds(const std::string& store, const std::string& index) {
    std::vector<std::string> out;
    for (const IndexEntry& e : parseIndex(index)) {
        size_t length = static_cast<uint8_t>(store[e.offset + 1]);
        out.push_back(store.substr(e.offset + 2, length));
    }
    return out;
}

}  // namespace tanvik::test

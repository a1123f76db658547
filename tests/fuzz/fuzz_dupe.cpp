// The dupe-check files from fuzzed bytes ("NEWSIDS.DAT|FUZZ|NEWSNDX.DAT|FUZZ|
// ids, one a line"): opened, the ids of the store's records and the given
// ids looked up, the new ones merged in; after the merge every id recorded
// must be known to a fresh open (when the index was in order). Then the files are rebuilt (REINDEX)
// and purged (PURGE).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dupe/dupe_database.h"
#include "dupe/dupe_rebuild.h"
#include "fuzz_support.h"

namespace {

using namespace tanvik;

// The ids of the records at the front of the store, read the simple way.
std::vector<std::string_view> storeIds(std::string_view store) {
    std::vector<std::string_view> ids;
    while (store.size() >= 2 && ids.size() < 64) {
        size_t length = static_cast<uint8_t>(store[1]);
        if (store.size() < 2 + length) break;
        if (store[0] == kRecordMessageId && length > 0) ids.push_back(store.substr(2, length));
        store.remove_prefix(2 + length);
    }
    return ids;
}

// True when the index entries ascend by CRC, as every program that writes
// the index keeps them; lookups in an index out of order miss (REINDEX
// puts it right), so only then must a merged id be found again.
bool indexInOrder(std::string_view index) {
    uint32_t last = 0;
    for (size_t at = 0; at + 8 <= index.size(); at += 8) {
        uint32_t crc = static_cast<uint8_t>(index[at]) | static_cast<uint8_t>(index[at + 1]) << 8 |
                       static_cast<uint8_t>(index[at + 2]) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(index[at + 3])) << 24;
        if (crc < last) return false;
        last = crc;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = fuzz::fuzzSetUp() + "/dupe";
    ::mkdir(dir.c_str(), 0700);
    fuzz::clearDirectory(dir);
    std::vector<std::string_view> parts = fuzz::splitParts(data, size, 3);
    fuzz::writeFuzzFile(dir + "/" + kDupeStoreName, parts[0]);
    fuzz::writeFuzzFile(dir + "/" + kDupeIndexName, parts[1]);

    std::vector<std::string_view> ids = storeIds(parts[0]);
    for (std::string_view rest = parts[2]; !rest.empty() && ids.size() < 128;) {
        size_t end = rest.find('\n');
        ids.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }

    std::vector<std::string_view> recorded;
    if (std::shared_ptr<DupeDatabase> db = openDupeDatabase(dir)) {
        for (std::string_view id : ids) {
            if (checkMessageId(*db, id) == 0 && !id.empty()) recorded.push_back(id);
        }
        if (!recorded.empty() && !forgetMessageId(*db, recorded.back()))
            fuzz::fuzzFailure("an id recorded in this run cannot be taken back");
        if (!recorded.empty()) recorded.pop_back();
        closeDupeDatabase(*db);
    }
    if (!recorded.empty() && indexInOrder(parts[1])) {
        std::shared_ptr<DupeDatabase> db = openDupeDatabase(dir);
        if (!db) fuzz::fuzzFailure("the dupe-check files cannot be opened after a merge");
        for (std::string_view id : recorded) {
            if (checkMessageId(*db, id) != 1) {
                fprintf(stderr, "id: %.*s\n", static_cast<int>(id.size()), id.data());
                fuzz::fuzzFailure("a merged id is unknown");
            }
        }
        db->newIds.clear();
        closeDupeDatabase(*db);
    }
    rebuildDupeDatabase(dir, 0);
    rebuildDupeDatabase(dir, 30 * 86400);
    return 0;
}

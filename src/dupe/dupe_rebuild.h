// REINDEX and PURGE: rebuild the dupe-check store and index from the store.
#pragma once

#include <cstdint>
#include <string>

namespace tanvik {

// Copies "NEWSIDS.DAT" record by record into "NEWSIDS.TMP", keeping the ids
// that follow a time mark not older than `maxAgeSeconds` (0: no age limit,
// REINDEX; above 0: PURGE), puts the copy in place of the store and writes a
// fresh sorted index "NEWSNDX.DAT" for it.
//
// An invalid record ends the copy there (message 119; the copy still
// replaces the store). A read error of the store or a write error of the copy
// leaves the store and the index as they were and removes the copy. The copy
// replaces the store in one rename before the index is written, so the store
// is whole at every moment; a failed index write (message 120) is repaired by
// another REINDEX.
//
// Returns 1 when both files were rebuilt, 0 otherwise (all logged).
int rebuildDupeDatabase(const std::string& directory, uint32_t maxAgeSeconds);

}  // namespace tanvik

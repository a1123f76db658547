// Opening areas of the area table on first use and closing them at exit.

#include "config/area_table.h"
#include "log/log.h"

namespace tanvik {

int openAreaOnDemand(AreaTable& table, AreaEntry& entry, int mode) {
    if (entry.handle != nullptr) return 1;
    if (entry.openFailed) return 0;
    int type = entry.squishFormat ? kTypeSquish : kTypeSdm;
    AreaHandle handle = OpenArea(entry.path, mode, entry.echoType ? type | kTypeEcho : type);
    if (handle == nullptr) {
        // Retry as a non-echo area, with every open area closed first.
        closeAllAreas(table);
        handle = OpenArea(entry.path, mode, type);
        if (handle == nullptr) {
            entry.openFailed = 1;
            entry.openError = LastErrorText();
            return 0;
        }
    }
    entry.handle = handle;
    // A new area is worth a line on every console: a mistyped path in the
    // Squish configuration would otherwise fill an area nobody reads.
    if (areaCreated(handle)) logMessage(125, entry.tag.c_str(), entry.path.c_str());
    // A Squish area is checked when it is locked, and repaired if damaged;
    // one that cannot be repaired is an area that cannot be opened (the
    // message base has logged why). Any other failure to lock (another
    // program keeps the lock) leaves each operation to lock for itself.
    if (LockArea(handle) != 0 && LastError() == kErrCorrupt) {
        entry.openError = LastErrorText();
        CloseArea(handle);
        entry.handle = nullptr;
        entry.openFailed = 1;
        return 0;
    }
    if (entry.squishFormat && !entry.limitsSet) {
        SetAreaLimits(handle, entry.maxMessages, entry.skipMessages, entry.maxAgeDays);
        entry.limitsSet = 1;
    }
    return 1;
}

void repairInterruptedAreas(AreaTable& table) {
    for (AreaEntry& entry : table) {
        int type = entry.squishFormat ? kTypeSquish : kTypeSdm;
        if (entry.handle == nullptr && deletionInterrupted(entry.path, type))
            openAreaOnDemand(table, entry, kOpenExisting);
    }
}

int flushAllAreas(AreaTable& table) {
    int ok = 1;
    for (AreaEntry& entry : table) {
        if (entry.handle != nullptr && FlushArea(entry.handle) != 0) ok = 0;
    }
    return ok;
}

void closeAllAreas(AreaTable& table) {
    for (AreaEntry& entry : table) {
        if (entry.handle != nullptr) {
            CloseArea(entry.handle);
            entry.handle = nullptr;
        }
    }
}

}  // namespace tanvik

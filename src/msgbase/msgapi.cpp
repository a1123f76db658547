/*
 * Keeps the process-wide list of open areas and the last error, and passes each request on to the
 * format engine behind the handle. Most calls follow one path: clear the last error, look the
 * handle up in the lists, then call the engine's virtual method, which records its own errors.
 * Areas own their open messages, so closing goes from messages to area. The hold state lives here
 * as well, because it must also reach areas opened later.
 */
#include "msgbase/msgapi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "msgbase/area_engine.h"
#include "msgbase/squish/squish_check.h"
#include "support/file_io.h"

namespace tanvik {

namespace {

// The message API stands for an outside library: its state is process-wide.
struct ApiState {
    bool open = false;
    // Set from holdNewMessages to commitNewMessages; OpenArea reads it to put a newly opened area
    // on hold too.
    bool holding = false;
    int lastError = kErrNone;
    std::string lastErrorText;
    // One entry per successful OpenArea, so an area opened twice can stand here twice; CloseArea
    // counts the entries.
    std::vector<Area*> areas;
};

// Built on first use. No lock guards the state, so the API has to be called from one thread at a
// time.
ApiState& api() {
    static ApiState state;
    return state;
}

// Compares pointers only and does not dereference the handle, so a handle already closed can be
// looked up and turned down.
bool knownArea(AreaHandle area) {
    if (area == nullptr) return false;
    auto& areas = api().areas;
    return std::find(areas.begin(), areas.end(), area) != areas.end();
}

bool knownMessage(MessageHandle msg) {
    if (msg == nullptr) return false;
    for (Area* a : api().areas) {
        if (std::find(a->openMessages.begin(), a->openMessages.end(), msg) != a->openMessages.end())
            return true;
    }
    return false;
}

// Unlike knownArea, this records an error. Callers that should leave the last error alone, such as
// areaCreated and newMessageCount, use knownArea directly.
bool checkArea(AreaHandle area) {
    if (knownArea(area)) return true;
    setApiError(kErrBadArgument, "invalid area handle");
    return false;
}

bool checkMessage(MessageHandle msg) {
    if (knownMessage(msg)) return true;
    setApiError(kErrBadArgument, "invalid message handle");
    return false;
}

// The directory an area lives in: the one holding NAME.sqd, or the parent
// of a *.MSG area's own directory ("" for the working directory).
std::string homeDirectory(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // With the trailing slashes gone, "base/echo/" gives "base"; otherwise the last slash would
    // yield "base/echo", the area's own directory.
    return parentDirectory(path);
}

// For Squish only the .sqd file counts, not the index. Any stat failure is taken as "does not
// exist".
bool areaExists(const std::string& path, int kind) {
    struct stat st;
    return stat(kind == kTypeSquish ? (path + ".sqd").c_str() : path.c_str(), &st) == 0;
}

// A new area is made only inside a directory that exists: a mistyped path
// then fails instead of growing a tree of directories somewhere.
bool homeDirectoryExists(const std::string& path) {
    std::string home = homeDirectory(path);
    if (home.empty()) return true;
    struct stat st;
    if (stat(home.c_str(), &st) != 0) {
        apiErrorf(kErrFile, "%s: cannot create the area in '%s': %s", path.c_str(), home.c_str(),
                  strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        apiErrorf(kErrFile, "%s: cannot create the area: '%s' is not a directory", path.c_str(),
                  home.c_str());
        return false;
    }
    return true;
}

}  // namespace

void setApiError(int code, const std::string& text) {
    api().lastError = code;
    api().lastErrorText = text;
}

void clearApiError() {
    api().lastError = kErrNone;
    api().lastErrorText.clear();
}

// The text is cut to 1023 bytes by the buffer.
void apiErrorf(int code, const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    setApiError(code, buf);
}

int OpenApi() {
    api().open = true;
    clearApiError();
    return 0;
}

void CloseApi() {
    // Areas still open are closed so that nothing pending is lost.
    while (!api().areas.empty()) CloseArea(api().areas.back());
    api().open = false;
}

AreaHandle OpenArea(const std::string& path, int mode, int type) {
    clearApiError();
    if (path.empty() || (mode != kOpenExisting && mode != kOpenCreate)) {
        apiErrorf(kErrBadArgument, "invalid area path or open mode %d", mode);
        return nullptr;
    }
    bool echo = (type & kTypeEcho) != 0;
    // The echo flag is split off the type: 0x82 becomes kind 2, Squish, with echo set.
    const int kind = type & ~kTypeEcho;
    bool existed = true;
    if (mode == kOpenCreate && (kind == kTypeSquish || kind == kTypeSdm)) {
        // This has to be found out before the engine runs, since opening with kOpenCreate makes
        // the area and the answer would then be yes.
        existed = areaExists(path, kind);
        if (!existed && !homeDirectoryExists(path)) return nullptr;
    }
    Area* area = nullptr;
    switch (kind) {
        case kTypeSquish:
            area = openSquishArea(path, mode, echo);
            break;
        case kTypeSdm:
            area = openSdmArea(path, mode, echo);
            break;
        default:
            apiErrorf(kErrBadArgument, "%s: invalid area type %d", path.c_str(), type);
            return nullptr;
    }
    if (area == nullptr) return nullptr;
    area->created = !existed;
    // Without this, messages written to an area opened during a hold would be visible before the
    // commit.
    if (api().holding) area->hold(true);
    api().areas.push_back(area);
    return area;
}

bool areaCreated(AreaHandle area) {
    return knownArea(area) && area->created;
}

int LockArea(AreaHandle area) {
    clearApiError();
    if (!checkArea(area)) return -1;
    return area->lock();
}

int SetAreaLimits(AreaHandle area, uint32_t maxMessages, uint32_t skipMessages,
                  uint32_t maxAgeDays) {
    clearApiError();
    if (!checkArea(area)) return -1;
    return area->setLimits(maxMessages, skipMessages, maxAgeDays);
}

// Returns 0 for an invalid handle as well as for an empty area; LastError tells them apart.
uint32_t messageCount(AreaHandle area) {
    clearApiError();
    if (!checkArea(area)) return 0;
    return area->count();
}

uint32_t highestMessage(AreaHandle area) {
    clearApiError();
    if (!checkArea(area)) return kUnreadable;
    return area->highest();
}

uint32_t nextUid(AreaHandle area) {
    clearApiError();
    if (!checkArea(area)) return 0;
    return area->nextUid();
}

uint32_t GetHighWater(AreaHandle area) {
    clearApiError();
    if (!checkArea(area)) return 0;
    return area->highWater();
}

int SetHighWater(AreaHandle area, uint32_t number) {
    clearApiError();
    if (!checkArea(area)) return -1;
    return area->setHighWater(number);
}

uint32_t MessageNumberToUid(AreaHandle area, uint32_t number) {
    clearApiError();
    if (!checkArea(area)) return 0;
    return area->numberToUid(number);
}

uint32_t UidToMessageNumber(AreaHandle area, uint32_t uid, int rounding) {
    clearApiError();
    if (!checkArea(area)) return 0;
    return area->uidToNumber(uid, rounding);
}

MessageHandle OpenMessage(AreaHandle area, int mode, uint32_t number) {
    clearApiError();
    if (!checkArea(area)) return nullptr;
    if (mode != kMsgCreate && mode != kMsgRead && mode != kMsgReadWrite) {
        apiErrorf(kErrBadArgument, "%s: invalid message open mode %d", area->path().c_str(), mode);
        return nullptr;
    }
    Message* msg = area->openMessage(mode, number);
    // Registering the message makes its handle valid for later calls and lets CloseArea close it
    // if the caller has not.
    if (msg != nullptr) area->openMessages.push_back(msg);
    return msg;
}

int LastError() {
    return api().lastError;
}

// The reference points at the shared state, and the next call that clears or records an error
// changes the text. Copy it to keep it.
const std::string& LastErrorText() {
    return api().lastErrorText;
}

int32_t GetTextLength(MessageHandle msg) {
    clearApiError();
    if (!checkMessage(msg)) return -1;
    return msg->textLength();
}

int32_t GetControlLength(MessageHandle msg) {
    clearApiError();
    if (!checkMessage(msg)) return -1;
    return msg->controlLength();
}

int32_t ReadMessage(MessageHandle msg, MsgHeader* header, uint32_t textOffset, uint32_t textBytes,
                    char* text, uint32_t controlBytes, char* control) {
    clearApiError();
    if (!checkMessage(msg)) return -1;
    // A null buffer means the caller does not want that part; its size is zeroed so that the
    // engine is not asked to fill it.
    if (text == nullptr) textBytes = 0;
    if (control == nullptr) controlBytes = 0;
    return msg->read(header, textOffset, textBytes, text, controlBytes, control);
}

int WriteMessage(MessageHandle msg, int append, const MsgHeader* header, const char* text,
                 uint32_t textLength, uint32_t totalTextLength, uint32_t controlLength,
                 const char* control) {
    clearApiError();
    if (!checkMessage(msg)) return -1;
    // A null pointer is accepted only with a length of 0, so a message may have no text or no
    // control information.
    if ((text == nullptr && textLength != 0) || (control == nullptr && controlLength != 0)) {
        setApiError(kErrBadArgument, "text or control information missing");
        return -1;
    }
    return msg->write(append, header, text, textLength, totalTextLength, controlLength, control);
}

int KillMessage(AreaHandle area, uint32_t number) {
    clearApiError();
    if (!checkArea(area)) return -1;
    return area->kill(number);
}

int KillMessages(AreaHandle area, const std::vector<uint32_t>& uids) {
    clearApiError();
    if (!checkArea(area)) return -1;
    return area->killUids(uids);
}

// Works on a path without opening the area. The echo flag is masked off first, and any kind other
// than Squish gives false without touching the disk.
bool deletionInterrupted(const std::string& path, int type) {
    return (type & ~kTypeEcho) == kTypeSquish && squish::squishDeletionInterrupted(path);
}

size_t areasRepaired() {
    return squish::squishAreasRepaired();
}

int CloseMessage(MessageHandle msg) {
    clearApiError();
    if (!checkMessage(msg)) return -1;
    // Fetched before the message is deleted, because the list to clean up belongs to the area.
    Area* area = msg->area();
    int rc = msg->close();
    auto& list = area->openMessages;
    list.erase(std::remove(list.begin(), list.end(), msg), list.end());
    // The message goes even when its close failed, so the handle is invalid afterwards and the
    // close cannot be tried again.
    delete msg;
    return rc;
}

int FlushArea(AreaHandle area) {
    clearApiError();
    if (!checkArea(area)) return -1;
    if (area->flush() != 0) {
        // Keeps the engine's own, more exact description if it left one; the general text only
        // fills the gap.
        if (api().lastErrorText.empty())
            apiErrorf(kErrFile, "%s: cannot sync the area", area->path().c_str());
        return -1;
    }
    return 0;
}

void holdNewMessages() {
    api().holding = true;
    for (Area* area : api().areas) area->hold(true);
}

int commitNewMessages() {
    clearApiError();
    api().holding = false;
    int rc = 0;
    // Holds a copy of the first failure's text, since a later area's commit may overwrite the
    // shared one.
    std::string failure;
    for (Area* area : api().areas) {
        // Every area is released and committed even after one has failed, so a single bad area
        // does not cost the others their messages.
        area->hold(false);
        if (area->commit() != 0) {
            rc = -1;
            if (failure.empty()) failure = api().lastErrorText;
        }
    }
    // Recorded after the loop so that the first failure is what LastErrorText reports; the code is
    // kErrFile whatever the engine had set.
    if (rc != 0) setApiError(kErrFile, failure);
    return rc;
}

int dropNewMessage(AreaHandle area) {
    clearApiError();
    if (!checkArea(area)) return -1;
    return area->dropNewest();
}

uint32_t newMessageCount(AreaHandle area) {
    if (!knownArea(area)) return 0;
    return area->newCount();
}

int CloseArea(AreaHandle area) {
    clearApiError();
    if (!checkArea(area)) return -1;
    auto& handles = api().areas;
    if (std::count(handles.begin(), handles.end(), area) > 1) {
        // Another handle still names this area: it stays open for that one.
        handles.erase(std::find(handles.begin(), handles.end(), area));
        return 0;
    }
    int rc = 0;
    // Messages go first because they point back to the area. CloseMessage takes each one off the
    // list, which ends the loop.
    while (!area->openMessages.empty()) {
        if (CloseMessage(area->openMessages.back()) != 0) rc = -1;
    }
    // A failure is remembered in the result, but the area is still taken off the list and deleted,
    // so the handle must not be used again.
    if (area->close() != 0) rc = -1;
    auto& areas = api().areas;
    areas.erase(std::remove(areas.begin(), areas.end(), area), areas.end());
    delete area;
    return rc;
}

}  // namespace tanvik

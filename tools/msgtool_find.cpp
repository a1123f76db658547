#include "msgtool_find.h"

#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <vector>

#include "config/area_table.h"
#include "config/gateway_config.h"
#include "ids/message_ids.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "scan/scanned_text.h"

namespace tanvik {
namespace {

// Warning level while the configuration is read: its problems, not the
// notes that a site without users or mailboxes gets.
constexpr int kConfigWarningLevel = 1;

void complain(const std::string& text) {
    fprintf(stderr, "msgtool: %s\n", text.c_str());
}

std::string withReason(const std::string& what) {
    const std::string& detail = LastErrorText();
    return detail.empty() ? what : what + ": " + detail;
}

// An area the message base has never written to holds no message: not an
// error.
bool areaExists(const AreaEntry& entry) {
    struct stat st;
    if (entry.squishFormat == 1) return stat((entry.path + ".sqd").c_str(), &st) == 0;
    return stat(entry.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Searches one area; false when it or one of its messages could not be read.
bool searchArea(const AreaEntry& entry, const std::string& id, const std::string& site, int& hits) {
    int type =
        (entry.squishFormat == 1 ? kTypeSquish : kTypeSdm) | (entry.echoType == 1 ? kTypeEcho : 0);
    AreaHandle area = OpenArea(entry.path, kOpenExisting, type);
    if (area == nullptr) {
        complain(withReason("cannot open area '" + entry.path + "'"));
        return false;
    }
    uint32_t highest = highestMessage(area);
    if (highest == kUnreadable) {
        complain(withReason("cannot read area '" + entry.path + "'"));
        CloseArea(area);
        return false;
    }
    bool whole = true;
    std::string control;
    for (uint32_t n = 1; n <= highest; ++n) {
        MessageHandle msg = OpenMessage(area, kMsgRead, n);
        int32_t length = msg == nullptr ? -1 : GetControlLength(msg);
        MsgHeader header;
        if (length >= 0) {
            control.assign(static_cast<size_t>(length), '\0');
            if (ReadMessage(msg, &header, 0, 0, nullptr, static_cast<uint32_t>(length),
                            control.data()) < 0)
                length = -1;
        }
        if (length < 0) {
            complain(withReason("cannot read message " + std::to_string(n) + " of '" + entry.path +
                                "'"));
            if (msg != nullptr) CloseMessage(msg);
            whole = false;
            continue;
        }
        CloseMessage(msg);
        while (!control.empty() && control.back() == '\0') control.pop_back();
        if (messageCarriesId(header, control, id, site)) {
            printf("%s %u\n", entry.path.c_str(), n);
            ++hits;
        }
    }
    CloseArea(area);
    return whole;
}

}  // namespace

bool messageCarriesId(MsgHeader header, std::string_view control, std::string_view id,
                      std::string_view site) {
    const std::string wanted = trimBlanks(id);
    if (wanted.empty()) return false;
    // An RFC id as the sysop copied it from a log or a news reader, with or
    // without its brackets.
    const std::string bracketed =
        wanted.front() == '<' && wanted.back() == '>' ? wanted : "<" + wanted + ">";
    auto matches = [&](std::string_view value) {
        const std::string v = trimBlanks(value);
        return v == wanted || v == bracketed;
    };
    // The id leaves as SCAN writes it: made from the header with its
    // fields trimmed, control bytes blanked.
    trimHeaderFields(header);
    if (matches(headerValue(messageIdOf(header, control, site)))) return true;
    if (std::optional<std::string_view> origid = findKludgeValue(control, "ORIGID", false);
        origid && matches(*origid))
        return true;
    std::optional<std::string_view> msgid = findKludgeValue(control, "MSGID", true);
    return msgid && matches(*msgid);
}

int findMessageId(const std::string& configFile, const std::string& id) {
    GatewayConfig config;
    AreaTable areas;
    // The warning level is set once in a run: the configuration is read
    // under a level of its own, then the level goes back to msgtool's.
    const int warningLevel = currentWarningLevel();
    auto switchWarningLevel = [](int level) {
        resetLogging();
        setWarningLevel(level);
    };
    switchWarningLevel(kConfigWarningLevel);
    try {
        config = readGatewayConfig(configFile);
        areas = readAreaTable(config.squishCfg);
    } catch (const FatalError&) {
        // The reason stands on the line before, as the gateway shows it.
        switchWarningLevel(warningLevel);
        complain("cannot read the configuration in '" + configFile + "'");
        return 2;
    }
    switchWarningLevel(warningLevel);

    int hits = 0;
    bool whole = true;
    // An area listed twice is searched once.
    std::set<std::string> searched;
    for (const AreaEntry& entry : areas) {
        if (!searched.insert(entry.path).second || !areaExists(entry)) continue;
        if (!searchArea(entry, id, config.site, hits)) whole = false;
    }
    fflush(stdout);
    if (hits > 0) return 0;
    return whole ? 1 : 2;
}

}  // namespace tanvik

/*
 * Builds a scratch gateway site on disk, runs the gateway's TOSS in it and reads the resulting
 * message areas back. The constructor writes both configuration files and makes the directories,
 * so a test only has to put a batch under inbound before it calls toss(). Areas are then read
 * through the message API rather than from the gateway's output, and kludge() picks single values
 * out of the control text found there.
 */
#include "toss_site.h"

#include <sys/stat.h>

#include "msgbase/msgapi.h"

namespace tanvik::test {

// The format is not remembered for area(), so callers pass it: true for ALT.TEST, which has -$,
// and false for DE.COMM.GATEWAYS, which has not.
const char* const TossSite::kDefaultAreas =
    "NetArea  NETMAIL          msgbase/netmail\n"
    "EchoArea COMP.OS.LINUX    msgbase/linux    -$\n"
    "EchoArea ALT.TEST         msgbase/alttest  -$\n"
    "EchoArea DE.COMM.GATEWAYS msgbase/gateways\n"
    "BadArea  BAD_MSGS         msgbase/bad      -$\n"
    "DupeArea DUPES            msgbase/dupes    -$\n";

std::string NewsArticle::text() const {
    std::string a = "Path: uucp.example.org!not-for-mail\n";
    a += "From: " + from + "\n";
    // An empty field leaves the whole header out, which gives an article without it rather than
    // one with a blank value.
    if (!newsgroups.empty()) a += "Newsgroups: " + newsgroups + "\n";
    a += "Subject: " + subject + "\n";
    a += "Date: " + date + "\n";
    a += "Received: from feed by uucp.example.org; " + received + "\n";
    if (!messageId.empty()) a += "Message-ID: " + messageId + "\n";
    a += "\n" + body;
    return a;
}

std::string rnewsBatch(const std::vector<std::string>& articles) {
    std::string batch;
    for (const std::string& a : articles) {
        // The count covers the article's bytes alone and nothing separates one article from the
        // next, so a 120-byte article gets "#! rnews 120" and exactly 120 bytes follow that line.
        batch += "#! rnews " + std::to_string(a.size()) + "\n" + a;
    }
    return batch;
}

TossSite::TossSite(const std::string& extraConfig, const std::string& squishCfg) {
    write("TANVIK.CFG",
          "GATEWAY 2:240/5\nSITE uucp.example.org\nLOGFILE TANVIK.LOG\nLOGLEVEL 6\n" + extraConfig);
    write("SQUISH.CFG", squishCfg);
    ::mkdir(path("inbound").c_str(), 0755);
    ::mkdir(path("msgbase").c_str(), 0755);
    ::mkdir(path("dupes").c_str(), 0755);
    ::mkdir(path("mail").c_str(), 0755);
}

void TossSite::write(const std::string& name, const std::string& bytes) const {
    writeFile(path(name), bytes);
}

RunResult TossSite::toss(const std::vector<std::string>& extraArgs) const {
    std::vector<std::string> args = {"TOSS"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return runTanvik(args, dir_.path());
}

std::string TossSite::log() const {
    return exists("TANVIK.LOG") ? maskLogTimes(read("TANVIK.LOG")) : std::string();
}

std::optional<std::vector<StoredMessage>> TossSite::area(const std::string& areaPath, bool squish,
                                                         bool echo) const {
    return readArea(path(areaPath), squish, echo);
}

std::optional<std::vector<StoredMessage>> readArea(const std::string& areaPath, bool squish,
                                                   bool echo) {
    ensureApi();
    AreaHandle handle = OpenArea(areaPath, kOpenExisting,
                                 (squish ? kTypeSquish : kTypeSdm) | (echo ? kTypeEcho : 0));
    // No value means the area did not open; an area that opens but is empty gives an empty vector.
    if (handle == nullptr) return std::nullopt;
    std::vector<StoredMessage> messages;
    uint32_t count = messageCount(handle);
    for (uint32_t n = 1; n <= count; ++n) {
        MessageHandle msg = OpenMessage(handle, kMsgRead, n);
        if (msg == nullptr) {
            // The test fails here but reading goes on, so later messages sit one place earlier in
            // the result.
            ADD_FAILURE() << "cannot open message " << n << " of " << areaPath;
            continue;
        }
        StoredMessage m;
        int32_t textLength = GetTextLength(msg);
        int32_t controlLength = GetControlLength(msg);
        // A negative length becomes 0, since cast to size_t it would ask for an enormous buffer.
        m.text.assign(static_cast<size_t>(std::max(textLength, 0)), '\0');
        m.control.assign(static_cast<size_t>(std::max(controlLength, 0)), '\0');
        ReadMessage(msg, &m.header, 0, static_cast<uint32_t>(m.text.size()), m.text.data(),
                    static_cast<uint32_t>(m.control.size()), m.control.data());
        while (!m.text.empty() && m.text.back() == '\0') m.text.pop_back();
        while (!m.control.empty() && m.control.back() == '\0') m.control.pop_back();
        CloseMessage(msg);
        messages.push_back(std::move(m));
    }
    CloseArea(handle);
    return messages;
}

void ensureApi() {
    // The static initializer runs on the first call only, so every helper may call this freely.
    static const int api = OpenApi();
    (void)api;
}

std::string kludge(const std::string& control, const std::string& name) {
    // With the leading \x01 and the colon in the key, a name inside another value does not match.
    // In "\x01MSGID: 1\x01TZUTC: 0100", TZUTC gives "0100", running to the end as no \x01 follows.
    std::string key = "\x01" + name + ": ";
    size_t at = control.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    size_t end = control.find('\x01', start);
    return control.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace tanvik::test

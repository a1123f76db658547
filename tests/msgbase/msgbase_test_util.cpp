/*
 * Moves whole messages into and out of an open area through the message API, and prepares and
 * displays data for the tests around it. appendMessage writes header, text and control data in one
 * call; readWhole asks for the stored lengths, sizes its buffers and reads once. Both close the
 * message handle they open, while the area handle stays with the caller.
 */
#include "msgbase_test_util.h"

#include <cstdio>
#include <filesystem>

namespace tanvik::test {

WholeMessage readWhole(AreaHandle area, uint32_t number) {
    WholeMessage m;
    MessageHandle msg = OpenMessage(area, kMsgRead, number);
    if (msg == nullptr) return m;
    int32_t tlen = GetTextLength(msg);
    int32_t clen = GetControlLength(msg);
    // A negative length means failure: nothing is read and ok stays false, but the message is
    // still closed.
    if (tlen >= 0 && clen >= 0) {
        m.text.resize(static_cast<size_t>(tlen));
        m.control.resize(static_cast<size_t>(clen));
        int32_t got = ReadMessage(msg, &m.header, 0, static_cast<uint32_t>(tlen), m.text.data(),
                                  static_cast<uint32_t>(clen), m.control.data());
        m.ok = got == tlen;
    }
    CloseMessage(msg);
    return m;
}

MsgHeader makeHeader(const std::string& from, const std::string& to, const std::string& subject) {
    MsgHeader h;
    setHeaderText(h.fromName, from.c_str());
    setHeaderText(h.toName, to.c_str());
    setHeaderText(h.subject, subject.c_str());
    return h;
}

uint32_t appendMessage(AreaHandle area, const MsgHeader& header, const std::string& control,
                       const std::string& text) {
    MessageHandle msg = OpenMessage(area, kMsgCreate, 0);
    if (msg == nullptr) return 0;
    int rc = WriteMessage(msg, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
                          static_cast<uint32_t>(text.size()), static_cast<uint32_t>(control.size()),
                          control.data());
    // The close comes first in the condition, so the handle is released even after a failed write.
    if (CloseMessage(msg) != 0 || rc != 0) return 0;
    // The new message comes last, so the count is also its number.
    return messageCount(area);
}

void copyFixtures(const std::string& dir) {
    namespace fs = std::filesystem;
    std::string from = std::string(TANVIK_FIXTURES) + "/msgbase";
    fs::copy_file(from + "/ref.sqd", dir + "/ref.sqd");
    fs::copy_file(from + "/ref.sqi", dir + "/ref.sqi");
    fs::create_directory(dir + "/refmsg");
    for (const auto& e : fs::directory_iterator(from + "/refmsg"))
        fs::copy_file(e.path(), dir + "/refmsg/" + e.path().filename().string());
    // Adds owner access to whatever the fixtures came with, since the tests write to the copies.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add);
}

bool makeDirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // create_directories also returns false for a directory that already exists, so the error code
    // decides.
    return !ec;
}

std::string renderBytes(const std::string& bytes) {
    std::string out;
    // Unsigned, so that 0xE9 prints as \xe9 and is not taken for a negative value below 0x20.
    for (unsigned char c : bytes) {
        if (c == 0x01) {
            out += "^A";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '^') {
            out += "\\^";
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace tanvik::test

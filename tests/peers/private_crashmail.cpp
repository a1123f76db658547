/*
 * Runs the crashmail program in a directory of its own, and builds and reads the binary packets it
 * exchanges. The constructor must lay out the directories and the settings file before run can
 * start the program, which toss and scan do with their own commands. The raw files from
 * outboundPackets can go to parsePacket, which reads the same layout that buildPacket writes. Both
 * rest on 16-bit words with the low byte first, so a change to one function's offsets needs the
 * same change in the other.
 */
#include "private_crashmail.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "peer_support.h"

namespace tanvik::test {
namespace {

const std::string kCrashmail = "/usr/bin/crashmail";

void putWord(std::string& out, uint16_t value) {
    // Low byte first whatever the host's byte order: 0x1234 is written as 0x34, 0x12.
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

// The bytes go through unsigned char because a negative char would spread its sign bits over the
// high byte. The caller must make sure that at + 1 is inside the string.
uint16_t wordAt(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// A NUL-terminated string at `at`, at most `limit` bytes before the NUL.
std::optional<std::string> stringAt(const std::string& bytes, size_t& at, size_t limit) {
    size_t end = bytes.find('\0', at);
    // On failure `at` stays where it was; on success it moves past the NUL, ready for the next
    // field.
    if (end == std::string::npos || end - at > limit) return std::nullopt;
    std::string value = bytes.substr(at, end - at);
    at = end + 1;
    return value;
}

}  // namespace

std::string PrivateCrashmail::unavailable() {
    return isExecutable(kCrashmail) ? "" : kCrashmail + " is not installed";
}

PrivateCrashmail::PrivateCrashmail(const std::string& dir, const std::string& prefs) : dir_(dir) {
    for (const char* sub : {"inbound", "outbound", "temp"}) {
        std::filesystem::create_directories(path(sub));
    }
    writeFile(path("crashmail.prefs"), prefs);
}

RunResult PrivateCrashmail::run(const std::string& command, bool noSecurity) const {
    std::vector<std::string> argv = {kCrashmail, "SETTINGS", path("crashmail.prefs"), command};
    if (noSecurity) argv.push_back("NOSECURITY");
    return runProgram(argv, dir_);
}

RunResult PrivateCrashmail::toss() const {
    return run("TOSS", true);
}

RunResult PrivateCrashmail::scan() const {
    return run("SCAN", false);
}

std::string PrivateCrashmail::log() const {
    return fileExists(path("crashmail.log")) ? readFile(path("crashmail.log")) : "";
}

std::vector<std::string> PrivateCrashmail::outboundPackets() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path("outbound"))) {
        if (entry.path().extension() == ".pkt") names.push_back(entry.path());
    }
    // Directory iteration has no defined order, so sorting by path makes the order of the packets
    // repeatable.
    std::sort(names.begin(), names.end());
    std::vector<std::string> packets;
    for (const std::string& name : names) packets.push_back(readFile(name));
    return packets;
}

// Writes a 58-byte header, the messages and a closing zero word. The date and time words are
// constants, so equal input gives equal bytes. The order of the appends is the format: the net
// words land at offsets 20 and 22, the second pair of zones at 46 and 48 and the points at 50 and
// 52, where parsePacket looks for them.
std::string buildPacket(const Packet& p) {
    std::string out;
    for (uint16_t w :
         {p.origNode, p.destNode, uint16_t{2026}, uint16_t{11}, uint16_t{17}, uint16_t{10},
          uint16_t{0}, uint16_t{0}, uint16_t{0}, uint16_t{2}, p.origNet, p.destNet}) {
        putWord(out, w);
    }
    out += '\xFE';             // product code, low byte (no product of its own)
    out += '\0';               // revision, major
    out.append(8, '\0');       // no password
    putWord(out, p.origZone);  // zones as type 2 (FSC-0039) knows them
    putWord(out, p.destZone);
    putWord(out, 0);  // auxiliary net
    out += '\0';      // capability word, byte-swapped copy
    out += '\x01';
    out += '\0';      // product code, high byte
    out += '\0';      // revision, minor
    putWord(out, 1);  // capability word: type 2+
    for (uint16_t w : {p.origZone, p.destZone, p.origPoint, p.destPoint}) putWord(out, w);
    out.append(4, '\0');  // product data
    for (const PackedMessage& m : p.messages) {
        // Seven words make the 14 fixed bytes of a message, starting with its type, 2.
        for (uint16_t w : {uint16_t{2}, m.origNode, m.destNode, m.origNet, m.destNet, m.attributes,
                           uint16_t{0}}) {
            putWord(out, w);
        }
        std::string date = m.dateTime;
        // The date field has a fixed width: a shorter text is padded with blanks and a longer one
        // cut, so that with its NUL it takes 20 bytes.
        date.resize(19, ' ');
        out += date + '\0';
        out += m.to + '\0' + m.from + '\0' + m.subject + '\0' + m.text + '\0';
    }
    // A zero where the next message type would stand ends the packet.
    putWord(out, 0);
    return out;
}

std::optional<Packet> parsePacket(const std::string& bytes) {
    // The smallest packet is the 58-byte header plus the closing word, 60 bytes in all. This check
    // also covers all the fixed header reads below.
    if (bytes.size() < 60 || wordAt(bytes, 18) != 2) return std::nullopt;
    Packet p;
    p.origNode = wordAt(bytes, 0);
    p.destNode = wordAt(bytes, 2);
    p.origNet = wordAt(bytes, 20);
    p.destNet = wordAt(bytes, 22);
    p.origZone = wordAt(bytes, 46);
    p.destZone = wordAt(bytes, 48);
    p.origPoint = wordAt(bytes, 50);
    p.destPoint = wordAt(bytes, 52);
    size_t at = 58;
    for (;;) {
        if (at + 2 > bytes.size()) return std::nullopt;
        uint16_t type = wordAt(bytes, at);
        if (type == 0) break;
        // The 14 fixed bytes and a full date field of 20 must still fit before any of them is
        // read.
        if (type != 2 || at + 14 + 20 > bytes.size()) return std::nullopt;
        PackedMessage m;
        m.origNode = wordAt(bytes, at + 2);
        m.destNode = wordAt(bytes, at + 4);
        m.origNet = wordAt(bytes, at + 6);
        m.destNet = wordAt(bytes, at + 8);
        m.attributes = wordAt(bytes, at + 10);
        at += 14;
        auto date = stringAt(bytes, at, 19);
        // Each field is read only if the one before it succeeded, since `at` is then at its first
        // byte. One missing NUL or overlong field rejects the whole packet, including messages
        // already read. The text has no limit but the packet's end.
        auto to = date ? stringAt(bytes, at, 35) : std::nullopt;
        auto from = to ? stringAt(bytes, at, 35) : std::nullopt;
        auto subject = from ? stringAt(bytes, at, 71) : std::nullopt;
        auto text = subject ? stringAt(bytes, at, bytes.size()) : std::nullopt;
        if (!text) return std::nullopt;
        m.dateTime = *date;
        m.to = *to;
        m.from = *from;
        m.subject = *subject;
        m.text = *text;
        p.messages.push_back(m);
    }
    return p;
}

std::vector<std::string> netNodeEntries(const std::string& text, const std::string& keyword) {
    std::vector<std::string> entries;
    // The net carries over from one entry to the next, and from line to line, until a word names
    // another. After the keyword, "1/2 3 4/5" gives "1/2", "1/3" and "4/5"; a bare node before any
    // net gets net 0.
    std::string net = "0";
    size_t at = 0;
    while ((at = text.find(keyword, at)) != std::string::npos) {
        // Only at the start of a line.
        if (at != 0 && text[at - 1] != '\r') {
            at += keyword.size();
            continue;
        }
        size_t end = text.find('\r', at);
        // When the last line has no '\r', the count is huge and substr stops at the end of the
        // text.
        std::istringstream words(text.substr(at + keyword.size(), end - at - keyword.size()));
        for (std::string word; words >> word;) {
            size_t slash = word.find('/');
            if (slash != std::string::npos) {
                net = word.substr(0, slash);
                word = word.substr(slash + 1);
            }
            entries.push_back(net + "/" + word);
        }
        at = end == std::string::npos ? text.size() : end;
    }
    return entries;
}

}  // namespace tanvik::test

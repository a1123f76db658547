// Areas written by another implementation read field for field as its own
// listing (expected.txt) says; the independent checker agrees with the raw
// lines of that listing.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "format_checker.h"
#include "msgbase/byte_order.h"
#include "msgbase/msgapi.h"
#include "msgbase_test_util.h"
#include "test_support.h"

namespace tanvik::test {
namespace {

// `lines` serves as a set: tests format the line they expect and ask whether it is there. Message
// lines keep the order of the file, because they are compared as whole vectors.
struct Listing {
    std::map<std::string, std::string> lines;           // "raw.base ..." / "area.x" -> line
    std::map<uint32_t, std::vector<std::string>> msgs;  // number -> its lines
};

// Splits expected.txt into its two areas.
std::map<std::string, Listing> readListing() {
    // A missing file is not reported here: it yields an empty map, which SetUp catches by its
    // size.
    std::ifstream in(std::string(TANVIK_FIXTURES) + "/msgbase/expected.txt");
    std::map<std::string, Listing> out;
    std::string line, section;
    uint32_t msg = 0;
    while (std::getline(in, line)) {
        // The prefix is 14 characters long, so the word after "type=" up to the next space names
        // the section. This test must stay ahead of the one that skips other lines starting with
        // '#'.
        if (line.rfind("# sqdump type=", 0) == 0) {
            section = line.substr(14, line.find(' ', 14) - 14);
            msg = 0;
        } else if (line.rfind("msg ", 0) == 0) {
            msg = static_cast<uint32_t>(std::stoul(line.substr(4)));
            // Naming the entry creates it, so a message without any detail lines still counts in
            // msgs.size().
            out[section].msgs[msg];
        } else if (line.rfind("  ", 0) == 0 && msg != 0) {
            out[section].msgs[msg].push_back(line);
        } else if (!line.empty() && line[0] != '#') {
            // A line at area level ends the current message; indented lines after it are no longer
            // added to that message.
            msg = 0;
            out[section].lines[line] = line;
        }
    }
    return out;
}

// Holds both the raw words and the decoded fields, so a mismatch shows whether the stored stamp or
// its decoding differs.
std::string stamp(const char* name, DosStamp s) {
    DosFields f = decodeDosStamp(s);
    char buf[128];
    snprintf(buf, sizeof buf, "  %s date=0x%04x time=0x%04x %04d-%02d-%02d %02d:%02d:%02d", name,
             s.date, s.time, f.year, f.month, f.day, f.hour, f.minute, f.second);
    return buf;
}

// The number in brackets counts the bytes of the value itself, not of its rendered form, where one
// byte may take several characters.
std::string quoted(const char* name, const char* value) {
    std::string v(value);
    return std::string("  ") + name + " \"" + renderBytes(v) + "\" (" + std::to_string(v.size()) +
           ")";
}

// Our view of one message in the listing's form.
std::vector<std::string> render(AreaHandle area, uint32_t number, bool squish, uint32_t indexHash) {
    // The lines must come in the listing's order and wording, since the result is compared with
    // normalise() as a whole. A message that cannot be read fails the expectation but is still
    // rendered, so the comparison shows what was obtained.
    std::vector<std::string> out;
    WholeMessage m = readWhole(area, number);
    EXPECT_TRUE(m.ok) << "message " << number << ": " << LastErrorText();
    const MsgHeader& h = m.header;
    char buf[200];
    out.push_back("  uid " + std::to_string(MessageNumberToUid(area, number)));
    snprintf(buf, sizeof buf, "  attr 0x%08x", h.attributes);
    out.push_back(buf);
    out.push_back(quoted("from", h.fromName));
    out.push_back(quoted("to", h.toName));
    out.push_back(quoted("subj", h.subject));
    auto addr = [&](const char* name, const FtnAddress& a) {
        snprintf(buf, sizeof buf, "  %s %u:%u/%u.%u", name, a.zone, a.net, a.node, a.point);
        out.push_back(buf);
    };
    addr("orig", h.origAddress);
    addr("dest", h.destAddress);
    out.push_back(stamp("written", h.dateWritten));
    out.push_back(stamp("arrived", h.dateArrived));
    // The offset is signed: stored bytes 88 FF read as 0xFF88 and must print as -120, not 65416.
    out.push_back("  utc_ofs " + std::to_string(static_cast<int16_t>(getLe16(h.reserved))));
    out.push_back("  replyto " + std::to_string(reservedWord32(h, kResReplyTo)));
    // Nine reply slots of four bytes each, all printed on one line, unused ones too.
    std::string replies = "  replies";
    for (int i = 0; i < 9; ++i)
        replies += " " + std::to_string(reservedWord32(h, kResReplies + 4 * i));
    out.push_back(replies);
    out.push_back("  umsgid_field " + std::to_string(reservedWord32(h, kResUmsgid)));
    // One byte longer than the field and zeroed, so the copy ends in a NUL even when the date
    // fills the field completely.
    char ftsc[kFtscDateSize + 1] = {};
    memcpy(ftsc, h.reserved + kResFtscDate, kFtscDateSize);
    out.push_back(quoted("ftsc_date", ftsc));
    // Computed from the name by the checker and not by the engine, so it has no Read bit. The
    // index hash below can differ from it in bit 31.
    snprintf(buf, sizeof buf, "  hash_of_to 0x%08x", checker::toNameHash(h.toName));
    out.push_back(buf);
    // *.MSG areas have no index, so the listing has no such line for them.
    if (squish) {
        snprintf(buf, sizeof buf, "  hash_in_index 0x%08x", indexHash);
        out.push_back(buf);
    }
    out.push_back("  ctrl_len " + std::to_string(m.control.size()));
    out.push_back("  ctrl \"" + renderBytes(m.control) + "\"");
    out.push_back("  text_len " + std::to_string(m.text.size()));
    // The listing counts stored and read text separately; readWhole gives one text, so both lines
    // carry its size.
    out.push_back("  text_read " + std::to_string(m.text.size()));
    if (m.text.empty()) {
        out.push_back("  text (empty)");
    } else {
        out.push_back("  text:");
        size_t pos = 0;
        // Each CR ends a line and is not printed; a last piece without one is marked. "a\r\rb"
        // gives "  |a", "  |" and "  |b [no CR]". No empty line follows a closing CR.
        while (pos < m.text.size()) {
            size_t cr = m.text.find('\r', pos);
            if (cr == std::string::npos) {
                out.push_back("  |" + renderBytes(m.text.substr(pos)) + " [no CR]");
                break;
            }
            out.push_back("  |" + renderBytes(m.text.substr(pos, cr - pos)));
            pos = cr + 1;
        }
    }
    return out;
}

// The listing's lines brought to what we compare: flag names after the
// attribute value dropped; for *.MSG the terminating NUL, which the other
// implementation hands out as a last text byte, left out, and its -1
// control length for a message without a body read as 0.
std::vector<std::string> normalise(std::vector<std::string> lines, bool squish) {
    std::vector<std::string> out;
    bool dropNul = false;
    // Depends on the exact form render() uses for a last piece without CR: the NUL must stand
    // alone on the last line, which it does when the text before it ends in CR.
    if (!squish && !lines.empty() && lines.back() == "  |\\x00 [no CR]") {
        lines.pop_back();
        dropNul = true;
    }
    for (auto& l : lines) {
        // render() has no line to set against this one.
        if (l.rfind("  ctrl_len_reported", 0) == 0) continue;
        // The value starts at column 7, so the cut falls at the space after it: "  attr 0x00000004
        // read" becomes "  attr 0x00000004". Without flag names find gives npos and the line stays
        // whole.
        if (l.rfind("  attr ", 0) == 0) l = l.substr(0, l.find(' ', 7));
        if (dropNul && (l.rfind("  text_len ", 0) == 0 || l.rfind("  text_read ", 0) == 0)) {
            // The dropped NUL was counted in both lengths, so a listed 41 becomes 40, which is
            // what m.text.size() gives.
            size_t sp = l.rfind(' ');
            l = l.substr(0, sp + 1) + std::to_string(std::stoul(l.substr(sp + 1)) - 1);
        }
        out.push_back(l);
    }
    return out;
}

// The tests open copies in a scratch directory, so nothing the engine writes while an area is open
// can change the fixtures.
class InteropTest : public ::testing::Test {
  protected:
    void SetUp() override {
        copyFixtures(dir.path());
        listing = readListing();
        // A fatal failure in SetUp keeps the test body from running, where listing["squish"] would
        // quietly create an empty section.
        ASSERT_EQ(listing.size(), 2u);
    }
    ScratchDir dir;
    std::map<std::string, Listing> listing;
};

// Area figures are looked up as complete lines, so a wrong number shows up as a line that is not
// in the listing.
TEST_F(InteropTest, SquishFixtureReadsAsListed) {
    const Listing& l = listing["squish"];
    AreaHandle area = OpenArea(dir / "ref", kOpenExisting, kTypeSquish | kTypeEcho);
    ASSERT_NE(area, nullptr) << LastErrorText();
    EXPECT_TRUE(l.lines.count("area.num_msg " + std::to_string(messageCount(area))));
    EXPECT_TRUE(l.lines.count("area.high_msg " + std::to_string(highestMessage(area))));
    EXPECT_TRUE(l.lines.count("area.high_water_msgn " + std::to_string(GetHighWater(area))));
    // The index hash is taken from the raw bytes through the checker. Message numbers start at 1
    // and index records at 0, hence number - 1; at() throws if the record is missing.
    checker::SquishReport raw = checker::checkSquish(dir / "ref");
    ASSERT_EQ(l.msgs.size(), 4u);
    for (const auto& [number, lines] : l.msgs) {
        SCOPED_TRACE("squish message " + std::to_string(number));
        EXPECT_EQ(render(area, number, true, raw.index.at(number - 1).hash),
                  normalise(lines, true));
    }
    CloseArea(area);
}

// The same comparison for the other area type: render() gets a hash of 0 that it never prints, and
// normalise() takes off the NUL that the listing counts as text.
TEST_F(InteropTest, MsgFixtureReadsAsListed) {
    const Listing& l = listing["msg"];
    AreaHandle area = OpenArea(dir / "refmsg", kOpenExisting, kTypeSdm | kTypeEcho);
    ASSERT_NE(area, nullptr) << LastErrorText();
    EXPECT_TRUE(l.lines.count("area.num_msg " + std::to_string(messageCount(area))));
    EXPECT_TRUE(l.lines.count("area.high_msg " + std::to_string(highestMessage(area))));
    EXPECT_TRUE(l.lines.count("area.high_water_msgn " + std::to_string(GetHighWater(area))));
    ASSERT_EQ(l.msgs.size(), 4u);
    for (const auto& [number, lines] : l.msgs) {
        SCOPED_TRACE("*.MSG message " + std::to_string(number));
        EXPECT_EQ(render(area, number, false, 0), normalise(lines, false));
    }
    CloseArea(area);
}

// Guards the checker that other tests can lean on: its own decoding is held against the raw lines
// of a listing it had no part in.
TEST_F(InteropTest, CheckerAgreesWithTheRawListing) {
    const Listing& l = listing["squish"];
    checker::SquishReport r = checker::checkSquish(dir / "ref");
    // The message after << is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    char buf[256];
    // len=256 and rsvd1=0 can be written out as constants because checkSquish reports any other
    // value as a problem, and there were none.
    snprintf(buf, sizeof buf,
             "raw.base len=256 rsvd1=0 num_msg=%u high_msg=%u skip_msg=%u high_water=%u uid=%u",
             r.numMsg, r.highMsg, r.skipMsg, r.highWater, r.uid);
    EXPECT_TRUE(l.lines.count(buf)) << buf;
    snprintf(buf, sizeof buf,
             "raw.base base_name=\"\" begin_frame=%u last_frame=%u free_frame=%u "
             "last_free_frame=%u end_frame=%u",
             r.beginFrame, r.lastFrame, r.freeFrame, r.lastFreeFrame, r.endFrame);
    EXPECT_TRUE(l.lines.count(buf)) << buf;
    // Five records for the four messages listed: every record in the file is compared, including
    // one beyond the last message.
    ASSERT_EQ(r.index.size(), 5u);
    for (size_t i = 0; i < r.index.size(); ++i) {
        snprintf(buf, sizeof buf, "raw.idx[%zu] ofs=%u umsgid=%u hash=0x%08x", i + 1,
                 r.index[i].ofs, r.index[i].umsgid, r.index[i].hash);
        EXPECT_TRUE(l.lines.count(buf)) << buf;
    }
    // The id is constant here because frameAt refuses any other, and rsvd=0 because the chain walk
    // reports a reserved word that is not zero.
    for (const auto& f : r.chain) {
        snprintf(buf, sizeof buf,
                 "raw.chain @%u id=0xafae4453 next=%u prev=%u frame_length=%u msg_length=%u "
                 "clen=%u type=%u rsvd=0",
                 f.ofs, f.next, f.prev, f.frameLength, f.msgLength, f.clen, f.type);
        EXPECT_TRUE(l.lines.count(buf)) << buf;
    }
    ASSERT_EQ(r.freeChain.size(), 1u);
    EXPECT_EQ(r.freeChain[0].ofs, 21009u);

    // The hash test vectors of the format description.
    EXPECT_EQ(checker::toNameHash(""), 0u);
    EXPECT_EQ(checker::toNameHash("ALL"), 0x682Cu);
    EXPECT_EQ(checker::toNameHash("Sysop"), 0x007B0A60u);
    // Long enough for the top nibble to fill, so this one tests the folding; the short names above
    // never reach it.
    EXPECT_EQ(checker::toNameHash("Maximilian Alexander Fitzgerald III"), 0x58EEFFF9u);
    // Bytes above 0x7F show that characters are added unsigned and left alone by the case folding.
    EXPECT_EQ(checker::toNameHash("J\xF6rg M\xFCller"), 0x180D0AD2u);

    checker::SdmReport s = checker::checkSdm(dir / "refmsg");
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    ASSERT_EQ(s.files.size(), 4u);
    // files is sorted by number, so index 2 is the third file. The kludge comes without its SOH
    // and CR.
    EXPECT_EQ(s.files[2].kludges.at(0), "INTL 1:234/56 2:240/5832");
    EXPECT_EQ(s.files[0].replyTo, 3u);
}

}  // namespace
}  // namespace tanvik::test

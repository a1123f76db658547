/*
 * Decodes Squish areas and *.MSG directories straight from their bytes and collects broken rules
 * as lines of text, so one run can report several faults. checkSquish reads both files whole,
 * decodes the base header, then walks the message chain both ways, the index, the free chain and
 * finally the frames as they lie in the file, later passes relying on the chains gathered before
 * them. checkSdm takes the files in number order and splits each into header fields, kludges and
 * text. A walk stops at the first frame it cannot decode, since nothing after it can be located.
 */
#include "format_checker.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace checker {

namespace {

// An empty file gives ok true and an empty string; only a file that cannot be opened gives ok
// false.
std::string slurp(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes past the end read as zero: a frame that claims more than the file
// holds is reported by the length checks, and reading on must not fault.
uint32_t u16(const std::string& b, size_t at) {
    // The order of the tests matters: with `at` beyond the size, the unsigned subtraction would
    // wrap to a huge number and let the read through.
    if (at >= b.size() || b.size() - at < 2) return 0;
    return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}

uint32_t u32(const std::string& b, size_t at) {
    // Two checked halves: a value cut in the middle by the end of the file keeps its low word and
    // gets zero for the high one.
    return u16(b, at) | (u16(b, at + 2) << 16);
}

std::string cstr(const std::string& b, size_t at, size_t width) {
    // substr throws when its start lies beyond the end, hence the clamp. A field without a NUL is
    // returned at its full width.
    std::string s = b.substr(std::min(at, b.size()), width);
    size_t nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

template <typename... T>
std::string say(T... parts) {
    std::ostringstream s;
    (s << ... << parts);
    return s.str();
}

}  // namespace

// Case is folded for ASCII letters only; other bytes count as they stand, unsigned, so 0xF6 adds
// 246 and not a negative number. "ALL" goes 0x61, 0x67C, 0x682C.
uint32_t toNameHash(const std::string& to) {
    uint32_t h = 0;
    for (unsigned char c : to) {
        if (c == 0) break;
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        h = (h << 4) + c;
        // Once the top nibble is in use it is folded into bits 4 to 7 (0x60000000 gives 0x60),
        // because the next shift by four pushes it out of the word.
        uint32_t g = h & 0xF0000000u;
        if (g) {
            h |= g >> 24;
            h |= g;
        }
    }
    // Bit 31 is cleared because the index keeps the Read flag there; checkSquish puts it back from
    // the attributes.
    return h & 0x7FFFFFFFu;
}

SquishReport checkSquish(const std::string& areaPath, bool interrupted) {
    SquishReport r;
    bool okD, okI;
    std::string d = slurp(areaPath + ".sqd", okD);
    std::string x = slurp(areaPath + ".sqi", okI);
    if (!okD || !okI) {
        r.problems.push_back("area files missing");
        return r;
    }
    r.sqdSize = d.size();
    r.sqiSize = x.size();
    if (d.size() < 256) {
        r.problems.push_back("data file shorter than 256 bytes");
        return r;
    }
    uint32_t len = u16(d, 0);
    r.numMsg = u32(d, 4);
    r.highMsg = u32(d, 8);
    r.skipMsg = u32(d, 12);
    r.highWater = u32(d, 16);
    r.uid = u32(d, 20);
    r.beginFrame = u32(d, 104);
    r.lastFrame = u32(d, 108);
    r.freeFrame = u32(d, 112);
    r.lastFreeFrame = u32(d, 116);
    r.endFrame = u32(d, 120);
    r.maxMsg = u32(d, 124);
    r.keepDays = static_cast<uint16_t>(u16(d, 128));
    auto bad = [&](std::string s) { r.problems.push_back(std::move(s)); };
    if (len != 256) bad(say("header len ", len));
    if (u16(d, 130) != 28) bad(say("sz_sqhdr ", u16(d, 130)));
    if (r.numMsg != r.highMsg) bad(say("num_msg ", r.numMsg, " != high_msg ", r.highMsg));
    // What a killed append left after the last frame is cut off first, so the size check and the
    // bounds in frameAt see only the part readers use. A file shorter than end_frame is still
    // reported.
    if (interrupted && r.endFrame < d.size()) d.resize(r.endFrame);
    if (r.endFrame != d.size()) bad(say("end_frame ", r.endFrame, " != size ", d.size()));
    if (u16(d, 2) != 0) bad("reserved word after len not zero");
    for (size_t i = 132; i < 256; ++i) {
        if (d[i] != 0) {
            bad("reserved header bytes not zero");
            break;
        }
    }
    if (!interrupted && x.size() % 12 != 0)
        bad(say("index of ", x.size(), " bytes, not a whole number of records"));
    // Without this return the index pass below would read r.index past its end, as it counts up to
    // numMsg.
    if (x.size() < size_t(r.numMsg) * 12) {
        bad(say("index holds ", x.size() / 12, " records for ", r.numMsg, " messages"));
        return r;
    }
    // Only whole records are taken; a remainder of fewer than 12 bytes is left out of the report's
    // index.
    for (size_t i = 0; i + 12 <= x.size(); i += 12)
        r.index.push_back({u32(x, i), u32(x, i + 4), u32(x, i + 8)});

    // False means the offset cannot be a frame: inside the base header, too near the end for 28
    // header bytes, a wrong id, or a body running past end_frame. The sums are 64-bit, since an
    // offset near 4 GB plus a length would wrap and look small. On false, f may or may not have
    // been filled, so callers must not use it.
    auto frameAt = [&](uint32_t ofs, SquishFrame& f) -> bool {
        if (ofs < 256 || uint64_t(ofs) + 28 > d.size()) return false;
        if (u32(d, ofs) != 0xAFAE4453u) return false;
        f = {ofs,
             u32(d, ofs + 4),
             u32(d, ofs + 8),
             u32(d, ofs + 12),
             u32(d, ofs + 16),
             u32(d, ofs + 20),
             static_cast<uint16_t>(u16(d, ofs + 24))};
        return uint64_t(ofs) + 28 + f.frameLength <= r.endFrame;
    };

    // Message chain, forwards.
    std::set<uint32_t> seen;
    // The offset of the frame just passed, which the next one must name as its back link. The
    // first frame must therefore have prev 0.
    uint32_t prev = 0;
    for (uint32_t ofs = r.beginFrame; ofs != 0;) {
        SquishFrame f;
        // Entered before the frame is read, so a link back to a visited frame ends the walk
        // instead of repeating it for good.
        if (!seen.insert(ofs).second) {
            bad(say("message chain loops at ", ofs));
            break;
        }
        if (!frameAt(ofs, f)) {
            bad(say("bad frame in message chain at ", ofs));
            break;
        }
        if (f.prev != prev) bad(say("frame ", ofs, " prev ", f.prev, " expected ", prev));
        if (f.type != 0) bad(say("frame ", ofs, " in message chain has type ", f.type));
        if (f.msgLength > f.frameLength) bad(say("frame ", ofs, " msg_length > frame_length"));
        // 238 bytes of message header come before the control text within msg_length: a length of
        // 300 leaves room for a clen of at most 62.
        if (uint64_t(f.clen) + 238 > f.msgLength) bad(say("frame ", ofs, " clen too long"));
        if (u16(d, ofs + 26) != 0) bad(say("frame ", ofs, " reserved not zero"));
        uint32_t attr = u32(d, ofs + 28);
        if (!(attr & 0x00020000u)) bad(say("frame ", ofs, " header without uid bit"));
        r.chain.push_back(f);
        prev = ofs;
        ofs = f.next;
        // An append that stopped short links the last frame to the end.
        if (interrupted && prev == r.lastFrame && ofs == r.endFrame) break;
    }
    // With no messages the loop never runs and prev stays 0, so last_frame must be 0 as well.
    if (prev != r.lastFrame) bad(say("chain ends at ", prev, " but last_frame ", r.lastFrame));
    // And backwards.
    std::vector<uint32_t> back;
    seen.clear();
    // Follows the prev links from last_frame; reversed, the offsets must equal the forward chain,
    // which catches a frame that only one direction reaches.
    for (uint32_t ofs = r.lastFrame; ofs != 0;) {
        SquishFrame f;
        if (!seen.insert(ofs).second || !frameAt(ofs, f)) {
            bad("message chain broken backwards");
            break;
        }
        back.push_back(ofs);
        ofs = f.prev;
    }
    std::reverse(back.begin(), back.end());
    std::vector<uint32_t> forward;
    for (auto& f : r.chain) forward.push_back(f.ofs);
    if (back != forward) bad("message chain differs forwards and backwards");
    if (r.chain.size() != r.numMsg)
        bad(say("chain holds ", r.chain.size(), " frames for ", r.numMsg, " messages"));

    // Index: one record per chained frame, in order, ascending uids, hashes.
    uint32_t lastUid = 0;
    // Bounded by the chain too, which may have been cut short by a bad frame.
    for (uint32_t i = 0; i < r.numMsg && i < r.chain.size(); ++i) {
        const auto& e = r.index[i];
        const auto& f = r.chain[i];
        if (e.ofs != f.ofs) bad(say("index ", i + 1, " points at ", e.ofs, " not ", f.ofs));
        // Starting from lastUid 0, this also refuses a uid of 0 in the first record.
        if (e.umsgid <= lastUid) bad(say("index ", i + 1, " uid ", e.umsgid, " not ascending"));
        if (e.umsgid >= r.uid) bad(say("index ", i + 1, " uid ", e.umsgid, " >= next uid"));
        lastUid = e.umsgid;
        uint32_t attr = u32(d, f.ofs + 28);
        // The `to` name lies 40 bytes into the message header, which itself follows the 28 bytes
        // of frame header. Attribute bit 4 turns on bit 31 of the stored hash.
        uint32_t want = toNameHash(cstr(d, f.ofs + 28 + 40, 36)) | ((attr & 4) ? 0x80000000u : 0);
        if (e.hash != want) bad(say("index ", i + 1, " hash wrong"));
        if (u32(d, f.ofs + 28 + 214) != e.umsgid) bad(say("header ", i + 1, " umsgid differs"));
    }
    // Records beyond the message count may stay in the file if they are blank: offset 0, uid and
    // hash all ones. After an interrupted append they may hold anything.
    for (size_t i = r.numMsg; i < r.index.size() && !interrupted; ++i) {
        const auto& e = r.index[i];
        bool blank = e.ofs == 0 && e.umsgid == 0xFFFFFFFFu && e.hash == 0xFFFFFFFFu;
        if (!blank) bad(say("surplus index record ", i + 1, " not blank"));
    }

    // Free chain.
    prev = 0;
    seen.clear();
    // The same walk as for messages, with 0 at both ends, but the frames must have type 1. As
    // chained messages must have type 0, a frame sitting in both chains is reported by one of the
    // two type checks.
    for (uint32_t ofs = r.freeFrame; ofs != 0;) {
        SquishFrame f;
        if (!seen.insert(ofs).second || !frameAt(ofs, f)) {
            bad(say("free chain broken at ", ofs));
            break;
        }
        if (f.type != 1) bad(say("free frame ", ofs, " has type ", f.type));
        if (f.prev != prev) bad(say("free frame ", ofs, " prev wrong"));
        r.freeChain.push_back(f);
        prev = ofs;
        ofs = f.next;
    }
    if (prev != r.lastFreeFrame) bad("free chain does not end at last_free_frame");

    // Frames lie back to back from 256 to end_frame, each in exactly one chain.
    std::set<uint32_t> chained;
    for (auto& f : r.chain) chained.insert(f.ofs);
    for (auto& f : r.freeChain) chained.insert(f.ofs);
    uint32_t walked = 0;
    // Needs no links: the next frame begins where this one ends, so a frame at 256 with
    // frame_length 300 is followed by one at 256 + 28 + 300 = 584. The step is at least 28, so the
    // walk ends even on zero lengths.
    for (uint64_t ofs = 256; ofs < r.endFrame;) {
        SquishFrame f;
        if (!frameAt(static_cast<uint32_t>(ofs), f)) {
            bad(say("no frame at ", ofs, " walking the file"));
            break;
        }
        if (!chained.count(static_cast<uint32_t>(ofs))) bad(say("frame ", ofs, " in no chain"));
        ++walked;
        ofs += 28 + uint64_t(f.frameLength);
    }
    // The loop finds frames missing from the chains; the counts also show the reverse, a chained
    // offset that the walk never lands on.
    if (walked != chained.size()) bad("frames in the file and in the chains differ");
    return r;
}

SdmReport checkSdm(const std::string& directory) {
    SdmReport r;
    DIR* dir = opendir(directory.c_str());
    if (!dir) {
        r.problems.push_back("directory missing");
        return r;
    }
    std::vector<std::pair<uint32_t, std::string>> names;
    while (auto* e = readdir(dir)) {
        std::string n = e->d_name;
        // The shortest name possible is "1.msg", five characters. Names not starting with a digit
        // are other files and no fault.
        if (n.size() < 5 || !isdigit(static_cast<unsigned char>(n[0]))) continue;
        size_t dot = n.find('.');
        if (dot == std::string::npos || n.substr(dot) != ".msg") continue;
        // stoul stops at the first non-digit, so "12a.msg" gives 12 and "007.msg" gives 7; both
        // are kept here and reported below, when the name is rebuilt from the number.
        names.push_back({static_cast<uint32_t>(std::stoul(n.substr(0, dot))), n});
    }
    closedir(dir);
    // readdir promises no order. Sorting on the number first puts 9.msg before 10.msg, which
    // sorting by name would not.
    std::sort(names.begin(), names.end());
    for (const auto& entry : names) {
        // Named copies: clang cannot capture structured bindings in a lambda.
        const uint32_t number = entry.first;
        const std::string& name = entry.second;
        bool ok;
        std::string b = slurp(directory + "/" + name, ok);
        auto bad = [&](std::string s) { r.problems.push_back(name + ": " + s); };
        if (name != std::to_string(number) + ".msg") bad("name not in N.msg form");
        // A file that could not be read arrives here as empty and is reported as short. It gets no
        // entry in r.files, so positions there can shift.
        if (b.size() < 190) {
            bad("shorter than 190 bytes");
            continue;
        }
        MsgFileReport m;
        m.number = number;
        for (auto [at, width] : {std::pair<size_t, size_t>{0, 36}, {36, 36}, {72, 72}}) {
            if (b[at + width - 1] != 0) bad("text field without NUL");
            // When the field has no NUL, the search lands beyond it or gives npos, and the padding
            // loop does not run.
            size_t nul = b.find('\0', at);
            for (size_t i = nul; i < at + width; ++i)
                if (b[i] != 0) bad("text field not zero-padded");
        }
        m.from = cstr(b, 0, 36);
        m.to = cstr(b, 36, 36);
        m.subject = cstr(b, 72, 72);
        m.dateText = cstr(b, 144, 20);
        m.destNode = static_cast<uint16_t>(u16(b, 166));
        m.origNode = static_cast<uint16_t>(u16(b, 168));
        m.origNet = static_cast<uint16_t>(u16(b, 172));
        m.destNet = static_cast<uint16_t>(u16(b, 174));
        m.writtenDate = static_cast<uint16_t>(u16(b, 176));
        m.writtenTime = static_cast<uint16_t>(u16(b, 178));
        m.arrivedDate = static_cast<uint16_t>(u16(b, 180));
        m.arrivedTime = static_cast<uint16_t>(u16(b, 182));
        m.replyTo = static_cast<uint16_t>(u16(b, 184));
        m.attribute = static_cast<uint16_t>(u16(b, 186));
        // FTS-0001 date text: "DD Mon YY  HH:MM:SS".
        static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
        const std::string& t = m.dateText;
        // The length is tested first, which makes the indexing valid. A month must start at a
        // multiple of 3 in the list: "Mar" is at 6, while "anF" at 1 is refused. npos is itself
        // divisible by 3, so it needs its own test.
        bool dateOk = t.size() == 19 && t[2] == ' ' && t[6] == ' ' && t[9] == ' ' && t[10] == ' ' &&
                      t[13] == ':' && t[16] == ':' &&
                      std::string(months).find(t.substr(3, 3)) % 3 == 0 &&
                      std::string(months).find(t.substr(3, 3)) != std::string::npos;
        if (!dateOk) bad("date text '" + t + "' not in FTS-0001 form");
        std::string body = b.substr(190);
        size_t nul = body.find('\0');
        // The first NUL must also be the last byte. An empty body needs none.
        m.endsWithNul = nul != std::string::npos && nul + 1 == body.size();
        if (!body.empty() && !m.endsWithNul) bad("body does not end with exactly one NUL");
        if (nul != std::string::npos) body.resize(nul);
        size_t pos = 0;
        // Only lines at the very start count as kludges; a SOH line after ordinary text stays in
        // the text.
        while (pos < body.size() && body[pos] == '\x01') {
            size_t cr = body.find('\r', pos);
            if (cr == std::string::npos) {
                bad("kludge line without CR");
                cr = body.size();
            }
            m.kludges.push_back(body.substr(pos + 1, cr - pos - 1));
            pos = cr + 1;
        }
        // After a kludge without CR, pos is one past the end of the body, where substr would
        // throw.
        m.text = body.substr(std::min(pos, body.size()));
        r.files.push_back(std::move(m));
    }
    return r;
}

}  // namespace checker

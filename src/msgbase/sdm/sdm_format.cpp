/*
 * Converts between the stored form of a *.MSG message, a fixed header followed by one body, and
 * the MsgHeader, control and text the API works with. On reading, splitBody separates the leading
 * control lines from the text, and decodeFileHeader combines the header bytes with those lines,
 * since zones and points come from them. On writing, encodeFileHeader fills the fixed fields, and
 * bodyPrefix turns zones, points and control back into lines for the start of the body. Dates
 * exist twice in the header, as text and as binary stamps, and much of the code decides which of
 * the two to use. The functions keep no state between calls.
 */
#include "msgbase/sdm/sdm_format.h"

#include <strings.h>
#include <cstdio>
#include <cstring>

#include "msgbase/byte_order.h"
#include "msgbase/kludge.h"

namespace tanvik::sdm {

namespace {

// Read by position in both directions: monthNumber returns index + 1 and formatDateText prints
// entry month - 1.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthNumber(const char* name) {
    for (int i = 0; i < 12; ++i) {
        if (strncasecmp(name, kMonths[i], 3) == 0) return i + 1;
    }
    return 1;  // unknown names count as January
}

// Moves a year into the hundred years from currentYear - 49 to currentYear + 50. With 2024 as the
// current year, 75 becomes 1975 and stays, while 74 becomes 1974 and then 2074. A year counted
// from 1900 also comes out right: 124 goes up in hundreds to 2024.
int windowYear(int year, int currentYear) {
    if (year < 100) year += 1900;
    while (year <= currentYear - 50) year += 100;
    while (year > currentYear + 50) year -= 100;
    return year;
}

// Some software keeps zones and points where the binary dates go (the
// layout's older use of these bytes): such a "date" has month 0 or a day of
// 0 and is not taken.
bool plausible(DosStamp s) {
    DosFields f = decodeDosStamp(s);
    // Years after 2030 are refused too, so such a stamp gives way to the date text.
    return f.day >= 1 && f.day <= 31 && f.month >= 1 && f.month <= 12 && f.year - 1980 <= 50 &&
           f.hour <= 23 && f.minute <= 59;
}

// Reads "z:n/f" (zone optional) from `text`.
bool parseAddress(const char*& p, uint16_t& zone, uint16_t& net, uint16_t& node) {
    unsigned z, n, f;
    int used = 0;
    // The %n count is not part of sscanf's result, so 3 means all three numbers were read. The
    // pointer moves only on success, which lets the caller read a second address from where the
    // first one ended.
    if (sscanf(p, "%u:%u/%u%n", &z, &n, &f, &used) == 3 && used > 0) {
        zone = static_cast<uint16_t>(z);
        net = static_cast<uint16_t>(n);
        node = static_cast<uint16_t>(f);
        p += used;
        return true;
    }
    return false;
}

}  // namespace

// The control part comes out as pieces that each start with ^A, with one NUL after the last, so it
// is a single NUL when there are no control lines. The text is given as an offset and length into
// the body, and ends before the body's first NUL.
SplitBody splitBody(std::string_view body) {
    SplitBody out;
    size_t end = body.find('\0');
    if (end != std::string_view::npos) body = body.substr(0, end);
    size_t pos = 0;
    auto isEol = [&](size_t i) { return i < body.size() && (body[i] == '\r' || body[i] == '\n'); };
    while (isEol(pos)) ++pos;
    // Stays 0 when no control line is found, so line ends skipped at the top of a plain message
    // still belong to its text.
    size_t textStart = 0;
    while (pos < body.size() && (body[pos] == kSoh || body.substr(pos, 5) == "AREA:")) {
        size_t start = body[pos] == kSoh ? pos + 1 : pos;
        size_t lineEnd = start;
        while (lineEnd < body.size() && !isEol(lineEnd)) ++lineEnd;
        // An AREA: line has no ^A in the file but gets one here, so that all pieces are separated
        // alike; bodyPrefix leaves it out again.
        out.control += kSoh;
        out.control.append(body.substr(start, lineEnd - start));
        pos = lineEnd;
        if (isEol(pos)) {
            char first = body[pos++];
            if (isEol(pos) && body[pos] != first) ++pos;  // CR LF or LF CR
        }
        // The text starts after one line end, before the blank lines are skipped; those are passed
        // over only to see whether another control line follows. In "^APID x", CR, CR, "Hello" the
        // text starts at offset 7 and keeps the second CR.
        textStart = pos;
        while (isEol(pos)) ++pos;
    }
    out.control += '\0';
    out.textStart = textStart;
    out.textLength = body.size() - textStart;
    return out;
}

MsgHeader decodeFileHeader(const uint8_t in[kFileHeaderSize], std::string_view control,
                           time_t now) {
    MsgHeader h;
    auto copyText = [](char* field, size_t size, const uint8_t* src) {
        memcpy(field, src, size);
        // A field filled to its last byte has no NUL in the file, so the last byte is given up for
        // one.
        field[size - 1] = '\0';
        for (size_t i = 0; i < size && field[i] != '\0'; ++i) {
            if (static_cast<unsigned char>(field[i]) < 0x20) field[i] = ' ';
        }
    };
    copyText(h.fromName, kFromNameSize, in);
    copyText(h.toName, kToNameSize, in + 36);
    copyText(h.subject, kSubjectSize, in + 72);
    char dateText[kDateTextSize];
    memcpy(dateText, in + 144, kDateTextSize);
    dateText[kDateTextSize - 1] = '\0';
    uint16_t timesRead = getLe16(in + 164);
    h.destAddress.node = getLe16(in + 166);
    h.origAddress.node = getLe16(in + 168);
    uint16_t cost = getLe16(in + 170);
    h.origAddress.net = getLe16(in + 172);
    h.destAddress.net = getLe16(in + 174);
    DosStamp written{getLe16(in + 176), getLe16(in + 178)};
    DosStamp arrived{getLe16(in + 180), getLe16(in + 182)};
    uint16_t replyTo = getLe16(in + 184);
    h.attributes = getLe16(in + 186);
    uint16_t nextReply = getLe16(in + 188);

    struct tm t;
    localtime_r(&now, &t);
    int year = t.tm_year + 1900;
    // In a DOS date the day is in the low five bits and the month above them: 0x21 is 1 * 32 + 1,
    // January 1.
    DosStamp parsed{0x21, 0};  // 1980-01-01 00:00:00
    bool haveParsed = parseDateText(dateText, year, parsed);
    if (!haveParsed) parsed = {0x21, 0};
    h.dateWritten = plausible(written) ? written : parsed;
    h.dateArrived = plausible(arrived) ? arrived : parsed;

    setReservedWord32(h, kResReplyTo, replyTo);
    setReservedWord32(h, kResReplies + 0 * 4, nextReply);
    setReservedWord32(h, kResReplies + 6 * 4, cost);
    setReservedWord32(h, kResReplies + 7 * 4, timesRead);
    // The date text is kept as it was read, so that encodeFileHeader can write it back without
    // reformatting it.
    memcpy(h.reserved + kResFtscDate, dateText, kDateTextSize);

    // Zones and points from the leading kludges; the first of each counts.
    bool intlSeen = false, fmptSeen = false, toptSeen = false;
    size_t pos = 0;
    while (pos < control.size()) {
        size_t start = control[pos] == kSoh ? pos + 1 : pos;
        size_t end = control.find(kSoh, start);
        if (end == std::string_view::npos) end = control.size();
        std::string line(control.substr(start, end - start));
        pos = end;
        const char* p = line.c_str();
        if (!intlSeen && strncmp(p, "INTL ", 5) == 0) {
            // Set before the line is checked: an INTL line that does not fit the header still
            // rules out later ones.
            intlSeen = true;
            p += 5;
            uint16_t dz, dn, df, oz, on, of;
            if (parseAddress(p, dz, dn, df)) {
                while (*p == ' ') ++p;
                // The destination comes first, then the origin. The zones are taken only when both
                // net/node pairs agree with the header.
                if (parseAddress(p, oz, on, of) && dn == h.destAddress.net &&
                    df == h.destAddress.node && on == h.origAddress.net &&
                    of == h.origAddress.node) {
                    h.destAddress.zone = dz;
                    h.origAddress.zone = oz;
                }
            }
        } else if (!fmptSeen && strncmp(p, "FMPT", 4) == 0) {
            fmptSeen = true;
            h.origAddress.point = static_cast<uint16_t>(strtoul(p + 4, nullptr, 10));
        } else if (!toptSeen && strncmp(p, "TOPT", 4) == 0) {
            toptSeen = true;
            h.destAddress.point = static_cast<uint16_t>(strtoul(p + 4, nullptr, 10));
        }
    }
    return h;
}

void encodeFileHeader(const MsgHeader& h, uint8_t out[kFileHeaderSize]) {
    // The zero fill also ends the text fields, which are copied at most one byte short of their
    // size.
    memset(out, 0, kFileHeaderSize);
    memcpy(out, h.fromName, strnlen(h.fromName, kFromNameSize - 1));
    memcpy(out + 36, h.toName, strnlen(h.toName, kToNameSize - 1));
    memcpy(out + 72, h.subject, strnlen(h.subject, kSubjectSize - 1));
    const char* ftsc = reinterpret_cast<const char*>(h.reserved + kResFtscDate);
    size_t ftscLen = strnlen(ftsc, kDateTextSize - 1);
    // Text kept from reading wins over dateWritten. A caller that changes dateWritten must also
    // clear the kept text for the new date to show in this field.
    if (ftscLen > 0) {
        memcpy(out + 144, ftsc, ftscLen);
    } else {
        std::string text = formatDateText(h.dateWritten);
        memcpy(out + 144, text.data(), std::min(text.size(), kDateTextSize - 1));
    }
    // The reserved slots mirror decodeFileHeader: 7 holds times read, 6 the cost, 0 the next
    // reply. Only the low 16 bits of each are stored.
    putLe16(out + 164, static_cast<uint16_t>(reservedWord32(h, kResReplies + 7 * 4)));
    putLe16(out + 166, h.destAddress.node);
    putLe16(out + 168, h.origAddress.node);
    putLe16(out + 170, static_cast<uint16_t>(reservedWord32(h, kResReplies + 6 * 4)));
    putLe16(out + 172, h.origAddress.net);
    putLe16(out + 174, h.destAddress.net);
    putLe16(out + 176, h.dateWritten.date);
    putLe16(out + 178, h.dateWritten.time);
    putLe16(out + 180, h.dateArrived.date);
    putLe16(out + 182, h.dateArrived.time);
    putLe16(out + 184, static_cast<uint16_t>(reservedWord32(h, kResReplyTo)));
    putLe16(out + 186, static_cast<uint16_t>(h.attributes));
    putLe16(out + 188, static_cast<uint16_t>(reservedWord32(h, kResReplies)));
}

void encodeRewrittenHeader(const MsgHeader& header, const uint8_t stored[kFileHeaderSize],
                           uint8_t out[kFileHeaderSize], time_t now) {
    encodeFileHeader(header, out);
    // Decoding the stored header shows which dates a reader was given, perhaps from the text
    // because the binary bytes held something else. Where the caller's date is still the same, the
    // four stored bytes go back unchanged. The control part can be empty because it has no effect
    // on dates.
    MsgHeader asRead = decodeFileHeader(stored, std::string_view(), now);
    if (header.dateWritten == asRead.dateWritten) memcpy(out + 176, stored + 176, 4);
    if (header.dateArrived == asRead.dateArrived) memcpy(out + 180, stored + 180, 4);
}

std::string bodyPrefix(const MsgHeader& h, std::string_view control, bool echo) {
    std::string out;
    control = control.substr(0, std::min(control.find('\0'), control.size()));
    char line[96];
    if (!echo) {
        const FtnAddress& o = h.origAddress;
        const FtnAddress& d = h.destAddress;
        if ((d.zone != 0 || o.zone != 0) && control.find("\x01INTL") == std::string_view::npos) {
            snprintf(line, sizeof line, "\x01INTL %u:%u/%u %u:%u/%u\r", d.zone, d.net, d.node,
                     o.zone, o.net, o.node);
            out += line;
        }
        // The literal is split because F is a hex digit: written in one piece, "\x01F" would be
        // read as a longer escape.
        if (o.point != 0 && control.find("\x01"
                                         "FMPT") == std::string_view::npos) {
            snprintf(line, sizeof line,
                     "\x01"
                     "FMPT %u\r",
                     o.point);
            out += line;
        }
        if (d.point != 0 && control.find("\x01TOPT") == std::string_view::npos) {
            snprintf(line, sizeof line, "\x01TOPT %u\r", d.point);
            out += line;
        }
    }
    size_t pos = 0;
    while (pos < control.size()) {
        size_t start = control[pos] == kSoh ? pos + 1 : pos;
        size_t end = control.find(kSoh, start);
        if (end == std::string_view::npos) end = control.size();
        std::string_view piece = control.substr(start, end - start);
        pos = end;
        // Two ^A in a row enclose nothing and would otherwise produce an empty control line.
        if (piece.empty()) continue;
        if (piece.substr(0, 5) != "AREA:") out += kSoh;
        out.append(piece);
        out += '\r';
    }
    return out;
}

std::string formatDateText(DosStamp stamp) {
    DosFields f = decodeDosStamp(stamp);
    // A stamp can hold day 0 or a month outside 1 to 12; both become 1, which also keeps the index
    // into kMonths in range.
    int day = f.day == 0 ? 1 : f.day;
    int month = (f.month >= 1 && f.month <= 12) ? f.month : 1;
    char buf[40];
    snprintf(buf, sizeof buf, "%02d %s %02d  %02d:%02d:%02d", day, kMonths[month - 1], f.year % 100,
             f.hour, f.minute, f.second);
    return buf;
}

bool parseDateText(std::string_view textView, int currentYear, DosStamp& stamp) {
    std::string text(textView);
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, month = 0;
    char mon[4] = {}, weekday[4] = {};
    bool ok = false;
    // The forms are tried in turn, and the one with seconds must come before the one without,
    // which would also match it and drop them. A failed try may leave values behind, but a form
    // that matches sets every field used below.
    if (sscanf(text.c_str(), "%d %3s %d %d:%d:%d", &day, mon, &year, &hour, &minute, &second) ==
        6) {
        month = monthNumber(mon);
        ok = true;
    } else if (sscanf(text.c_str(), "%d %3s %d %d:%d", &day, mon, &year, &hour, &minute) == 5) {
        month = monthNumber(mon);
        second = 0;
        ok = true;
    } else if (sscanf(text.c_str(), "%3s %d %3s %d %d:%d", weekday, &day, mon, &year, &hour,
                      &minute) == 6) {
        month = monthNumber(mon);
        second = 0;
        ok = true;
    } else if (sscanf(text.c_str(), "%d/%d/%d %d:%d:%d", &month, &day, &year, &hour, &minute,
                      &second) == 6) {
        ok = true;
    }
    if (!ok) return false;
    if (day < 1 || day > 31 || month < 1 || month > 12 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59 || year < 0)
        return false;
    year = windowYear(year, currentYear);
    // The DOS year is seven bits counted from 1980, so 2107 is the last. In 2024 a text year of 79
    // stays 1979 and is refused, and stamp keeps the value the caller gave it.
    if (year < 1980 || year > 1980 + 127) return false;
    DosFields f;
    f.year = year;
    f.month = month;
    f.day = day;
    f.hour = hour;
    f.minute = minute;
    f.second = second;
    stamp = encodeDosFields(f);
    return true;
}

}  // namespace tanvik::sdm

// Round trips with charsets in force through the real peers. FidoNet
// messages written in CP866 go out through "tanvik SCAN" into INN or exim
// and come back through "tanvik TOSS" on a CP866 site byte for byte, and on
// a UTF-8 site as the same text in UTF-8; what INN stored and what exim
// delivered reads, with python's email package, as the Unicode the author
// wrote. A UTF-8 quoted-printable article goes the other way, into FidoNet
// and out again, and keeps its text.
#include <iconv.h>

#include <algorithm>
#include <filesystem>

#include "gateway_site.h"
#include "msgbase/msgapi.h"
#include "peer_fixture.h"
#include "scan/address_parser.h"
#include "scan/mime_decoder.h"

namespace tanvik::test {
namespace {

// `utf8` in CP866, converted by the C library (not by the gateway's code).
std::string cp866(const std::string& utf8) {
    iconv_t cd = iconv_open("CP866", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "";
    std::string in = utf8;
    std::string out(in.size() * 2 + 4, '\0');
    char* inp = in.data();
    char* outp = out.data();
    size_t inLeft = in.size();
    size_t outLeft = out.size();
    size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "";
    out.resize(out.size() - outLeft);
    return out;
}

std::string crLines(std::string text) {
    std::replace(text.begin(), text.end(), '\n', '\r');
    return text;
}

// The longest prefix of UTF-8 `text` of at most `bytes` bytes that ends on
// a character boundary: what a FidoNet field of that width can hold.
std::string utf8Prefix(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The text in a FidoNet subject field (71 bytes and the NUL).
constexpr size_t kSubjectBytes = 71;

struct Written {
    const char* what;
    std::string from, subject, body;  // UTF-8, body with LF line ends
    std::string msgid;
};

// "Нина" begins with 0x8D in CP866, which FidoNet editors also write as a
// soft return; "№", "ё" and "Ё" sit in CP866's upper rows; the long
// subject needs several encoded words and a folded Subject line.
const Written kWritten[] = {
    {"short Cyrillic fields", "Иван Петров", "Привет всем",
     "Нина и Эдуард.\nВторая строка: ёлка, Ёж, № 5.\n\nПосле пустой строки.\n",
     " 2:240/100 00c86601"},
    {"a subject of full width", "Мария Сидорова",
     "Очень длинная тема о погоде в Москве и Санкт-Петербурге, зимой и летом",
     "Тема длиннее одного закодированного слова.\n", " 2:240/100 00c86602"},
};

struct StoredMessage {
    MsgHeader header;
    std::string control;
    std::string text;
};

// Every message of a Squish area, read through the message API.
std::vector<StoredMessage> readArea(const std::string& path) {
    static const int api = OpenApi();
    (void)api;
    std::vector<StoredMessage> out;
    AreaHandle area = OpenArea(path, kOpenExisting, kTypeSquish);
    if (area == nullptr) return out;
    for (uint32_t n = 1; n <= messageCount(area); ++n) {
        MessageHandle msg = OpenMessage(area, kMsgRead, n);
        if (msg == nullptr) continue;
        StoredMessage m;
        m.text.assign(static_cast<size_t>(std::max(GetTextLength(msg), 0)), '\0');
        m.control.assign(static_cast<size_t>(std::max(GetControlLength(msg), 0)), '\0');
        ReadMessage(msg, &m.header, 0, static_cast<uint32_t>(m.text.size()), m.text.data(),
                    static_cast<uint32_t>(m.control.size()), m.control.data());
        while (!m.text.empty() && m.text.back() == '\0') m.text.pop_back();
        while (!m.control.empty() && m.control.back() == '\0') m.control.pop_back();
        CloseMessage(msg);
        out.push_back(std::move(m));
    }
    CloseArea(area);
    return out;
}

const StoredMessage* withKludge(const std::vector<StoredMessage>& messages,
                                const std::string& kludge) {
    for (const StoredMessage& m : messages) {
        if (m.control.find(kludge) != std::string::npos) return &m;
    }
    return nullptr;
}

// The articles of an rnews batch ("#! rnews SIZE" before each).
std::vector<std::string> batchArticles(const std::string& batch) {
    std::vector<std::string> articles;
    size_t at = 0;
    while (at < batch.size() && batch.compare(at, 9, "#! rnews ") == 0) {
        size_t eol = batch.find('\n', at);
        if (eol == std::string::npos) break;
        size_t size = std::stoul(batch.substr(at + 9, eol - at - 9));
        articles.push_back(batch.substr(eol + 1, size));
        at = eol + 1 + size;
    }
    return articles;
}

// A FidoNet text for a failure message: CR shown as "\\r" and a line end.
std::string shown(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\r')
            out += "\\r\n";
        else if (c == '\x01')
            out += "^A";
        else
            out += c;
    }
    return out;
}

// An article without the Sender line INN adds for a poster on its own host
// ("root%host", no address to the email package): the defects counted are
// then the gateway's.
std::string withoutInnSender(const std::string& article) {
    size_t at = article.find("\nSender: ");
    if (at == std::string::npos || at > article.find("\n\n")) return article;
    return article.substr(0, at + 1) + article.substr(article.find('\n', at + 1) + 1);
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The receiving sites: the charset of their FidoNet side, the CHRS kludge
// they must write, and how a text of the author's reads there.
struct Receiver {
    const char* charset;
    const char* chrs;
    bool utf8;
    std::string local(const std::string& utf8Text) const {
        return utf8 ? utf8Text : cp866(utf8Text);
    }
};

const Receiver kReceivers[] = {
    {"UTF-8", "\001CHRS: UTF-8 4", true},
    {"CP866", "\001CHRS: CP866 2", false},
};

// A message `w` as a receiving site stores it: fields, CHRS and text.
// The text comes back as written, then an empty line and `tearLine`.
void expectReceived(const StoredMessage& m, const Written& w, const Receiver& r,
                    const std::string& tearLine) {
    EXPECT_STREQ(m.header.fromName, r.local(w.from).c_str());
    EXPECT_STREQ(m.header.subject, utf8Prefix(r.local(w.subject), kSubjectBytes).c_str());
    EXPECT_TRUE(contains(m.control, r.chrs)) << m.control;
    EXPECT_EQ(m.control.find("CHRS", m.control.find("CHRS") + 4), std::string::npos) << m.control;
    std::string text = crLines(r.local(w.body) + "\n" + tearLine);
    EXPECT_EQ(m.text.substr(0, text.size()), text) << shown(m.text);
}

class CharsetRoundTrip : public PeerTest {
  protected:
    CharsetRoundTrip(bool inn, bool exim) : PeerTest(inn, exim) {}

    void SetUp() override {
        PeerTest::SetUp();
        if (IsSkipped()) return;
        if (!havePython()) GTEST_SKIP() << "python3 is not available";
        if (cp866("Ё") != "\xf0") GTEST_SKIP() << "the C library has no CP866 converter";
    }

    // A site with the charset `charset` and the configuration lines `extra`.
    GatewaySite site(const std::string& name, const std::string& gateway,
                     const std::string& charset, const std::string& extra) {
        return GatewaySite(scratch_ / name, gateway, name + ".example.org",
                           "CHARSET " + charset + "\n" + extra);
    }
};

class CharsetNewsRoundTrip : public CharsetRoundTrip {
  protected:
    CharsetNewsRoundTrip() : CharsetRoundTrip(true, false) {}
};

class CharsetMailRoundTrip : public CharsetRoundTrip {
  protected:
    CharsetMailRoundTrip() : CharsetRoundTrip(false, true) {}
};

// CP866 echomail out through INN and batcher, in again on a UTF-8 and a
// CP866 site; INN's stored articles read as the author's Unicode.
TEST_F(CharsetNewsRoundTrip, Cp866EchomailComesBackFromInn) {
    PrivateInn inn(scratch_ / "inn", {"alt.test", "comp.os.linux"});
    GatewaySite a = site("a", "2:240/5", "CP866", "INEWS " + inn.inewsCommand() + "\n");
    for (const Written& w : kWritten) {
        FidoMessage m;
        m.from = cp866(w.from);
        m.subject = cp866(w.subject);
        ASSERT_LE(m.subject.size(), kSubjectBytes) << w.what;
        m.control = "\x01MSGID:" + w.msgid + "\001CHRS: CP866 2";
        // An empty line before the tear line, as FidoNet editors write.
        m.text = echoText(cp866(w.body) + "\n");
        a.post(kAltTest, m);
    }
    RunResult scan = a.run("SCAN");
    ASSERT_EQ(scan.exitCode, 0) << scan.out << scan.err;

    std::string batch = inn.takeFeedBatch();
    std::vector<std::string> articles = batchArticles(batch);
    ASSERT_EQ(articles.size(), std::size(kWritten)) << batch << inn.diagnostics() << a.log();

    std::vector<std::string> forPython;
    for (const std::string& article : articles) forPython.push_back(withoutInnSender(article));
    auto decoded = decodeMessages(forPython);
    ASSERT_EQ(decoded.size(), articles.size()) << decoded[0]["error"];
    for (size_t i = 0; i < articles.size(); ++i) {
        const Written* w = nullptr;
        for (const Written& candidate : kWritten) {
            if (decoded[i]["subject"] == candidate.subject) w = &candidate;
        }
        ASSERT_NE(w, nullptr) << articles[i];
        SCOPED_TRACE(w->what);
        RfcMessage article = parseRfcMessage(articles[i]);
        EXPECT_EQ(article.headers["MIME-Version"], "1.0") << articles[i];
        EXPECT_EQ(decoded[i]["charset"], "utf-8") << articles[i];
        EXPECT_EQ(decoded[i]["from-names"], w->from) << articles[i];
        EXPECT_EQ(decoded[i]["body"], w->body) << articles[i];
        EXPECT_EQ(decoded[i]["defects"], "0") << articles[i];
        EXPECT_EQ(headerFaults(articles[i]), "") << articles[i];
    }

    for (const Receiver& r : kReceivers) {
        SCOPED_TRACE(std::string("toss on a ") + r.charset + " site");
        GatewaySite b = site(std::string("to-") + r.charset, "2:240/6", r.charset,
                             "NEWSINBOUND inbound/*\nNAMETRANSLATION REALNAME\n");
        writeFile(b.path("inbound/batch"), batch);
        RunResult toss = b.run("TOSS");
        ASSERT_EQ(toss.exitCode, 0) << toss.out << toss.err;
        std::vector<StoredMessage> stored = readArea(b.path("msgbase/alttest"));
        ASSERT_EQ(stored.size(), std::size(kWritten)) << b.log();
        for (const Written& w : kWritten) {
            SCOPED_TRACE(w.what);
            const StoredMessage* m = withKludge(stored, "\x01MSGID:" + w.msgid);
            ASSERT_NE(m, nullptr);
            expectReceived(*m, w, r, "--- GoldED 3.0\n");
        }
    }
}

// A UTF-8 article in quoted-printable with an encoded-word subject, posted
// into INN, tossed into a UTF-8 site, and posted again from there by a
// FidoNet user with the same fields and text: the second article reads as
// the first.
TEST_F(CharsetNewsRoundTrip, Utf8ArticleComesBackThroughFidoNet) {
    PrivateInn inn(scratch_ / "inn", {"alt.test", "comp.os.linux"});
    const std::string subject = "Grüße aus Köln — привет из Москвы";
    const std::string name = "Jürgen Müller";
    const std::string text = "Schöne Grüße, naïve café — ½ € «ёлка».\n\nZweiter Absatz.\n";
    const std::string article =
        "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.de>\n"
        "Newsgroups: alt.test\n"
        "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln_=E2=80=94_?=\n"
        " =?UTF-8?B?0L/RgNC40LLQtdGCINC40Lcg0JzQvtGB0LrQstGL?=\n"
        "Message-ID: <utf8-qp.1@example.de>\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=UTF-8\n"
        "Content-Transfer-Encoding: quoted-printable\n"
        "\n"
        "Sch=C3=B6ne Gr=C3=BC=C3=9Fe, na=C3=AFve caf=C3=A9 =E2=80=94 =C2=BD =E2=82=AC =\n"
        "=C2=AB=D1=91=D0=BB=D0=BA=D0=B0=C2=BB.\n"
        "\n"
        "Zweiter Absatz.\n";
    auto posted = decodeMessages({article});
    ASSERT_EQ(posted[0]["subject"], subject) << posted[0]["error"];
    ASSERT_EQ(posted[0]["body"], text);

    std::vector<std::string> inews = {"/bin/sh", "-c", inn.inewsCommand()};
    RunResult post = runProgram(inews, scratch_.path(), article);
    ASSERT_EQ(post.exitCode, 0) << post.out << post.err;
    ASSERT_NE(inn.tokenOf("<utf8-qp.1@example.de>"), "") << inn.diagnostics();

    GatewaySite b =
        site("b", "2:240/6", "UTF-8",
             "NEWSINBOUND inbound/*\nNAMETRANSLATION REALNAME\nINEWS " + inn.inewsCommand() + "\n");
    writeFile(b.path("inbound/batch"), inn.takeFeedBatch());
    RunResult toss = b.run("TOSS");
    ASSERT_EQ(toss.exitCode, 0) << toss.out << toss.err;
    std::vector<StoredMessage> stored = readArea(b.path("msgbase/alttest"));
    ASSERT_EQ(stored.size(), 1u) << b.log();
    const StoredMessage& tossed = stored[0];
    EXPECT_STREQ(tossed.header.fromName, name.c_str());
    EXPECT_STREQ(tossed.header.subject, subject.c_str());
    EXPECT_TRUE(contains(tossed.control, "\001CHRS: UTF-8 4")) << tossed.control;
    EXPECT_EQ(tossed.text.substr(0, text.size()), crLines(text)) << tossed.text;

    // The FidoNet user posts it again, as his editor would: the fields and
    // text as the reader showed them, with the CHRS the area was read in.
    FidoMessage again;
    again.from = tossed.header.fromName;
    again.subject = tossed.header.subject;
    again.control = "\x01MSGID: 2:240/100 00c86603\001CHRS: UTF-8 4";
    std::string body = tossed.text.substr(0, text.size());
    std::replace(body.begin(), body.end(), '\r', '\n');
    again.text = echoText(body + "\n");
    b.post(kAltTest, again);
    RunResult scan = b.run("SCAN");
    ASSERT_EQ(scan.exitCode, 0) << scan.out << scan.err;

    // From the spool: batcher removed the feed's file that innd reopened on
    // the first flush, so the feed holds nothing more to batch.
    std::vector<std::string> articles = {
        inn.storedArticle("<MSGID_2=3A240=2F100_00c86603@fidonet.org>")};
    ASSERT_NE(articles[0], "") << inn.diagnostics() << b.log();
    auto decoded = decodeMessages({withoutInnSender(articles[0])});
    ASSERT_EQ(decoded.size(), 1u) << decoded[0]["error"];
    EXPECT_EQ(decoded[0]["subject"], subject) << articles[0];
    EXPECT_EQ(decoded[0]["from-names"], name) << articles[0];
    EXPECT_EQ(decoded[0]["body"], text) << articles[0];
    EXPECT_EQ(decoded[0]["charset"], "utf-8") << articles[0];
    EXPECT_EQ(decoded[0]["defects"], "0") << articles[0];
    EXPECT_EQ(headerFaults(articles[0]), "") << articles[0];
}

// CP866 netmail out through exim into a local mailbox, and that mailbox
// tossed on a UTF-8 and a CP866 site.
TEST_F(CharsetMailRoundTrip, Cp866NetmailComesBackFromExim) {
    PrivateExim exim(scratch_ / "exim", {"sysop"});
    GatewaySite a = site("a", "2:240/5", "CP866", "RMAIL " + exim.sendmailCommand() + "\n");
    for (const Written& w : kWritten) {
        FidoMessage m;
        m.from = cp866(w.from);
        m.to = "UUCP";
        m.subject = cp866(w.subject);
        m.attr = "0x101";  // Private, Local
        m.control = "\x01MSGID:" + w.msgid + "\001CHRS: CP866 2";
        m.text = crLines("To: sysop@gate.example.org\n" + cp866(w.body));
        a.post(kNetmail, m);
    }
    RunResult scan = a.run("SCAN");
    ASSERT_EQ(scan.exitCode, 0) << scan.out << scan.err;

    std::string mbox = exim.mailbox("sysop");
    std::vector<std::string> mails = mboxMessages(mbox);
    ASSERT_EQ(mails.size(), std::size(kWritten)) << exim.diagnostics() << a.log();
    auto decoded = decodeMessages(mails);
    ASSERT_EQ(decoded.size(), mails.size()) << decoded[0]["error"];
    for (size_t i = 0; i < mails.size(); ++i) {
        const Written& w = kWritten[i];
        SCOPED_TRACE(w.what);
        RfcMessage mail = parseRfcMessage(mails[i]);
        EXPECT_EQ(mail.headers["MIME-Version"], "1.0") << mails[i];
        EXPECT_EQ(decoded[i]["charset"], "utf-8") << mails[i];
        EXPECT_EQ(decoded[i]["subject"], w.subject) << mails[i];
        EXPECT_EQ(decoded[i]["from-names"], w.from) << mails[i];
        EXPECT_EQ(decoded[i]["to-addresses"], "sysop@gate.example.org") << mails[i];
        EXPECT_EQ(decoded[i]["body"], w.body) << mails[i];
        EXPECT_EQ(decoded[i]["defects"], "0") << mails[i];
        EXPECT_EQ(headerFaults(mails[i]), "") << mails[i];
    }

    for (const Receiver& r : kReceivers) {
        SCOPED_TRACE(std::string("toss on a ") + r.charset + " site");
        GatewaySite b = site(std::string("to-") + r.charset, "2:240/6", r.charset,
                             "MAILBOX 2:240/100 sysop.mbox Joe Sysop\nNAMETRANSLATION REALNAME\n");
        writeFile(b.path("sysop.mbox"), mbox);
        RunResult toss = b.run("TOSS");
        ASSERT_EQ(toss.exitCode, 0) << toss.out << toss.err;
        std::vector<StoredMessage> stored = readArea(b.path("msgbase/netmail"));
        ASSERT_EQ(stored.size(), std::size(kWritten)) << b.log();
        for (size_t i = 0; i < stored.size(); ++i) {
            SCOPED_TRACE(kWritten[i].what);
            // An empty line, then the Via line the toss adds.
            expectReceived(stored[i], kWritten[i], r, "\x01Via ");
        }
    }
}

}  // namespace
}  // namespace tanvik::test

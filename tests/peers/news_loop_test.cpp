// The whole way round: FidoNet echomail on one gateway, "tanvik SCAN",
// INN, INN's outgoing UUCP feed made into an rnews batch by batcher, and
// "tanvik TOSS" of that batch on a second gateway, which must give the
// messages their original MSGID and REPLY values back.
#include "gateway_site.h"
#include "peer_fixture.h"

namespace tanvik::test {
namespace {

struct Original {
    std::string subject;
    std::string msgid;  // MSGID value, from the blank after the colon
    std::string reply;  // REPLY value, or empty
    std::string body;
};

const Original kOriginals[] = {
    {"Round trip", " 2:240/100 0badc0de", "", "Out through news and back.\n"},
    {"Re: Round trip", " 2:240/100 0badc0df", " 2:240/100 0badc0de", "Threads survive.\n"},
};

// A batch as send-uucp leaves it for a compressed feed: the 12 bytes
// "#! gunbatch\n" and the gzip data.
std::string gunbatch(const std::string& batch, const std::string& cwd) {
    RunResult gz = runProgram({"gzip", "-c"}, cwd, batch);
    EXPECT_EQ(gz.exitCode, 0) << gz.err;
    return "#! gunbatch\n" + gz.out;
}

struct Receiver {
    const char* name;
    const char* config;
    bool compressed;
};

const Receiver kReceivers[] = {
    {"plain rnews batch", "NEWSINBOUND inbound/*\n", false},
    {"gzip batch with a gunbatch line",
     "NEWSINBOUND inbound/*\nEXTRACTART gzip -dcf\nEXTRACTSKIP 12\n", true},
};

class NewsLoop : public PeerTest {
  protected:
    NewsLoop() : PeerTest(true, false) {}
};

TEST_F(NewsLoop, MsgidComesBackThroughInnAndBatch) {
    PrivateInn inn(scratch_ / "inn", {"alt.test", "comp.os.linux"});
    GatewaySite a(scratch_ / "a", "2:240/5", "gate.example.org",
                  "INEWS " + inn.inewsCommand() + "\n");
    for (const Original& o : kOriginals) {
        FidoMessage m;
        m.subject = o.subject;
        m.control = "\x01MSGID:" + o.msgid;
        if (!o.reply.empty()) m.control += "\x01REPLY:" + o.reply;
        m.text = echoText(o.body);
        a.post(kAltTest, m);
    }
    RunResult scan = a.run("SCAN");
    ASSERT_EQ(scan.exitCode, 0) << scan.out << scan.err;

    std::string batch = inn.takeFeedBatch();
    ASSERT_EQ(batch.rfind("#! rnews ", 0), 0u) << batch << inn.diagnostics() << a.log();

    for (const Receiver& r : kReceivers) {
        SCOPED_TRACE(r.name);
        GatewaySite b(scratch_ / (std::string("b-") + (r.compressed ? "gz" : "plain")), "2:240/6",
                      "other.example.org", r.config);
        writeFile(b.path("inbound/batch"), r.compressed ? gunbatch(batch, b.dir()) : batch);
        RunResult toss = b.run("TOSS");
        ASSERT_EQ(toss.exitCode, 0) << toss.out << toss.err;
        EXPECT_FALSE(fileExists(b.path("inbound/batch"))) << b.log();

        const int count = static_cast<int>(std::size(kOriginals));
        ASSERT_EQ(b.count(kAltTest), count) << b.log();
        for (int n = 1; n <= count; ++n) {
            auto m = b.show(kAltTest, n);
            ASSERT_TRUE(m);
            const Original* o = nullptr;
            for (const Original& candidate : kOriginals) {
                if (candidate.subject == m->subject) o = &candidate;
            }
            ASSERT_NE(o, nullptr) << m->subject;
            SCOPED_TRACE(o->subject);
            EXPECT_EQ(shownKludge(m->control, "MSGID"), o->msgid) << m->control;
            EXPECT_EQ(shownKludge(m->control, "REPLY"),
                      o->reply.empty() ? std::nullopt : std::optional<std::string>(o->reply))
                << m->control;
            EXPECT_EQ(m->text.rfind(o->body, 0), 0u) << m->text;
        }
    }
}

}  // namespace
}  // namespace tanvik::test

// "tanvik TOSS" over rnews batches, run as a sysop would run it, in scratch
// sites; the areas are read back through the message engine.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "toss_site.h"

namespace tanvik::test {
namespace {

const char* const kNewsConfig =
    "NEWSINBOUND inbound/*\n"
    "DUPECHECKDIR dupes\n"
    "BADAREA BAD_MSGS\nDUPEAREA DUPES\nTOSSBADMSGS\nTOSSDUPES\n"
    "MAXAGE 30\n";

std::string subjectOf(const StoredMessage& m) {
    return m.header.subject;
}

std::vector<std::string> subjects(const std::optional<std::vector<StoredMessage>>& area) {
    std::vector<std::string> out;
    if (area) {
        for (const StoredMessage& m : *area) out.push_back(subjectOf(m));
    }
    return out;
}

// A batch of many articles over three areas (two Squish, one *.MSG) with
// crossposts, dupes, an unknown group and an article too old: every message
// lands where it belongs, in batch order, and the batch is deleted.
TEST(TossNews, ManyArticlesIntoAreasWithCrosspostsAndDupes) {
    TossSite site(kNewsConfig);
    const char* groups[] = {"comp.os.linux", "alt.test", "de.comm.gateways"};
    std::map<std::string, std::vector<std::string>> expected;  // area path -> subjects
    const char* paths[] = {"msgbase/linux", "msgbase/alttest", "msgbase/gateways"};
    std::vector<std::string> articles;
    for (int i = 0; i < 60; ++i) {
        NewsArticle a;
        a.subject = "Article " + std::to_string(i);
        a.messageId = "<art" + std::to_string(i) + "@example.org>";
        int g = i % 3;
        a.newsgroups = groups[g];
        expected[paths[g]].push_back(a.subject);
        if (i % 7 == 0) {  // crossposted to the next group as well
            int h = (g + 1) % 3;
            a.newsgroups += std::string(", ") + groups[h];
            expected[paths[h]].push_back(a.subject);
        }
        articles.push_back(a.text());
    }
    // Dupes of article 0 (crossposted) and article 5.
    for (int i : {0, 5}) {
        NewsArticle d;
        d.subject = "Dupe of " + std::to_string(i);
        d.messageId = "<art" + std::to_string(i) + "@example.org>";
        d.newsgroups = "comp.os.linux";
        articles.push_back(d.text());
    }
    NewsArticle unknown;
    unknown.subject = "Unknown group";
    unknown.messageId = "<unknown@example.org>";
    unknown.newsgroups = "rec.nowhere";
    articles.push_back(unknown.text());
    NewsArticle old;
    old.subject = "Too old";
    old.messageId = "<old@example.org>";
    old.newsgroups = "alt.test";
    old.date = "Fri, 01 Dec 1995 09:00:00 +0100";
    articles.push_back(old.text());

    // Split over two batch files.
    std::vector<std::string> first(articles.begin(), articles.begin() + 30);
    std::vector<std::string> second(articles.begin() + 30, articles.end());
    site.write("inbound/0001", rnewsBatch(first));
    site.write("inbound/0002", rnewsBatch(second));

    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(site.exists("inbound/0001"));
    EXPECT_FALSE(site.exists("inbound/0002"));

    for (int g = 0; g < 3; ++g) {
        bool squish = g < 2;
        auto area = site.area(paths[g], squish);
        ASSERT_TRUE(area) << paths[g];
        EXPECT_EQ(subjects(area), expected[paths[g]]) << paths[g];
        for (const StoredMessage& m : *area) {
            EXPECT_EQ(m.header.attributes & kAttrPrivate, 0u);
            EXPECT_TRUE(contains(m.control, "\x01MSGID: ")) << m.control;
        }
    }
    // A crosspost carries a different MSGID in each of its areas.
    auto linux = site.area("msgbase/linux", true);
    auto alttest = site.area("msgbase/alttest", true);
    ASSERT_TRUE(linux && alttest);
    EXPECT_EQ(subjectOf(linux->front()), "Article 0");
    auto crosspost = std::find_if(alttest->begin(), alttest->end(), [](const StoredMessage& m) {
        return subjectOf(m) == "Article 0";
    });
    ASSERT_NE(crosspost, alttest->end());
    EXPECT_NE(kludge(linux->front().control, "MSGID"), kludge(crosspost->control, "MSGID"));

    EXPECT_EQ(subjects(site.area("msgbase/dupes", true)),
              (std::vector<std::string>{"Dupe of 0", "Dupe of 5"}));
    EXPECT_EQ(subjects(site.area("msgbase/bad", true)),
              (std::vector<std::string>{"Unknown group", "Too old"}));

    // Console: per file, per area and the summary.
    EXPECT_TRUE(contains(r.out, "\nTossing news files:\n\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  30 messages found - 30 tossed\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  34 messages found - 34 tossed\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "2 files and 64 messages tossed in ")) << r.out;
    size_t linuxCount = expected["msgbase/linux"].size();
    EXPECT_TRUE(
        contains(r.out, "COMP.OS.LINUX contains " + std::to_string(linuxCount) + " new messages\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "BAD_MSGS contains 2 new bad messages\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "DUPES contains 2 new dupes\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  " + site.path("inbound/0001") + " deleted\n")) << r.out;

    std::string log = site.log();
    EXPECT_TRUE(contains(log, "TNVK tossing news files 'inbound/*'\r\n")) << log;
    EXPECT_TRUE(contains(log, "TNVK   tossing '" + site.path("inbound/0001") + "'\r\n")) << log;
    EXPECT_TRUE(contains(log, "TNVK     30 messages tossed\r\n")) << log;
    EXPECT_TRUE(contains(log, "TNVK   2 news files and 64 messages tossed\r\n")) << log;
    EXPECT_TRUE(
        contains(log, "TNVK COMP.OS.LINUX: " + std::to_string(linuxCount) + " messages tossed\r\n"))
        << log;
    EXPECT_TRUE(contains(log, "TNVK BAD_MSGS: 2 bad messages tossed\r\n")) << log;
    EXPECT_TRUE(contains(log, "TNVK DUPES: 2 dupes tossed\r\n")) << log;
    EXPECT_TRUE(contains(log, "TNVK   deleting '" + site.path("inbound/0002") + "'\r\n")) << log;
}

// The end-of-step bookkeeping: the echotoss list gets the areas that
// received news in front, in area order; with POINTMODE every such area's
// high-water mark and with SCANNEDFILE its last-scanned uid point at its
// newest message. The bad and dupe areas are never listed. LOCALECHOMAIL
// marks the news Local and changes none of this.
TEST(TossNews, EchotossHighWaterAndLastScanned) {
    TossSite site(std::string(kNewsConfig) +
                  "POINTMODE\nSCANNEDFILE lastscan.dat\nLOCALECHOMAIL\n");
    site.write("echotoss.log", "ZZZ.OTHER\r\nalt.test\r\n");
    std::vector<std::string> articles;
    for (const char* g : {"alt.test", "de.comm.gateways", "comp.os.linux", "alt.test"}) {
        NewsArticle a;
        a.newsgroups = g;
        a.messageId = "<" + std::string(g) + std::to_string(articles.size()) + "@example.org>";
        articles.push_back(a.text());
    }
    NewsArticle bad;
    bad.newsgroups = "rec.nowhere";
    articles.push_back(bad.text());
    site.write("inbound/batch", rnewsBatch(articles));

    RunResult r = site.toss({"-fechotoss.log"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(site.read("echotoss.log"),
              "COMP.OS.LINUX\r\nDE.COMM.GATEWAYS\r\nZZZ.OTHER\r\nalt.test\r\n");

    // Squish areas and the *.MSG area alike.
    struct AreaCheck {
        const char* tag;
        const char* path;
        bool squish;
        uint32_t messages;
    } checks[] = {{"COMP.OS.LINUX", "msgbase/linux", true, 1},
                  {"ALT.TEST", "msgbase/alttest", true, 2},
                  // 1.msg of a *.MSG echo area holds the high-water mark.
                  {"DE.COMM.GATEWAYS", "msgbase/gateways", false, 2}};
    ensureApi();
    std::string lastScanned = site.read("lastscan.dat");
    for (const AreaCheck& c : checks) {
        AreaHandle area = OpenArea(site.path(c.path), kOpenExisting,
                                   (c.squish ? kTypeSquish : kTypeSdm) | kTypeEcho);
        ASSERT_NE(area, nullptr) << c.path;
        EXPECT_EQ(messageCount(area), c.messages);
        uint32_t highest = highestMessage(area);
        EXPECT_EQ(GetHighWater(area), highest) << c.tag;
        uint32_t uid = MessageNumberToUid(area, highest);
        EXPECT_TRUE(contains(lastScanned, std::string(c.tag) + " " + std::to_string(uid) + "\r\n"))
            << lastScanned;
        CloseArea(area);
    }
    EXPECT_FALSE(contains(lastScanned, "BAD_MSGS")) << lastScanned;
    // Echomail written with POINTMODE is marked scanned, with LOCALECHOMAIL
    // local (*.MSG has no place for Scanned); the bad message is neither.
    auto alttest = site.area("msgbase/alttest", true);
    ASSERT_TRUE(alttest);
    for (const StoredMessage& m : *alttest)
        EXPECT_EQ(m.header.attributes & (kAttrScanned | kAttrLocal), kAttrScanned | kAttrLocal);
    auto gateways = site.area("msgbase/gateways", false);
    ASSERT_TRUE(gateways);
    ASSERT_EQ(gateways->size(), 2u);  // after the high-water file
    EXPECT_EQ(gateways->back().header.attributes & kAttrLocal, kAttrLocal);
    auto badArea = site.area("msgbase/bad", true);
    ASSERT_TRUE(badArea);
    ASSERT_EQ(badArea->size(), 1u);
    EXPECT_EQ((*badArea)[0].header.attributes & (kAttrScanned | kAttrLocal), 0u);
}

// Batches that end badly: each row is one inbound holding one batch.
TEST(TossNews, BatchFailureRows) {
    NewsArticle a;
    a.newsgroups = "alt.test";
    a.messageId = "<first@example.org>";
    std::string one = a.text();
    NewsArticle b = a;
    b.messageId = "<second@example.org>";
    std::string two = b.text();
    std::string withNul = "Newsgroups: alt.test\nSubject: nul\n\nbody \0 here\n";
    withNul.assign("Newsgroups: alt.test\nSubject: nul\n\nbody \0 here\n", 42);

    struct Row {
        const char* name;
        std::string batch;
        bool kept;
        size_t tossed;
        std::string logLine;  // after "TNVK "; the file's path is appended as '<path>'
    } rows[] = {
        {"empty", "", false, 0, "WARNING: no messages found in "},
        {"truncated second", rnewsBatch({one}) + "#! rnews 500\n" + two, true, 1,
         "WARNING: truncated message in "},
        {"invalid header line", rnewsBatch({one}) + "#!  news 12\n" + two, true, 1,
         "WARNING: invalid message header in "},
        {"count of zero", "#! rnews 0\n" + one, true, 0, "WARNING: invalid message header in "},
        {"blanks in the header line", "#!   rnews\t " + std::to_string(one.size()) + "  \n" + one,
         false, 1, ""},
        {"article with a NUL byte counts as found", rnewsBatch({withNul, two}), false, 1,
         "WARNING: message data contains null bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TossSite site("NEWSINBOUND inbound/*\nDUPECHECKDIR dupes\n");
        site.write("inbound/batch", row.batch);
        RunResult r = site.toss();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(site.exists("inbound/batch"), row.kept);
        EXPECT_EQ(subjects(site.area("msgbase/alttest", true)).size(), row.tossed);
        std::string log = site.log();
        if (!row.logLine.empty()) {
            std::string expectedLine = row.logLine;
            if (row.logLine.find("null bytes") == std::string::npos) {
                expectedLine += "'" + site.path("inbound/batch") + "'";
            }
            EXPECT_TRUE(contains(log, "TNVK " + expectedLine + "\r\n")) << log;
        }
    }
}

// A batch whose first article was tossed before it broke is read again by
// the next run; the dupe check then keeps the tossed article out.
TEST(TossNews, KeptBatchIsTossedAgainWithoutDuplicates) {
    TossSite site(kNewsConfig);
    NewsArticle a;
    a.newsgroups = "alt.test";
    a.messageId = "<first@example.org>";
    NewsArticle b = a;
    b.messageId = "<second@example.org>";
    b.subject = "Second";
    std::string good = rnewsBatch({a.text()});
    site.write("inbound/batch", good + "#! rnews 900\n" + b.text());
    ASSERT_EQ(site.toss().exitCode, 0);
    ASSERT_TRUE(site.exists("inbound/batch"));
    // The feed delivers the rest; the batch is now whole.
    site.write("inbound/batch", good + rnewsBatch({b.text()}));
    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_FALSE(site.exists("inbound/batch"));
    EXPECT_EQ(subjects(site.area("msgbase/alttest", true)),
              (std::vector<std::string>{"Test subject", "Second"}));
    EXPECT_EQ(subjects(site.area("msgbase/dupes", true)),
              (std::vector<std::string>{"Test subject"}));
}

// The search takes plain files only, not subdirectories or hidden files,
// and reports when nothing matches.
TEST(TossNews, SearchAttributesAndNoFiles) {
    TossSite site("NEWSINBOUND inbound/*.bat\n");
    NewsArticle a;
    a.newsgroups = "alt.test";
    ::mkdir(site.path("inbound/sub.bat").c_str(), 0755);
    site.write("inbound/.hidden.bat", rnewsBatch({a.text()}));
    site.write("inbound/other.txt", rnewsBatch({a.text()}));
    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(site.exists("inbound/.hidden.bat"));
    EXPECT_TRUE(site.exists("inbound/other.txt"));
    EXPECT_TRUE(contains(site.log(), "no news files matching 'inbound/*.bat' found\r\n"))
        << site.log();
    EXPECT_TRUE(contains(r.out, "0 files and 0 messages tossed in ")) << r.out;
    EXPECT_FALSE(site.area("msgbase/alttest", true).has_value());
}

// Compressed and plain batches side by side: every batch loses its first 12
// bytes and goes through "gzip -dcf", which unpacks a gzip batch and passes
// a plain one through.
TEST(TossNews, GzipAndPlainBatchesThroughTheExtractor) {
    TossSite site("NEWSINBOUND inbound/*\nEXTRACTART gzip -dcf\nEXTRACTSKIP 12\n");
    NewsArticle a;
    a.newsgroups = "alt.test";
    a.subject = "From the plain batch";
    a.messageId = "<plain@example.org>";
    NewsArticle z = a;
    z.subject = "From the gzip batch";
    z.messageId = "<gzip@example.org>";
    site.write("inbound/1-plain", "#! unpacked\n" + rnewsBatch({a.text()}));
    site.write("zipped", rnewsBatch({z.text(), z.text()}));
    RunResult gz = runProgram({"gzip", "-n", "zipped"}, site.path(""));
    ASSERT_EQ(gz.exitCode, 0) << gz.err;
    site.write("inbound/2-gzip", "#! gunbatch\n" + site.read("zipped.gz"));

    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(subjects(site.area("msgbase/alttest", true)),
              (std::vector<std::string>{"From the plain batch", "From the gzip batch",
                                        "From the gzip batch"}));
    EXPECT_FALSE(site.exists("inbound/1-plain"));
    EXPECT_FALSE(site.exists("inbound/2-gzip"));
}

// Extractor failures: each row is an EXTRACTART command over an inbound of
// two plain batches.
TEST(TossNews, ExtractorFailureRows) {
    NewsArticle a;
    a.newsgroups = "alt.test";
    std::string batch = rnewsBatch({a.text()});
    struct Row {
        const char* command;
        bool keptFirst;
        bool keptSecond;
        std::string logLine;  // %F: the first batch's path
    } rows[] = {
        // A program that cannot be started: next file, this one kept.
        {"/nonexistent/unpack", true, true, "WARNING: could not open '%F' for piping (code 2)"},
        // An extractor that fails without producing anything: reported, kept.
        {"false", true, true, "WARNING: command 'false' returned with errorcode 1'"},
        // An extractor that ends with an error after its output: deleted.
        {"sh -c \"cat && exit 3\"", false, false,
         "WARNING: command 'sh -c \"cat && exit 3\"' returned with errorcode 3'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        TossSite site(std::string("NEWSINBOUND inbound/*\nEXTRACTART ") + row.command + "\n");
        site.write("inbound/1", batch);
        site.write("inbound/2", batch);
        RunResult r = site.toss();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(site.exists("inbound/1"), row.keptFirst);
        EXPECT_EQ(site.exists("inbound/2"), row.keptSecond);
        std::string line = row.logLine;
        size_t f = line.find("%F");
        if (f != std::string::npos) line.replace(f, 2, site.path("inbound/1"));
        EXPECT_TRUE(contains(site.log(), "TNVK " + line)) << site.log();
    }
}

// When the message base cannot take an article, the batch is kept and says
// so, and the article's id is not kept as seen: the next run, with the
// fault gone, tosses it normally.
TEST(TossNews, WriteFailureKeepsTheBatch) {
    TossSite site("NEWSINBOUND inbound/*\nDUPECHECKDIR dupes\nDUPEAREA DUPES\nTOSSDUPES\n");
    // The area's directory is a plain file: the area cannot be created.
    ::rmdir(site.path("msgbase").c_str());
    site.write("msgbase", "not a directory");
    NewsArticle a;
    a.newsgroups = "alt.test";
    a.messageId = "<once@example.org>";
    site.write("inbound/batch", rnewsBatch({a.text()}));

    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(site.exists("inbound/batch"));
    std::string log = site.log();
    EXPECT_TRUE(contains(log, "cannot open or create area 'msgbase/alttest'")) << log;
    EXPECT_TRUE(contains(
        log, "TNVK WARNING: keeping '" + site.path("inbound/batch") + "' for the next run\r\n"))
        << log;
    EXPECT_FALSE(contains(log, "deleting")) << log;

    ::unlink(site.path("msgbase").c_str());
    ::mkdir(site.path("msgbase").c_str(), 0755);
    r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(site.exists("inbound/batch"));
    EXPECT_EQ(subjects(site.area("msgbase/alttest", true)),
              (std::vector<std::string>{"Test subject"}));
    EXPECT_FALSE(site.area("msgbase/dupes", true).has_value());
}

// A missing area is created and said so on the console even at the
// default warning level; a missing directory is never created: a mistyped
// area path fails like any area that cannot be opened.
TEST(TossNews, MissingAreasAreCreatedButNeverMissingDirectories) {
    TossSite site("NEWSINBOUND inbound/*\n",
                  "EchoArea FRESH.SQUISH msgbase/fresh    -$\n"
                  "EchoArea FRESH.MSG    msgbase/freshmsg\n"
                  "EchoArea TYPO.SQUISH  msgbsae/typo     -$\n"
                  "EchoArea TYPO.MSG     msgbase/no/typo\n");
    NewsArticle fresh, typo;
    fresh.newsgroups = "fresh.squish,fresh.msg";
    fresh.messageId = "<fresh@example.org>";
    typo.newsgroups = "typo.squish,typo.msg";
    typo.messageId = "<typo@example.org>";
    site.write("inbound/batch", rnewsBatch({fresh.text(), typo.text()}));

    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err,
              "WARNING: created area 'FRESH.SQUISH' at 'msgbase/fresh'\n"
              "WARNING: created area 'FRESH.MSG' at 'msgbase/freshmsg'\n");
    EXPECT_FALSE(site.exists("msgbsae"));
    EXPECT_FALSE(site.exists("msgbase/no"));
    std::string log = site.log();
    for (const char* line : {"* TIME TNVK WARNING: created area 'FRESH.SQUISH' at 'msgbase/fresh'",
                             "* TIME TNVK WARNING: cannot open or create area 'msgbsae/typo'",
                             "* TIME TNVK WARNING: cannot open or create area 'msgbase/no/typo'"})
        EXPECT_TRUE(contains(log, std::string(line) + "\r\n")) << line << "\n" << log;
    EXPECT_EQ(subjects(site.area("msgbase/fresh", true)),
              (std::vector<std::string>{fresh.subject}));
    EXPECT_EQ(subjects(site.area("msgbase/freshmsg", false)),
              (std::vector<std::string>{fresh.subject}));
    // The article for the mistyped areas went nowhere: the batch stays.
    EXPECT_TRUE(site.exists("inbound/batch"));

    // Once made, an area is opened without a word.
    r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(site.exists("msgbsae"));
}

// A batch that cannot be deleted stays, with its articles tossed.
TEST(TossNews, DeleteFailureIsReported) {
    if (geteuid() == 0) GTEST_SKIP() << "root deletes from a read-only directory";
    TossSite site("NEWSINBOUND inbound/*\n");
    NewsArticle a;
    a.newsgroups = "alt.test";
    site.write("inbound/batch", rnewsBatch({a.text()}));
    ::chmod(site.path("inbound").c_str(), 0555);
    RunResult r = site.toss();
    ::chmod(site.path("inbound").c_str(), 0755);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(site.exists("inbound/batch"));
    EXPECT_TRUE(
        contains(site.log(), "could not delete '" + site.path("inbound/batch") + "' (code 13)"))
        << site.log();
    EXPECT_EQ(subjects(site.area("msgbase/alttest", true)).size(), 1u);
}

// The bytes of an article cross unchanged, and the CHRS kludge says which
// charset they are in: the one the article declares, Latin-1 when it
// declares none.
TEST(TossNews, ChrsNamesTheCharsetTheArticleDeclares) {
    TossSite site(kNewsConfig);
    const struct {
        const char* subject;
        std::string contentType;  // empty: no MIME header lines
        std::string body;
        std::string chrs;
    } cases[] = {
        {"utf8", "text/plain; charset=UTF-8", "Gr\xc3\xbc\xc3\x9f dich\n", "UTF-8 4"},
        {"koi8", "text/plain; charset=\"koi8-r\"", "\xf0\xd2\xc9\xd7\xc5\xd4\n", "KOI8-R 2"},
        {"latin9", "text/plain; format=flowed; charset=iso-8859-15", "\xa4 5\n", "LATIN-9 2"},
        {"plain", "", "Plain text\n", "LATIN-1 2"},
    };
    std::vector<std::string> articles;
    for (const auto& c : cases) {
        NewsArticle a;
        a.newsgroups = "comp.os.linux";
        a.messageId = std::string("<") + c.subject + "@example.org>";
        a.subject = c.subject;
        a.body = c.body;
        std::string text = a.text();
        if (!c.contentType.empty()) {
            text = "MIME-Version: 1.0\nContent-Type: " + c.contentType +
                   "\nContent-Transfer-Encoding: 8bit\n" + text;
        }
        articles.push_back(text);
    }
    site.write("inbound/batch", rnewsBatch(articles));
    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto linux = site.area("msgbase/linux", true);
    ASSERT_TRUE(linux);
    ASSERT_EQ(linux->size(), std::size(cases)) << site.log();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const StoredMessage& m = (*linux)[i];
        EXPECT_EQ(subjectOf(m), cases[i].subject);
        EXPECT_EQ(kludge(m.control, "CHRS"), cases[i].chrs) << cases[i].subject;
        std::string body = cases[i].body;
        body.back() = '\r';
        EXPECT_EQ(m.text.compare(0, body.size(), body), 0) << cases[i].subject;
    }
}

}  // namespace
}  // namespace tanvik::test

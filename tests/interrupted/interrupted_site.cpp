/*
 * Builds a throwaway site whose input is fully predictable, then compares what a toss left on disk
 * with that prediction. The constructor writes batches and a mailbox and, in the same loops,
 * records in expected_ which subjects belong in which area. After a run, tally() reads the areas
 * back and sorts the differences into missing, extra and structural problems, while dupeProblems()
 * checks the dupe files against ids regenerated from the shape. The free functions run the program
 * in this process or as a forked child, with the site directory as working directory.
 */
#include "interrupted/interrupted_site.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include "dupe/dupe_database.h"
#include "frame/run.h"
#include "msgbase/format_checker.h"
#include "support/signals.h"

namespace tanvik::test {

namespace {

// These three arrays are parallel: index 0 to 2 picks a group, its area path and its format. They
// must agree with the EchoArea lines in squishConfig, or tally() looks in the wrong place or for
// the wrong format.
const char* const kGroups[] = {"comp.os.linux", "alt.test", "de.comm.gateways"};
const char* const kPaths[] = {"msgbase/linux", "msgbase/alttest", "msgbase/gateways"};
const bool kSquish[] = {true, true, false};
const char* const kNetmail = "msgbase/netmail";

// The angle brackets belong to the header form; newsIds() strips them, because the dupe files are
// searched without them.
std::string articleId(int i) {
    return "<art" + std::to_string(i) + "@crash.example>";
}

std::string mail(int j) {
    return "From: Alice Example <alice@example.com>\n"
           "To: sysop@uucp.example.org\n"
           "Subject: Mail " +
           std::to_string(j) +
           "\n"
           "Date: Tue, 15 Dec 2026 10:00:00 +0100\n"
           "Message-ID: <mail" +
           std::to_string(j) +
           "@example.com>\n"
           "\n"
           "Hello, this is mail " +
           std::to_string(j) + ".\n";
}

// "-$" marks an area as Squish, so the lines carrying it must match kSquish, and the netmail line
// must match shape_.squishNetmail.
std::string squishConfig(bool squishNetmail) {
    std::string cfg =
        std::string("NetArea  NETMAIL          ") + kNetmail + (squishNetmail ? " -$\n" : "\n");
    cfg +=
        "EchoArea COMP.OS.LINUX    msgbase/linux    -$\n"
        "EchoArea ALT.TEST         msgbase/alttest  -$\n"
        "EchoArea DE.COMM.GATEWAYS msgbase/gateways\n";
    return cfg;
}

std::string siteConfig(const SiteShape& shape) {
    std::string cfg =
        "NEWSINBOUND inbound/*\nMAILBOX 2:240/7 mail/sysop.box John Sysop\n"
        "NETMAIL NETMAIL\n";
    if (shape.dupeCheck) cfg += "DUPECHECKDIR dupes\n";
    return cfg + shape.extraConfig;
}

// Files of a *.MSG area directory that are not N.msg: what a writer left.
std::vector<std::string> strayFiles(const std::string& dir) {
    std::vector<std::string> stray;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened yields an empty list, not an error.
    if (d == nullptr) return stray;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        size_t digits = name.find_first_not_of("0123456789");
        // "12.msg" passes: its digits end at 2 and the rest is ".msg". A name without leading
        // digits, one of digits only, "12.msg.tmp" and "12.MSG" all count as stray.
        if (digits == 0 || digits == std::string::npos || name.substr(digits) != ".msg")
            stray.push_back(name);
    }
    closedir(d);
    return stray;
}

// These tests run hundreds of tosses, each of which syncs what it wrote:
// their sites live in memory, where a sync costs nothing, unless TMPDIR says
// otherwise. (A killed process leaves its writes in the page cache all the
// same; losing power is not what these tests try.)
const bool kScratchInMemory = [] {
    const char* tmp = getenv("TMPDIR");
    // The overwrite argument of 1 matters when TMPDIR is set but empty; with 0, setenv would keep
    // the empty value.
    if ((tmp == nullptr || *tmp == '\0') && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
    return true;
}();

}  // namespace

std::string Tally::describe() const {
    std::ostringstream s;
    s << "missing " << missing << ", extra " << extra << ", duplicated " << duplicated;
    for (const std::string& p : problems) s << "\n  " << p;
    return s.str();
}

// Needs at least one batch whenever there are articles, since each article is assigned to a batch
// by index.
InterruptSite::InterruptSite(const SiteShape& shape)
    : site_(siteConfig(shape), squishConfig(shape.squishNetmail)), shape_(shape) {
    std::vector<std::vector<std::string>> batches(static_cast<size_t>(shape.batches));
    std::vector<std::vector<std::string>> dupes(batches.size());
    for (int i = 0; i < shape.articles; ++i) {
        NewsArticle a;
        a.subject = "Article " + std::to_string(i);
        a.messageId = articleId(i);
        int g = i % 3;
        a.newsgroups = kGroups[g];
        expected_[kPaths[g]].push_back(a.subject);
        // A crosspost is expected once in both areas. Article 4 has g = 1 and h = 2, so it goes to
        // alt.test and de.comm.gateways.
        if (i % 4 == 0) {
            int h = (g + 1) % 3;
            a.newsgroups += std::string(",") + kGroups[h];
            expected_[kPaths[h]].push_back(a.subject);
        }
        // Splits the articles into consecutive runs: with 12 articles and 2 batches, 0 to 5 go to
        // batch 0 and 6 to 11 to batch 1.
        size_t b = static_cast<size_t>(i * shape.batches / shape.articles);
        batches[b].push_back(a.text());
        // The repeats are not added to expected_, so a repeat that gets through shows up as extra.
        // With the default shape, articles 0 and 5 return in batch 1, and article 10, already in
        // the last batch, returns at its end.
        if (i % 5 == 0 && shape.dupeCheck) {
            // The same article again later: in the next batch, or at the end
            // of the last one.
            dupes[std::min(b + 1, batches.size() - 1)].push_back(a.text());
        }
    }
    for (size_t b = 0; b < batches.size(); ++b) {
        // Repeats go after the batch's own articles, so the first copy precedes its repeat even
        // within the last batch.
        batches[b].insert(batches[b].end(), dupes[b].begin(), dupes[b].end());
        input_["inbound/batch" + std::to_string(b)] = rnewsBatch(batches[b]);
    }
    std::string box;
    for (int j = 0; j < shape.mails; ++j) {
        if (j > 0) box += "\x01\x01\x01\x01\n";
        box += mail(j);
        expected_[kNetmail].push_back("Mail " + std::to_string(j));
    }
    if (shape.mails > 0) site_.write("mail/sysop.box", box);
    deliverNewsAgain();
}

void InterruptSite::deliverNewsAgain() {
    // The mailbox is not kept in input_, so only news is delivered again.
    for (const auto& [name, bytes] : input_) site_.write(name, bytes);
}

Tally InterruptSite::tally(bool interrupted) const {
    Tally t;
    std::map<std::string, int> copiesOf;  // subject -> copies beyond the first, over all areas
    // Index 3 stands for the netmail area, which has no entry in the parallel arrays.
    for (int g = 0; g < 4; ++g) {
        std::string areaPath = g < 3 ? kPaths[g] : kNetmail;
        bool squish = g < 3 ? kSquish[g] : shape_.squishNetmail;
        std::string full = site_.path(areaPath);
        // An area that nothing reached yet does not exist yet.
        if (!fileExists(squish ? full + ".sqd" : full)) {
            if (expected_.count(areaPath))
                t.missing += static_cast<int>(expected_.at(areaPath).size());
            continue;
        }
        if (squish) {
            for (const std::string& p : checker::checkSquish(full, interrupted).problems)
                t.problems.push_back(areaPath + ": " + p);
        } else {
            for (const std::string& p : checker::checkSdm(full).problems)
                t.problems.push_back(areaPath + ": " + p);
            for (const std::string& f : strayFiles(full))
                t.problems.push_back(areaPath + ": stray file " + f);
        }
        std::map<std::string, int> count;
        auto messages = site_.area(areaPath, squish, g < 3);
        if (messages) {
            for (const StoredMessage& m : *messages) ++count[m.header.subject];
        } else if (squish || fileExists(full)) {
            t.problems.push_back(areaPath + ": cannot be read");
        }
        std::set<std::string> wanted;
        if (expected_.count(areaPath)) {
            wanted.insert(expected_.at(areaPath).begin(), expected_.at(areaPath).end());
        }
        for (const std::string& subject : wanted) {
            // operator[] inserts a zero entry for an absent subject; the loop below then gets -1
            // for it and skips it.
            if (count[subject] == 0) ++t.missing;
        }
        for (const auto& [subject, n] : count) {
            // Three copies of a wanted subject give 2 beyond the first; for an unwanted subject
            // even a single copy counts.
            int beyond = wanted.count(subject) ? n - 1 : n;
            if (beyond > 0) {
                t.extra += beyond;
                // Keyed by subject across areas: a crosspost stored twice in both its areas adds 2
                // to extra but 1 to duplicated.
                copiesOf[subject] += beyond;
            }
        }
    }
    t.duplicated = static_cast<int>(copiesOf.size());
    return t;
}

bool InterruptSite::inputLeft() const {
    for (int b = 0; b < shape_.batches; ++b) {
        if (site_.exists("inbound/batch" + std::to_string(b))) return true;
    }
    return site_.exists("mail/sysop.box");
}

std::vector<std::string> InterruptSite::newsIds() const {
    std::vector<std::string> ids;
    for (int i = 0; i < shape_.articles; ++i) {
        std::string id = articleId(i);
        ids.push_back(id.substr(1, id.size() - 2));
    }
    return ids;
}

std::string InterruptSite::dupeProblems() const {
    std::ostringstream s;
    std::string store = site_.read("dupes/NEWSIDS.DAT");
    std::string index = site_.read("dupes/NEWSNDX.DAT");
    std::vector<std::string> ids = newsIds();
    for (const std::string& id : ids) {
        std::string record = std::string("\x01", 1) + static_cast<char>(id.size()) + id;
        size_t at = store.find(record);
        if (at == std::string::npos) {
            s << id << " not in the store; ";
        } else if (store.find(record, at + 1) != std::string::npos) {
            s << id << " twice in the store; ";
        }
    }
    // An index entry takes 8 bytes, so comparing the exact size reveals lost or surplus entries
    // and also a partly written one.
    if (index.size() != ids.size() * 8) {
        s << "index holds " << index.size() / 8 << " entries for " << ids.size() << " ids; ";
    }
    CapturedConsole quiet;
    // Opened only after the raw files were read above, so those checks see the bytes as the toss
    // left them.
    auto db = openDupeDatabase(site_.path("dupes"));
    if (!db) return s.str() + "cannot open the database";
    for (const std::string& id : ids) {
        if (checkMessageId(*db, id) != 1) s << id << " unknown; ";
    }
    return s.str();
}

// The working directory belongs to the whole process, so it is saved and restored around the run;
// -1 means a directory change failed.
int runInProcess(const std::string& dir, const std::vector<std::string>& args) {
    char previous[4096];
    if (getcwd(previous, sizeof previous) == nullptr) return -1;
    if (chdir(dir.c_str()) != 0) return -1;
    std::vector<const char*> argv = {"tanvik"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    int code;
    {
        CapturedConsole console;
        code = tanvikMain(static_cast<int>(argv.size()), argv.data());
    }
    clearPendingSignal();
    if (chdir(previous) != 0) return -1;
    return code;
}

pid_t startTanvik(const std::string& dir, const std::vector<std::string>& args) {
    pid_t pid = fork();
    // Returns in the parent, and also when fork fails, with -1.
    if (pid != 0) return pid;
    if (chdir(dir.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv = {const_cast<char*>(TANVIK_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TANVIK_BIN, argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers the child
    // inherited from the test process.
    _exit(127);
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // An interrupted wait is retried; other failures give -2, distinct from the -1 for a child
        // that did not exit normally.
        if (errno != EINTR) return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned long fromEnvironment(const char* name, unsigned long fallback) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    // Text that does not start with a number gives 0, not the fallback.
    return strtoul(value, nullptr, 10);
}

}  // namespace tanvik::test

// A site for the tests that fail, kill, stop or overlap TOSS runs: rnews
// batches with crossposts and dupes, a mailbox, Squish and *.MSG areas and
// the dupe check; what a complete toss must leave in its areas; and running
// the gateway in this process or as a child that can be killed.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/toss_site.h"

namespace tanvik::test {

struct SiteShape {
    int articles = 12;  // spread over the batches; every fourth crossposted
    int batches = 2;    // with the dupe check, every fifth article comes again (a dupe)
    int mails = 3;      // in one mailbox
    bool dupeCheck = true;
    bool squishNetmail = false;  // the netmail area as Squish, else *.MSG
    std::string extraConfig;
};

// What the areas hold compared with what a complete toss leaves.
struct Tally {
    int missing = 0;                    // messages that should be there and are not
    int extra = 0;                      // copies beyond the first, and messages nobody sent
    int duplicated = 0;                 // articles or mails with any copy beyond the first
    std::vector<std::string> problems;  // what the format checker found
    std::string describe() const;
};

class InterruptSite {
  public:
    explicit InterruptSite(const SiteShape& shape);

    TossSite& site() { return site_; }
    std::string path(const std::string& name) const { return site_.path(name); }

    // Reads every area; `interrupted` checks the files as a killed append
    // may leave them (see checkSquish).
    Tally tally(bool interrupted) const;
    // Batches or the mailbox still waiting.
    bool inputLeft() const;
    // Delivers the same batches once more, as a feed that sends everything
    // again would.
    void deliverNewsAgain();
    // A message that some other program added to an area.
    void expect(const std::string& areaPath, const std::string& subject) {
        expected_[areaPath].push_back(subject);
    }
    // What is wrong with the dupe-check files: each tossed article's id must
    // be in the store once and in the index.
    std::string dupeProblems() const;
    // The ids of the tossed news articles.
    std::vector<std::string> newsIds() const;

  private:
    TossSite site_;
    SiteShape shape_;
    std::map<std::string, std::vector<std::string>> expected_;  // area path -> subjects
    std::map<std::string, std::string> input_;                  // batch -> contents
};

// Runs "tanvik TOSS" (or other arguments) inside this process, in `dir`,
// with the console captured; returns the exit code.
int runInProcess(const std::string& dir, const std::vector<std::string>& args = {"TOSS"});

// Starts the tanvik binary in `dir` with its output thrown away.
pid_t startTanvik(const std::string& dir, const std::vector<std::string>& args = {"TOSS"});
// Waits for a child; its exit code, or -1 when a signal ended it.
int waitFor(pid_t pid);

// How many runs and from which seed the random tests go: the environment's
// `name` (a number) or `fallback`.
unsigned long fromEnvironment(const char* name, unsigned long fallback);

}  // namespace tanvik::test

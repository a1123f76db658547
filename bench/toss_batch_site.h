// The generated news site of the toss benchmarks: 2 KB articles over 10
// newsgroups (Squish areas with the dupe check on), a fifth of them
// crossposted to a second group, written as one rnews batch.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tanvik_bench {

namespace fs = std::filesystem;

constexpr int kGroups = 10;

inline std::string groupName(int i) {
    return "bench.group" + std::to_string(i);
}

// One article of about 2 KB; every fifth is crossposted to the next group.
inline std::string makeArticle(int n) {
    int group = n % kGroups;
    std::string groups = groupName(group);
    if (n % 5 == 0) groups += "," + groupName((group + 1) % kGroups);
    std::string a;
    a.reserve(2200);
    a += "Path: bench.example.org!not-for-mail\n";
    a += "From: Poster " + std::to_string(n % 97) + " <poster" + std::to_string(n % 97) +
         "@example.org>\n";
    a += "Newsgroups: " + groups + "\n";
    a += "Subject: Benchmark article number " + std::to_string(n) + "\n";
    a += "Date: Tue, 15 Dec 2026 08:00:00 +0100\n";
    a += "Message-ID: <bench." + std::to_string(n) + "@example.org>\n";
    if (n > 0) a += "References: <bench." + std::to_string(n - 1) + "@example.org>\n";
    a += "Organization: Benchmark Site\n\n";
    int line = 0;
    while (a.size() < 2048) {
        a += "Line " + std::to_string(line++) +
             " of a body that fills the article to about two kilobytes of text.\n";
    }
    return a;
}

struct Site {
    fs::path dir;
    fs::path master;  // the batch, outside the inbound
    size_t bytes = 0;
};

// `extraConfig` goes at the end of TANVIK.CFG; `article` makes article n.
inline Site makeSite(int articles, const std::string& extraConfig = "",
                     std::string (*article)(int) = makeArticle) {
    Site site;
    char pattern[] = "/tmp/tanvik-bench.XXXXXX";
    site.dir = mkdtemp(pattern);
    fs::create_directories(site.dir / "inbound");
    {
        std::ofstream cfg(site.dir / "TANVIK.CFG");
        cfg << "GATEWAY 2:240/5\nSITE bench.example.org\nNEWSINBOUND inbound/*\n"
               "DUPECHECKDIR dupes\nSQUISHCFG SQUISH.CFG\n"
               "USER 2:240/5 sysop Sysop\nMAILBOX 2:240/5 mailbox Sysop\nNETMAIL NETMAIL\n"
               "NEWSAREA BENCH.GROUP0\n"
            << extraConfig;
        std::ofstream squish(site.dir / "SQUISH.CFG");
        squish << "NetArea NETMAIL msgbase/netmail\n";
        for (int i = 0; i < kGroups; ++i) {
            squish << "EchoArea " << groupName(i) << " msgbase/group" << i << " -$\n";
        }
    }
    site.master = site.dir / "batch.master";
    std::ofstream batch(site.master, std::ios::binary);
    for (int n = 0; n < articles; ++n) {
        std::string a = article(n);
        batch << "#! rnews " << a.size() << "\n" << a;
        site.bytes += a.size();
    }
    return site;
}

}  // namespace tanvik_bench

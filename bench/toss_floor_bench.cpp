// The floor under "tanvik TOSS" with the crash rule in force: the system
// calls that each article needs however fast the rest is, replayed without
// any conversion. Each message is counted in its area before its article's
// id is stored, and each article is counted on its own (so that a kill
// duplicates at most the article being written): per message one write of
// the message at the end of the area's data file, one of its 12-byte index
// record and one of the 256-byte base header; per article one write of its
// 8-byte id record. The files are synced at the end, as the toss syncs them
// before it removes the batch.
//
// Same shape as the toss benchmark: 2 KB articles over 10 areas, a fifth of
// them crossposted to a second area. Prints articles per second, the time
// per article and per call, and, for comparison, the same bytes written
// with one call per area at the end (what the bytes alone cost).
//   toss_floor_bench [articles] [directory]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAreas = 10;
constexpr size_t kMessageBytes = 2048 + 238 + 28 + 200;  // text, header, frame, control

struct Area {
    int data = -1;
    int index = -1;
    off_t end = 256;
    off_t records = 0;
};

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

bool check(bool ok, const char* what) {
    if (!ok) perror(what);
    return ok;
}

// One pass; returns the seconds taken (`syncing`: of them, the final syncs),
// or a negative number on failure.
double run(const std::string& dir, int articles, bool perArticle, long& calls, double& syncing) {
    std::vector<Area> areas(kAreas);
    for (int a = 0; a < kAreas; ++a) {
        std::string base = dir + "/area" + std::to_string(a);
        areas[a].data = open((base + ".sqd").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        areas[a].index =
            open((base + ".sqi").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (!check(areas[a].data >= 0 && areas[a].index >= 0, "open")) return -1;
    }
    int store = open((dir + "/NEWSIDS.DAT").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (!check(store >= 0, "open")) return -1;
    std::string message(kMessageBytes, 'x');
    char header[256] = {};
    char record[12] = {};
    char id[8] = {};
    // The one-call-per-file pass writes each area's messages from one
    // buffer, filled before the clock starts.
    std::vector<std::string> pending(kAreas);
    std::string ids;
    if (!perArticle) {
        for (int n = 0; n < articles; ++n) {
            for (int k = 0; k < (n % 5 == 0 ? 2 : 1); ++k) pending[(n + k) % kAreas] += message;
            ids.append(id, sizeof id);
        }
    }
    calls = 0;
    auto start = Clock::now();
    for (int n = 0; n < articles; ++n) {
        int first = n % kAreas;
        int count = n % 5 == 0 ? 2 : 1;
        for (int k = 0; k < count; ++k) {
            Area& area = areas[(first + k) % kAreas];
            if (perArticle) {
                bool ok = pwrite(area.data, message.data(), message.size(), area.end) ==
                              static_cast<ssize_t>(message.size()) &&
                          pwrite(area.index, record, sizeof record, area.records) ==
                              static_cast<ssize_t>(sizeof record) &&
                          pwrite(area.data, header, sizeof header, 0) ==
                              static_cast<ssize_t>(sizeof header);
                if (!check(ok, "pwrite")) return -1;
                calls += 3;
            }
            area.end += static_cast<off_t>(message.size());
            area.records += 12;
        }
        if (perArticle) {
            if (!check(write(store, id, sizeof id) == sizeof id, "write")) return -1;
            ++calls;
        }
    }
    if (!perArticle) {
        for (int a = 0; a < kAreas; ++a) {
            const std::string& bytes = pending[a];
            if (!check(pwrite(areas[a].data, bytes.data(), bytes.size(), 256) ==
                           static_cast<ssize_t>(bytes.size()),
                       "pwrite"))
                return -1;
            std::string index(static_cast<size_t>(areas[a].records), '\0');
            if (!check(pwrite(areas[a].index, index.data(), index.size(), 0) ==
                           static_cast<ssize_t>(index.size()),
                       "pwrite"))
                return -1;
            calls += 2;
        }
        if (!check(write(store, ids.data(), ids.size()) == static_cast<ssize_t>(ids.size()),
                   "write"))
            return -1;
        ++calls;
    }
    auto synced = Clock::now();
    for (Area& area : areas) {
        if (!check(fsync(area.data) == 0 && fsync(area.index) == 0, "fsync")) return -1;
        close(area.data);
        close(area.index);
    }
    fsync(store);
    close(store);
    syncing = seconds(synced);
    return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    int articles = argc > 1 ? atoi(argv[1]) : 100000;
    std::string dir = argc > 2 ? argv[2] : ".";
    long calls = 0;
    double syncA = 0;
    double syncB = 0;
    double perArticle = run(dir, articles, true, calls, syncA);
    long perArticleCalls = calls;
    double bytesOnly = run(dir, articles, false, calls, syncB);
    if (perArticle < 0 || bytesOnly < 0) return 1;
    for (int a = 0; a < kAreas; ++a) {
        std::string base = dir + "/area" + std::to_string(a);
        unlink((base + ".sqd").c_str());
        unlink((base + ".sqi").c_str());
    }
    unlink((dir + "/NEWSIDS.DAT").c_str());
    printf("articles: %d, calls per article: %.2f\n", articles,
           static_cast<double>(perArticleCalls) / articles);
    const double writing = perArticle - syncA;
    printf(
        "each article counted on its own: %.3f s (final syncs %.3f s), %.0f articles/s; "
        "before the syncs %.2f us per article, %.2f us per call\n",
        perArticle, syncA, articles / perArticle, 1e6 * writing / articles,
        1e6 * writing / static_cast<double>(perArticleCalls));
    printf("the same bytes in one call per file: %.3f s (final syncs %.3f s), %.0f articles/s\n",
           bytesOnly, syncB, articles / bytesOnly);
    return 0;
}

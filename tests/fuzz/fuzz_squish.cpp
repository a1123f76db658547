// A Squish area from fuzzed files (the input is "NAME.sqd|FUZZ|NAME.sqi"):
// opened, every message read, one message appended. An area that the
// independent format checker finds valid must stay valid after the append.
#include <sys/stat.h>

#include <string>

#include "area_walk.h"
#include "fuzz_support.h"
#include "msgbase/format_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tanvik;
    static const std::string dir = fuzz::fuzzSetUp() + "/squish";
    static const bool opened = [] {
        ::mkdir(dir.c_str(), 0700);
        return OpenApi() == 0;
    }();
    if (!opened) fuzz::fuzzFailure("cannot open the message API");
    std::vector<std::string_view> parts = fuzz::splitParts(data, size, 2);
    const std::string base = dir + "/area";
    fuzz::writeFuzzFile(base + ".sqd", parts[0]);
    fuzz::writeFuzzFile(base + ".sqi", parts[1]);
    bool validBefore = checker::checkSquish(base).problems.empty();

    AreaHandle area = OpenArea(base, kOpenExisting, kTypeSquish | kTypeEcho);
    if (area == nullptr) {
        if (validBefore) fuzz::fuzzFailure("a valid area was refused");
        return 0;
    }
    fuzz::readEveryMessage(area, parts[0].size() + parts[1].size());
    fuzz::appendAndReadBack(area);
    CloseArea(area);
    if (validBefore) {
        checker::SquishReport after = checker::checkSquish(base);
        if (!after.problems.empty()) {
            fprintf(stderr, "%s\n", after.problems.front().c_str());
            fuzz::fuzzFailure("a valid area is invalid after an append");
        }
    }
    return 0;
}

// A *.MSG area from fuzzed files: the input holds up to three files,
// "1.msg|FUZZ|2.msg|FUZZ|7.msg" (an empty part makes no file). Opened, every
// message read, one message appended; a valid area stays valid.
#include <sys/stat.h>

#include <string>

#include "area_walk.h"
#include "fuzz_support.h"
#include "msgbase/format_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tanvik;
    static const std::string dir = fuzz::fuzzSetUp() + "/sdm";
    static const bool opened = OpenApi() == 0;
    if (!opened) fuzz::fuzzFailure("cannot open the message API");
    ::mkdir(dir.c_str(), 0700);
    fuzz::clearDirectory(dir);
    static const char* const kNames[] = {"1.msg", "2.msg", "7.msg"};
    std::vector<std::string_view> parts = fuzz::splitParts(data, size, 3);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].empty()) fuzz::writeFuzzFile(dir + "/" + kNames[i], parts[i]);
    }
    bool validBefore = checker::checkSdm(dir).problems.empty();

    AreaHandle area = OpenArea(dir, kOpenExisting, kTypeSdm | kTypeEcho);
    if (area == nullptr) {
        if (validBefore) fuzz::fuzzFailure("a valid area was refused");
        return 0;
    }
    fuzz::readEveryMessage(area, size);
    fuzz::appendAndReadBack(area);
    CloseArea(area);
    if (validBefore) {
        checker::SdmReport after = checker::checkSdm(dir);
        if (!after.problems.empty()) {
            fprintf(stderr, "%s\n", after.problems.front().c_str());
            fuzz::fuzzFailure("a valid area is invalid after an append");
        }
    }
    return 0;
}

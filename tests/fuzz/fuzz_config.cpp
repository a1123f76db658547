// The configuration files: every input is read as the gateway configuration,
// the Squish configuration, the echotoss list and the last-scanned list. The
// two lists are written back and read again, which must give the same list
// where every line fits the reader's pieces.
#include <unistd.h>

#include <string>

#include "config/area_lists.h"
#include "config/area_table.h"
#include "config/gateway_config.h"
#include "config/line_reader.h"
#include "fuzz_support.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tanvik;
    using tanvik::fuzz::fuzzFailure;
    static const std::string file = tanvik::fuzz::fuzzSetUp() + "/config";
    static const std::string copy = tanvik::fuzz::fuzzSetUp() + "/copy";
    tanvik::fuzz::writeFuzzFile(file, std::string_view(reinterpret_cast<const char*>(data), size));

    try {
        GatewayConfig config = readGatewayConfig(file);
        if (config.lineLength < 10 || config.splitSize < 8 * 1024)
            fuzzFailure("a number below its minimum was taken");
        if (config.backupExt && config.backupExt->compare(0, 2, "*.") != 0)
            fuzzFailure("BACKUPEXT stored without its prefix");
    } catch (const FatalError&) {
    }
    try {
        AreaTable areas = readAreaTable(file);
        for (const AreaEntry& a : areas) {
            if (a.path.empty()) fuzzFailure("area without a path");
        }
    } catch (const FatalError&) {
    }

    EchotossList echotoss = readEchotoss(file);
    ::unlink(copy.c_str());
    if (!writeEchotoss(copy, echotoss)) fuzzFailure("cannot write the echotoss list");
    if (!echotoss.empty() && readEchotoss(copy) != echotoss)
        fuzzFailure("echotoss list changed on its way through the file");

    LastScannedList scanned = readLastScanned(file);
    ::unlink(copy.c_str());
    if (!writeLastScanned(copy, scanned)) fuzzFailure("cannot write the last-scanned list");
    // A line of the list is read in pieces of 257 characters, the line end
    // counted as one: a longer line (a tag of some 245 characters) cannot be
    // kept, so those lists are not compared.
    bool fits = true;
    for (const LastScannedEntry& e : scanned) {
        fits = fits && e.tag.size() + 1 + std::to_string(e.uid).size() < LineReader::kMaxPiece;
    }
    if (!scanned.empty() && fits) {
        LastScannedList again = readLastScanned(copy);
        bool same = again.size() == scanned.size();
        for (size_t i = 0; same && i < again.size(); ++i)
            same = again[i].tag == scanned[i].tag && again[i].uid == scanned[i].uid;
        if (!same) fuzzFailure("last-scanned list changed on its way through the file");
    }
    return 0;
}

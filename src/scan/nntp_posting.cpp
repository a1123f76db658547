#include "scan/nntp_posting.h"

namespace tanvik {

// Placeholder until the protocol lands.
std::unique_ptr<NntpPoster> NntpPoster::open(const NntpSettings&, std::string& reason) {
    reason = "NNTP posting is not built in";
    return nullptr;
}

}  // namespace tanvik

// format=flowed text (RFC 3676): soft line breaks joined into paragraphs.
#pragma once

#include <string>
#include <string_view>

namespace tanvik {

// `text` (LF line ends) with every soft line break of format=flowed joined:
// a line that ends in a blank continues on the next one (with DelSp=yes the
// blank goes too); space-stuffing taken off; quoted lines joined only with
// lines of the same quote depth; the signature separator "-- " kept as a
// hard line. Each paragraph ends in LF.
std::string joinFlowedText(std::string_view text, bool delSp);

}  // namespace tanvik

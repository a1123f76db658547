// An HTML-only message body as plain text, for readers that show text only.
#pragma once

#include <string>
#include <string_view>

namespace tanvik {

// Renders the HTML document `html` (bytes in MIME charset `charset`; empty:
// as the document itself declares, else UTF-8) as UTF-8 plain text with LF
// line ends: paragraphs, headings, list items and table rows on lines of
// their own with an empty line between blocks, <br> as a line break, a link
// followed by its target in angle brackets where the target differs from the
// link text, scripts and styles left out, entities decoded. Parsed by
// libxml2's HTML parser, which tolerates broken markup; the result is
// bounded by the size of the input.
std::string htmlToText(std::string_view html, std::string_view charset);

}  // namespace tanvik

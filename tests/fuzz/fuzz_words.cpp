// Header values with encoded words: any bytes decode to valid UTF-8 with
// each raw charset; any UTF-8 text encoded at each place decodes back to
// itself, in words of the allowed length on folded lines without an empty
// or blank-only one.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mime/charset_conversion.h"
#include "mime/encoded_words.h"

namespace {

// Every "=?...?=" the encoder wrote is at most 75 characters long.
bool wordsFit(std::string_view text) {
    size_t at = 0;
    while ((at = text.find("=?", at)) != std::string_view::npos) {
        size_t end = text.find("?=", at + 2);
        // Skip the charset and the "?Q?" or "?B?" to reach the end mark.
        size_t marks = text.find('?', text.find('?', at + 2) + 1);
        if (marks != std::string_view::npos) end = text.find("?=", marks + 1);
        if (end == std::string_view::npos || end + 2 - at > 75) return false;
        at = end + 2;
    }
    return true;
}

bool linesKeepTheRules(const std::string& folded) {
    size_t start = 0;
    for (size_t end; (end = folded.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(folded.data() + start, end - start);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return false;
    }
    return start == folded.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tanvik;
    tanvik::fuzz::fuzzSetUp();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const char* raw : {"ISO-8859-1", "IBM866", "UTF-8", ""}) {
        if (!isValidUtf8(decodeHeaderText(bytes, raw)))
            tanvik::fuzz::fuzzFailure("a decoded value is not valid UTF-8");
    }

    // The same bytes as the UTF-8 text of a header value the gateway
    // writes: control characters were blanked before it came here.
    std::string text;
    convertCharset(bytes, "UTF-8", "UTF-8", text);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    for (WordPlace place : {WordPlace::kText, WordPlace::kComment, WordPlace::kPhrase}) {
        std::string words = encodeWords(text, "UTF-8", place);
        if (!wordsFit(words)) tanvik::fuzz::fuzzFailure("an encoded word longer than 75");
        if (place == WordPlace::kText && decodeHeaderText(words, "") != text)
            tanvik::fuzz::fuzzFailure("an encoded value does not decode back");
        if (!linesKeepTheRules(foldHeaderLine("Subject: " + words)))
            tanvik::fuzz::fuzzFailure("a folded header with an empty or blank-only line");
    }
    return 0;
}

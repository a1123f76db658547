// The MIME and charset path of an incoming article or mail: split into
// header lines and body, every header value read for encoded words, the
// body's text found (parts walked, transfer encodings undone, HTML rendered,
// flowed text joined) and converted from its declared charset to the
// charsets a site can be set to.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mime/charset_conversion.h"
#include "mime/encoded_words.h"
#include "mime/mime_body.h"
#include "toss/article_split.h"

namespace {

using namespace tanvik;

bool hasControlByte(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

void checkBodyText(const ParsedArticle& article, const BodyText& body) {
    if (body.text.find("\r\n") != std::string::npos)
        tanvik::fuzz::fuzzFailure("a CR before a line end left in the text");
    // Decoding only ever shrinks; rendering and joining add at most a line
    // end here and there.
    if (body.text.size() > 2 * article.body.size() + 64)
        tanvik::fuzz::fuzzFailure("a text far larger than the body it came from");
    if (hasControlByte(body.charset) || body.charset.size() > 64)
        tanvik::fuzz::fuzzFailure("a charset name that is no name");
    for (const std::string& line : body.notGated) {
        if (hasControlByte(line) || line.size() > 200 || line.rfind("[not gated: ", 0) != 0 ||
            line.size() < 7 || line.compare(line.size() - 7, 7, " bytes]") != 0)
            tanvik::fuzz::fuzzFailure("a malformed line for a part not gated");
    }
    if (!needsMimeDecoding(article.headerLines)) {
        // The body with the CRs before each LF taken out.
        std::string expected;
        for (char c : article.body) {
            if (c == '\n')
                while (!expected.empty() && expected.back() == '\r') expected.pop_back();
            expected += c;
        }
        if (body.text != expected || !body.notGated.empty())
            tanvik::fuzz::fuzzFailure("a plain body not taken as it is");
    }
}

void checkConversions(const BodyText& body) {
    std::string_view from = body.charset.empty() ? std::string_view("US-ASCII") : body.charset;
    for (const char* to : {"UTF-8", "IBM866", "ISO-8859-1", "US-ASCII"}) {
        std::string out;
        convertCharset(body.text, from, to, out);
        if (std::string_view(to) == "UTF-8" && !isValidUtf8(out))
            tanvik::fuzz::fuzzFailure("invalid UTF-8 from a conversion to UTF-8");
        if (std::string_view(to) == "US-ASCII" && !isAscii(out))
            tanvik::fuzz::fuzzFailure("a byte above 0x7f from a conversion to ASCII");
        size_t cut = prefixOnCharBoundary(out, out.size() / 2, to);
        if (cut > out.size() / 2 ||
            (std::string_view(to) == "UTF-8" && !isValidUtf8(std::string_view(out).substr(0, cut))))
            tanvik::fuzz::fuzzFailure("a cut inside a character");
    }
}

// Each header value decoded as the From name, Subject and To name are: the
// result is UTF-8 whatever the words and raw bytes say.
void checkHeaderValues(const ParsedArticle& article, std::string_view rawCharset) {
    for (const std::string& line : article.headerLines) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string decoded =
            decodeHeaderText(std::string_view(line).substr(colon + 1), rawCharset);
        if (!isValidUtf8(decoded)) tanvik::fuzz::fuzzFailure("a decoded header value not UTF-8");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tanvik::fuzz::fuzzSetUp();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<ParsedArticle> article = splitArticle(bytes, "fuzz");
    if (!article) return 0;
    BodyText body = extractBodyText(article->headerLines, article->body);
    checkHeaderValues(*article, body.charset.empty() ? "windows-1251" : body.charset);
    checkBodyText(*article, body);
    checkConversions(body);
    return 0;
}
